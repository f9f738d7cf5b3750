// The shared chunk appender: rollover, checked writes that leave no trace when they fail, the
// index guard and going on at a place.
#include "tolvane/common/collection/chunk_appender.hpp"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/collection/data_model_test_support.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;
using testing::ScratchDir;

std::vector<uint8_t> bytes(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

MetadatumRecord record_of(uint8_t value) {
  MetadatumRecord r;
  r.fill(value);
  return r;
}

// Files larger than `limit` bytes cannot be written for one scope: a write reaching beyond it
// fails with EFBIG after writing what fits (SIGXFSZ ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &before_);
    signal_before_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = before_;
    lower.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, signal_before_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*signal_before_)(int) = SIG_DFL;
};

// A chunk ending exactly at the limit stays in its file; one byte more starts the next one, which
// then holds that chunk alone from byte 0. Records follow each other whatever the data files do.
TEST(ChunkAppender, RollsOverWhenAChunkWouldEndBeyondTheLimit) {
  struct Case {
    const char* name;
    uint64_t limit;
    uint64_t second_file, second_start;
  } cases[] = {{"ends at the limit", 200, 0, 100}, {"one byte over", 199, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("appender");
    CapturingLogger log;
    ChunkAppender files(ChunkKind::IQ, dir.str(), "b", false, log.get());
    files.setMaxDataFileBytes(c.limit);
    files.startEmpty();
    const auto a = bytes(100, 1), b = bytes(100, 2);
    const auto first = files.appendChunk(a.data(), a.size());
    files.appendRecord(record_of(1));
    const auto second = files.appendChunk(b.data(), b.size());
    files.appendRecord(record_of(2));
    EXPECT_EQ(first.file, 0u);
    EXPECT_EQ(first.start, 0u);
    EXPECT_EQ(second.file, c.second_file);
    EXPECT_EQ(second.start, c.second_start);
    EXPECT_EQ(files.fileIndex(), c.second_file);
    EXPECT_EQ(files.dataPath(), iqs_path(dir.str(), "b", c.second_file, false));
    EXPECT_EQ(files.dataPosition(), c.second_start + 100);
    files.close();
    EXPECT_EQ(fs::file_size(iqs_path(dir.str(), "b", 0, false)), c.second_file == 0 ? 200u : 100u);
    const auto index = testing::read_bytes(iqm_path(dir.str(), "b", false));
    EXPECT_EQ(index.size(), 2 * kMetadatumRecordBytes);
    EXPECT_EQ(files.indexDigest(), crypto::blake3_hex(index.data(), index.size()));
  }
}

// A write that fails part way (the file-size limit of the process) throws, cuts off what landed
// and leaves every position where it was; once writing works again, the next chunk and record
// land exactly where the failed ones would have.
TEST(ChunkAppender, AFailedWriteLeavesNoTraceAndTheNextOneLandsInPlace) {
  ScratchDir dir("appender");
  CapturingLogger log;
  ChunkAppender files(ChunkKind::POWER, dir.str(), "b", true, log.get());
  files.openAsFound();
  const auto a = bytes(300, 7), b = bytes(500, 8);
  files.appendChunk(a.data(), a.size());
  files.appendRecord(record_of(1));
  const std::string digest = files.indexDigest();
  {
    FileSizeLimit limit(400);  // half of chunk b fits, a second record does not
    try {
      files.appendChunk(b.data(), b.size());
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(files.dataPath()), std::string::npos) << e.what();
    }
    EXPECT_EQ(files.dataPosition(), 300u);
    EXPECT_EQ(fs::file_size(files.dataPath()), 300u);
  }
  {
    FileSizeLimit limit(kMetadatumRecordBytes + 40);  // 40 bytes of the second record fit
    EXPECT_THROW(files.appendRecord(record_of(2)), std::runtime_error);
    EXPECT_EQ(files.indexPosition(), kMetadatumRecordBytes);
    EXPECT_EQ(files.indexDigest(), digest);
    EXPECT_EQ(fs::file_size(files.indexPath()), kMetadatumRecordBytes);
  }
  const auto place = files.appendChunk(b.data(), b.size());
  files.appendRecord(record_of(2));
  EXPECT_EQ(place.start, 300u);
  files.close();
  auto expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(testing::read_bytes(files.dataPath()), expected);
  EXPECT_EQ(fs::file_size(files.indexPath()), 2 * kMetadatumRecordBytes);
}

