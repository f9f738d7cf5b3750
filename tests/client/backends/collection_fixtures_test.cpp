// The collections the backend tests read: the builder's (clean and with each fault) and the real
// one of the stage_collection fixture, checked with the collection room's loaders and with
// outside tools (Python's struct, dd and b3sum through support/check_index_digests.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>

#include "support/collection_builder.hpp"
#include "support/staged_collection.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/common/collection/collection_files.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::BuiltCollection;
using testing::CollectionFile;
using testing::CollectionSpec;
using testing::IndexFault;
using testing::UuidFile;

// Runs the outside check on an index; returns its output ("N records") or the failure text.
std::string check_digests(const std::string& index, const char* ext, bool* passed) {
  int status = 0;
  const std::string out = testing::run_command(std::string(TOLVANE_SOURCE_DIR) +
                                                   "/tests/support/check_index_digests.sh " +
                                                   index + " " + ext + " 2>&1",
                                               &status);
  *passed = status == 0;
  return out;
}

std::shared_ptr<spdlog::logger> quiet() { return std::make_shared<spdlog::logger>("quiet"); }

TEST(CollectionBuilder, WritesWhatTheLoadersAndOutsideToolsAccept) {
  testing::ScratchDir scratch;
  const BuiltCollection c = testing::build_collection(scratch.path() / "public", {.with_iq = true});
  const BuiltCollection other = testing::build_collection(scratch.path() / "public", {.seed = 2});
  EXPECT_NE(other.id, c.id);
  EXPECT_EQ(c.id.size(), 32u);

  const auto tdc = loadTDC(c.path(CollectionFile::TDC), quiet());
  ASSERT_TRUE(tdc) << tdc.error().message;
  EXPECT_EQ((*tdc)->metadata->basename, c.id);
  EXPECT_EQ((*tdc)->uuid, c.uuid);
  EXPECT_TRUE((*tdc)->metadata->enableIQ);
  EXPECT_EQ(*crypto::blake3_file_hex(c.path(CollectionFile::TDC)), c.tdc_hash);
  EXPECT_EQ(*read_uuid_file(c.path(CollectionFile::UUID)), c.uuid);
  EXPECT_EQ(fs::file_size(c.path(CollectionFile::UUID)), 36u);

  const auto tdm = loadTDM(c.path(CollectionFile::TDM), false, 0, (*tdc)->metadata->tdmHash);
  ASSERT_TRUE(tdm) << tdm.error().message;
  EXPECT_EQ((*tdm)->size(), c.tdm.size());
  EXPECT_EQ(c.tdm.size(), 5u);  // 2 x 2 at level 0, one at (1, 1)
  const auto iqm = loadIQM(c.path(CollectionFile::IQM), false, 0, (*tdc)->metadata->iqmHash);
  ASSERT_TRUE(iqm) << iqm.error().message;
  EXPECT_EQ((*iqm)->size(), 4u);
  EXPECT_TRUE(fs::exists(c.path(CollectionFile::TDS1)));

  bool passed = false;
  EXPECT_EQ(check_digests(c.path(CollectionFile::TDM), "tds", &passed), "5 records");
  EXPECT_TRUE(passed);
  EXPECT_EQ(check_digests(c.path(CollectionFile::IQM), "iqs", &passed), "4 records");
  EXPECT_TRUE(passed);
  // The chunk bytes the tests compare reads with are those of the data files.
  for (const auto& entry : c.tdm) {
    const auto data =
        testing::read_bytes(c.path(entry->file == 0 ? CollectionFile::TDS0 : CollectionFile::TDS1));
    const std::vector<uint8_t> chunk(data.begin() + entry->startByte,
                                     data.begin() + entry->stopByte);
    EXPECT_EQ(chunk, c.tds_chunks.at(entry->key_string()));
  }
}

