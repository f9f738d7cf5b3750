/*
 * Checks the path helpers for a collection's data files. The plain forms only build a name under a
 * directory, optionally inside a fragmented subdirectory, and create nothing. The make_ forms
 * return the same name after creating any missing directories, and they throw when a file blocks
 * the way.
 */
#include "tolvane/common/collection/data_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_helpers.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

TEST(DataFiles, NamesAndJoins) {
  EXPECT_EQ(tds_path("prep", "b", 0, false), (fs::path("prep") / "b-0.tds").string());
  EXPECT_EQ(tds_path("prep", "b", 0, true), (fs::path("prep") / "fragmented" / "b-0.tds").string());
  // The index is written in decimal between a dash and the extension, so 12 gives b-12.iqs.
  EXPECT_EQ(iqs_path("prep", "b", 12, false), (fs::path("prep") / "b-12.iqs").string());
  EXPECT_EQ(tdm_path("prep/", "b", false), "prep/b.tdm");  // no second separator
  EXPECT_EQ(iqm_path("p", "b", true), (fs::path("p") / "fragmented" / "b.iqm").string());
  EXPECT_EQ(tdc_path("p", "b"), (fs::path("p") / "b.tdc").string());
  EXPECT_EQ(checkpoint_path("p", "b"), (fs::path("p") / "b.chk").string());
  EXPECT_EQ(uuid_path("p", "b"), (fs::path("p") / "b.uuid").string());
}

TEST(DataFiles, CreatingFormsMakeMissingDirectories) {
  testing::ScratchDir dir("paths");
  const auto deep = (dir.path() / "a" / "b").string();
  EXPECT_FALSE(fs::exists(tdc_path(deep, "x")));
  EXPECT_FALSE(fs::exists(deep));  // the plain form touches nothing
  EXPECT_EQ(make_tdc_path(deep, "x"), tdc_path(deep, "x"));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(make_tdm_path(dir.str(), "x", true), tdm_path(dir.str(), "x", true));
  EXPECT_TRUE(fs::is_directory(dir.path() / "fragmented"));
  EXPECT_NO_THROW(make_tds_path(dir.str(), "x", 3, true));  // already there
  // A file where the directory should be.
  testing::write_bytes(dir.file("blocker"), {1});
  // The parent of sub is a regular file, so creating the directories fails, and the
  // filesystem_error reaches the caller as an exception.
  EXPECT_THROW(make_checkpoint_path(dir.file("blocker") + "/sub", "x"), fs::filesystem_error);
}

}  // namespace
}  // namespace tolvane
