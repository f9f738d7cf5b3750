// Where an accepted tag's shareable image goes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/settings/config_test_support.hpp"
#include "tolvane/common/settings/config_struct.hpp"

using namespace tolvane;
using namespace tolvane_test;

class ViewerHelpers : public TempShare {};

TEST_F(ViewerHelpers, ShareableTagImagePathMakesItsFolderOnFirstUse) {
  ConfigStruct record;
  const fs::path folder = fs::path(record.share_path) / "shareable_tags";
  EXPECT_FALSE(fs::exists(folder));  // not made before it is needed
  EXPECT_EQ(record.shareable_tag_image_path("x"), folder / "x.png");
  EXPECT_TRUE(fs::is_directory(folder));
  write_file(folder / "x.png", "png");
  EXPECT_EQ(record.shareable_tag_image_path("x"), folder / "x.png");  // folder kept as it is
  EXPECT_EQ(read_file(folder / "x.png"), "png");
}

TEST_F(ViewerHelpers, ShareableTagImagePathRefusesNamesThatAreNotPlainFileNames) {
  ConfigStruct record;
  // Tag ids come from files: none of these may lead outside the folder or name it.
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("../x"), std::string("a/b"),
        std::string("/abs"), std::string("a\0b", 3)}) {
    EXPECT_THROW(record.shareable_tag_image_path(name), std::invalid_argument) << name;
  }
  EXPECT_FALSE(fs::exists(fs::path(record.share_path) / "shareable_tags"));
  // A file where the folder should be.
  write_file(fs::path(record.share_path) / "shareable_tags", "");
  try {
    record.shareable_tag_image_path("x");
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos) << e.what();
  }
}