TEST(CollectionBuilder, FaultVariantsReachTheReaders) {
  struct Case {
    const char* what;
    CollectionSpec spec;
    std::function<void(const BuiltCollection&)> check;
  };
  auto index_load_fails_with = [](CollectionFile file, std::string text) {
    return [file, text](const BuiltCollection& c) {
      const bool iq = file == CollectionFile::IQM;
      const std::string digest = iq ? c.metadata->iqmHash : c.metadata->tdmHash;
      const std::string path = c.path(file);
      const auto error =
          iq ? loadIQM(path, false, 0, digest).error() : loadTDM(path, false, 0, digest).error();
      EXPECT_NE(error.message.find(text), std::string::npos) << error.message;
    };
  };
  const Case cases[] = {
      {"a data file left out",
       {.leave_out = {CollectionFile::TDS1}},
       [](const BuiltCollection& c) {
         EXPECT_FALSE(fs::exists(c.path(CollectionFile::TDS1)));
         EXPECT_TRUE(fs::exists(c.path(CollectionFile::TDS0)));
         bool passed = true;
         check_digests(c.path(CollectionFile::TDM), "tds", &passed);
         EXPECT_FALSE(passed);
       }},
      {"a chunk byte flipped",
       {.flip = testing::ByteFlip{CollectionFile::TDS0, 3}},
       [](const BuiltCollection& c) {
         bool passed = true;
         EXPECT_NE(check_digests(c.path(CollectionFile::TDM), "tds", &passed).find("record 0"),
                   std::string::npos);
         EXPECT_FALSE(passed);
       }},
      {"an index byte flipped",
       {.flip = testing::ByteFlip{CollectionFile::TDM, 0}},
       index_load_fails_with(CollectionFile::TDM, "Hash mismatch")},
      {"the collection file under another stem",
       {.tdc_stem = "another"},
       [](const BuiltCollection& c) {
         EXPECT_FALSE(fs::exists(c.dir / (c.id + ".tdc")));
         const auto tdc = loadTDC((c.dir / "another.tdc").string(), quiet());
         ASSERT_TRUE(tdc);
         EXPECT_EQ((*tdc)->metadata->basename, c.id);
       }},
      {"a 37-byte UUID file",
       {.uuid_file = UuidFile::LINE_END},
       [](const BuiltCollection& c) {
         EXPECT_EQ(fs::file_size(c.path(CollectionFile::UUID)), 37u);
       }},
      {"an upper-case UUID file",
       {.uuid_file = UuidFile::UPPER_CASE},
       [](const BuiltCollection& c) {
         std::string upper = c.uuid;
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         EXPECT_NE(upper, c.uuid);
         const auto bytes = testing::read_bytes(c.path(CollectionFile::UUID));
         EXPECT_EQ(std::string(bytes.begin(), bytes.end()), upper);
       }},
      {"a trailing partial record",
       {.tdm_fault = IndexFault::TRAILING_PARTIAL_RECORD},
       [](const BuiltCollection& c) {
         EXPECT_EQ(fs::file_size(c.path(CollectionFile::TDM)), 5 * 88u + 40u);
         const auto tdm = loadTDM(c.path(CollectionFile::TDM), false, 0, c.metadata->tdmHash);
         ASSERT_TRUE(tdm);  // the digest covers the partial record; the reader drops it
         EXPECT_EQ((*tdm)->size(), 5u);
       }},
      {"a duplicate power record",
       {.tdm_fault = IndexFault::DUPLICATE_RECORD},
       index_load_fails_with(CollectionFile::TDM, "Duplicate metadatum")},
      {"a duplicate IQ record",
       {.with_iq = true, .iqm_fault = IndexFault::DUPLICATE_RECORD},
       index_load_fails_with(CollectionFile::IQM, "Duplicate iq metadatum")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir scratch;
    c.check(testing::build_collection(scratch.path(), c.spec));
  }
}

// The fixture's collection is complete and consistent: every index record's byte range hashes to
// its digest, the clear collection file carries the UUID of the UUID file and the index digests.
TEST(StagedCollection, IsCompleteAndItsDigestsMatchOutsideTools) {
  const auto staged = testing::staged_collection();
  const std::string dir = staged.public_dir.string();
  const auto tdc = loadTDC(dir + "/" + staged.id + ".tdc", quiet());
  ASSERT_TRUE(tdc) << tdc.error().message;
  const auto& meta = *(*tdc)->metadata;
  EXPECT_EQ(meta.basename, staged.id);
  EXPECT_TRUE(meta.enableIQ);
  EXPECT_EQ(*read_uuid_file(dir + "/" + staged.id + ".uuid"), (*tdc)->uuid);
  EXPECT_EQ(*crypto::blake3_file_hex(dir + "/" + staged.id + ".tdm"), meta.tdmHash);
  EXPECT_EQ(*crypto::blake3_file_hex(dir + "/" + staged.id + ".iqm"), meta.iqmHash);

  bool passed = false;
  const std::string tds = check_digests(dir + "/" + staged.id + ".tdm", "tds", &passed);
  EXPECT_TRUE(passed) << tds;
  const std::string iqs = check_digests(dir + "/" + staged.id + ".iqm", "iqs", &passed);
  EXPECT_TRUE(passed) << iqs;

  testing::ScratchDir scratch;
  const auto copy = testing::copy_staged_collection(scratch.path() / "public");
  EXPECT_EQ(copy.id, staged.id);
  EXPECT_EQ(testing::read_bytes((copy.public_dir / (staged.id + ".tdm")).string()),
            testing::read_bytes(dir + "/" + staged.id + ".tdm"));
}

}  // namespace
}  // namespace tolvane