// A rollover whose first chunk cannot be written leaves the appender in the full file, with no
// new data file behind.
TEST(ChunkAppender, AFailedRolloverStaysInTheFullFile) {
  ScratchDir dir("appender");
  CapturingLogger log;
  ChunkAppender files(ChunkKind::POWER, dir.str(), "b", false, log.get());
  files.setMaxDataFileBytes(150);
  files.startEmpty();
  const auto a = bytes(100, 1), b = bytes(100, 2);
  files.appendChunk(a.data(), a.size());
  {
    FileSizeLimit limit(50);
    EXPECT_THROW(files.appendChunk(b.data(), b.size()), std::runtime_error);
  }
  EXPECT_EQ(files.fileIndex(), 0u);
  EXPECT_EQ(files.dataPosition(), 100u);
  EXPECT_FALSE(fs::exists(tds_path(dir.str(), "b", 1, false)));
  const auto place = files.appendChunk(b.data(), b.size());
  EXPECT_EQ(place.file, 1u);
  EXPECT_EQ(place.start, 0u);
}

// The index must hold exactly what was written: stale records found at opening, or bytes added
// behind the appender's back, stop the next record before it is written.
TEST(ChunkAppender, AnIndexThatIsNotAsWrittenRefusesTheNextRecord) {
  ScratchDir dir("appender");
  CapturingLogger log;
  const std::string index = tdm_path(dir.str(), "b", true);
  fs::create_directories(fs::path(index).parent_path());
  testing::write_bytes(index, bytes(kMetadatumRecordBytes, 9));  // a stale record
  ChunkAppender files(ChunkKind::POWER, dir.str(), "b", true, log.get());
  files.openAsFound();
  try {
    files.appendRecord(record_of(1));
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("holds 88 bytes but 0 were written"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(testing::read_bytes(index), bytes(kMetadatumRecordBytes, 9));
}

// Going on at a place cuts both files there and removes later data files; a place beyond a
// file's end is refused before anything changes.
TEST(ChunkAppender, ContinuesAtAPlaceAndDropsWhatCameAfterIt) {
  ScratchDir dir("appender");
  CapturingLogger log;
  ChunkAppender files(ChunkKind::POWER, dir.str(), "b", false, log.get());
  files.setMaxDataFileBytes(250);
  files.startEmpty();
  const auto chunk = bytes(100, 3);
  for (uint8_t k = 0; k < 6; ++k) {  // files 0, 1, 2 with two chunks each
    files.appendChunk(chunk.data(), chunk.size());
    files.appendRecord(record_of(k));
  }
  ASSERT_EQ(files.fileIndex(), 2u);
  const uint64_t three = 3 * kMetadatumRecordBytes;
  EXPECT_THROW(files.continueAt(1, 201, three, files.hashIndexPrefix(three)), std::runtime_error);
  EXPECT_THROW(files.hashIndexPrefix(7 * kMetadatumRecordBytes), std::runtime_error);
  EXPECT_TRUE(fs::exists(tds_path(dir.str(), "b", 2, false)));

  const blake3_hasher prefix = files.hashIndexPrefix(three);
  files.continueAt(1, 100, three, prefix);
  EXPECT_EQ(fs::file_size(tds_path(dir.str(), "b", 1, false)), 100u);
  EXPECT_FALSE(fs::exists(tds_path(dir.str(), "b", 2, false)));
  EXPECT_EQ(fs::file_size(files.indexPath()), three);
  const auto index = testing::read_bytes(files.indexPath());
  EXPECT_EQ(files.indexDigest(), crypto::blake3_hex(index.data(), index.size()));
  const auto place = files.appendChunk(chunk.data(), chunk.size());
  EXPECT_EQ(place.file, 1u);
  EXPECT_EQ(place.start, 100u);
  files.appendRecord(record_of(9));
  EXPECT_EQ(files.indexPosition(), three + kMetadatumRecordBytes);
}

}  // namespace
}  // namespace tolvane
