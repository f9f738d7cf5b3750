// The one check of raw recording names: only plain GUPPI names of the downloads folder pass, so a
// name from an archive list, a collection file or a checkpoint never reaches outside it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/common/guppi_file_name.hpp"
#include "tolvane/server/level_0/tiler0.hpp"

namespace tolvane {
namespace {

TEST(GuppiFileName, AcceptsOnlyPlainGuppiNames) {
  const std::vector<std::string> accepted = {"blc00_guppi_57000_03600_SYNTH_0000.raw",
                                             "blc1_guppi_a.raw", "blc1_guppi_a.raw.partial",
                                             "blc_guppi_.raw"};
  const std::vector<std::string> refused = {"",
                                            ".",
                                            "..",
                                            "a.raw",
                                            "guppi_a.raw",
                                            "blc1_guppi_a.raw.tmp",
                                            "blc1_guppi_a.raw?sig=1",
                                            "x/blc1_guppi_a.raw",
                                            "blc1_guppi_a/../b.raw",
                                            "..\\blc1_guppi_a.raw",
                                            "blc1_guppi_a\n.raw",
                                            std::string("blc1_guppi_a\n"),
                                            "blc1_guppi_\ta.raw",
                                            "blc1_guppi_\x7f.raw",
                                            std::string("blc1_guppi_a.raw\0x", 18)};
  for (const auto& name : accepted) EXPECT_TRUE(is_guppi_file_name(name)) << name;
  for (const auto& name : refused) EXPECT_FALSE(is_guppi_file_name(name)) << name;
  // Stage 1 joins only checked names to its input folder.
  EXPECT_EQ(Tiler0::rawFilePath("/data/downloads", "blc1_guppi_a.raw"),
            "/data/downloads/blc1_guppi_a.raw");
  EXPECT_THROW(Tiler0::rawFilePath("/data/downloads", "blc1_guppi_\ta.raw"), std::runtime_error);
}

TEST(GuppiFileName, LongNamesAreRefusedWithoutExhaustingTheStack) {
  // The shape of a GUPPI name, at and past the longest name a file system takes, and far past it
  // (a link in a hostile list).
  const auto name_of = [](size_t bytes) {
    const std::string head = "blc1_guppi_", tail = ".raw";
    return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
  };
  EXPECT_TRUE(is_guppi_file_name(name_of(255)));
  EXPECT_FALSE(is_guppi_file_name(name_of(256)));
  EXPECT_FALSE(is_guppi_file_name(name_of(60000)));
  EXPECT_FALSE(is_guppi_file_name("blc" + std::string(60000, '_') + "guppi_.raw"));
  // Where the parts may and may not lie.
  const std::vector<std::string> accepted = {"blc_guppi_x.raw.partial.raw",
                                             "blc_guppi.raw_guppi_.raw", "blcblc_guppi_.raw"};
  const std::vector<std::string> refused = {"blc_guppi.raw",  "bl_guppi_.raw",
                                            "blc.raw_guppi_", "blc_guppi_.raw.partial.x",
                                            "blc_guppi_raw",  "xblc_guppi_.raw"};
  for (const auto& name : accepted) EXPECT_TRUE(is_guppi_file_name(name)) << name;
  for (const auto& name : refused) EXPECT_FALSE(is_guppi_file_name(name)) << name;
}

}  // namespace
}  // namespace tolvane
