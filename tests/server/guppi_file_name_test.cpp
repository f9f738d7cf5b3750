// The one check of raw recording names: only plain GUPPI names of the downloads folder pass, so a
// name from an archive list, a collection file or a checkpoint never reaches outside it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/server/level_0/guppi_file_name.hpp"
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

}  // namespace
}  // namespace tolvane
