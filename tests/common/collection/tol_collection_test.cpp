/*
 * Checks compute_collection_basename, which turns a collection's IQ file digests and processing
 * parameters into a 32-character name, and checks that TolCollection keeps the uuid it was built
 * with and stores that name in its metadata.
 */
#include "tolvane/common/collection/tol_collection.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

const std::string kEmptyFileMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// nfft and overlap are fixed at 524288 and 262144, so the tests vary only the files, the tile and
// the flags.
std::string basename_of(const std::vector<IQFileEntry>& files, TileSize tile, bool enableIQ = true,
                        bool swapIQ = false, bool invChanOrder = false, uint64_t limit = 0) {
  return compute_collection_basename(files, enableIQ, swapIQ, invChanOrder, limit, 524288, 262144,
                                     tile);
}

TEST(CollectionBasename, GoldenDigests) {
  const std::vector<IQFileEntry> one{{"x.raw", kEmptyFileMd5}};
  // These golden values pin the exact digest, so any change in what goes into it, or in its order,
  // changes every stored basename.
  EXPECT_EQ(basename_of({}, {1024, 1024}), "a44c630bfe6bbc86696c56fd9ba9f40f");
  EXPECT_EQ(basename_of(one, {1024, 1024}), "a670d043345a5d78732257cb8511358c");
  EXPECT_EQ(basename_of(one, {1024, 512}), "12ea8f3a0a3985f78b89bad965567f9e");  // width, height
  // Swapping width and height gives a different name, so the two are not combined symmetrically.
  EXPECT_EQ(basename_of(one, {512, 1024}), "ebe291bc439f7a3d7f79df645e992674");
}

TEST(CollectionBasename, DependsOnDigestsAndParametersNotNames) {
  const std::vector<IQFileEntry> ab{{"a.raw", kEmptyFileMd5}, {"b.raw", std::string(32, '1')}};
  const std::vector<IQFileEntry> renamed{{"c.raw", kEmptyFileMd5}, {"d.raw", std::string(32, '1')}};
  const std::vector<IQFileEntry> ba{ab[1], ab[0]};
  std::vector<IQFileEntry> upper = ab;
  for (auto& c : upper[0].md5Sum) c = static_cast<char>(std::toupper(c));
  const auto base = basename_of(ab, {1024, 1024});
  EXPECT_EQ(base.size(), 32u);
  // File names do not enter the digest: renamed files with the same digests give the same
  // basename.
  EXPECT_EQ(basename_of(renamed, {1024, 1024}), base);
  for (const auto& other :
       {basename_of(ba, {1024, 1024}), basename_of(upper, {1024, 1024}),
        basename_of(ab, {1024, 1024}, false), basename_of(ab, {1024, 1024}, true, true),
        basename_of(ab, {1024, 1024}, true, false, true),
        basename_of(ab, {1024, 1024}, true, false, false, 1)}) {
    EXPECT_NE(other, base);
  }
}

TEST(TolCollection, KeepsTheUuidItWasBuiltWith) {
  auto m = std::make_shared<TDCMetadata>(std::vector<IQFileEntry>{}, false, false, false, 0, 8, 4,
                                         TileSize{1024, 1024}, 1.0, 1.0);
  m->uuid = "first";
  // The uuid string is copied at construction, so later edits to the metadata do not reach it,
  // while the metadata pointer itself is shared.
  TolCollection c(m);
  m->uuid = "second";
  EXPECT_EQ(c.uuid, "first");
  EXPECT_EQ(c.version, 2);
  EXPECT_EQ(c.metadata, m);
  // Building the collection has written the computed basename into the shared metadata.
  EXPECT_EQ(m->basename,
            compute_collection_basename({}, false, false, false, 0, 8, 4, {1024, 1024}));
}

}  // namespace
}  // namespace tolvane
