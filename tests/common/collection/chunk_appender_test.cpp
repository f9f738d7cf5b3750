// The shared chunk appender: rollover, checked writes that leave no trace when they fail, the
// index guard and going on at a place, each failure with its kind and text.
#include "tolvane/common/collection/chunk_appender.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/file_size_limit.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;
using testing::FileSizeLimit;
using testing::ScratchDir;

std::vector<uint8_t> bytes(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

MetadatumRecord record_of(uint8_t value) {
  MetadatumRecord r;
  r.fill(value);
  return r;
}

// Fails the test unless `result` failed with `kind` and a message that starts with `message`.
template <class T>
void expect_failure(const StoreResult<T>& result, StoreErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result.ok()) << "expected: " << message;
  EXPECT_EQ(result.error().kind, kind) << result.error().message;
  EXPECT_EQ(result.error().message.rfind(message, 0), 0u) << result.error().message;
}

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
    ASSERT_TRUE(files.startEmpty().ok());
    const auto a = bytes(100, 1), b = bytes(100, 2);
    const auto first = *files.appendChunk(a.data(), a.size());
    ASSERT_TRUE(files.appendRecord(record_of(1)).ok());
    const auto second = *files.appendChunk(b.data(), b.size());
    ASSERT_TRUE(files.appendRecord(record_of(2)).ok());
    EXPECT_EQ(first.file, 0u);
    EXPECT_EQ(first.start, 0u);
    EXPECT_EQ(second.file, c.second_file);
    EXPECT_EQ(second.start, c.second_start);
    EXPECT_EQ(files.fileIndex(), c.second_file);
    EXPECT_EQ(files.dataPath(), iqs_path(dir.str(), "b", c.second_file, false));
    EXPECT_EQ(files.dataPosition(), c.second_start + 100);
    EXPECT_TRUE(files.close().ok());
    EXPECT_EQ(fs::file_size(iqs_path(dir.str(), "b", 0, false)), c.second_file == 0 ? 200u : 100u);
    const auto index = testing::read_bytes(iqm_path(dir.str(), "b", false));
    EXPECT_EQ(index.size(), 2 * kMetadatumRecordBytes);
    EXPECT_EQ(files.indexDigest(), crypto::blake3_hex(index.data(), index.size()));
  }
}

// A write that fails part way (the file-size limit of the process) is UNWRITABLE, cuts off what
// landed and leaves every position where it was; once writing works again, the next chunk and
// record land exactly where the failed ones would have.
TEST(ChunkAppender, AFailedWriteLeavesNoTraceAndTheNextOneLandsInPlace) {
  ScratchDir dir("appender");
  CapturingLogger log;
  ChunkAppender files(ChunkKind::POWER, dir.str(), "b", true, log.get());
  ASSERT_TRUE(files.openAsFound().ok());
  const auto a = bytes(300, 7), b = bytes(500, 8);
  ASSERT_TRUE(files.appendChunk(a.data(), a.size()).ok());
  ASSERT_TRUE(files.appendRecord(record_of(1)).ok());
  const std::string digest = files.indexDigest();
  {
    FileSizeLimit limit(400);  // half of chunk b fits, a second record does not
    const auto written = files.appendChunk(b.data(), b.size());
    expect_failure(written, StoreErrorKind::UNWRITABLE,
                   "Failed to write 500 bytes to " + files.dataPath() + " at byte 300: ");
    EXPECT_EQ(files.dataPosition(), 300u);
    EXPECT_EQ(fs::file_size(files.dataPath()), 300u);
  }
  {
    FileSizeLimit limit(kMetadatumRecordBytes + 40);  // 40 bytes of the second record fit
    expect_failure(files.appendRecord(record_of(2)), StoreErrorKind::UNWRITABLE,
                   "Failed to write a record to " + files.indexPath() + " at byte 88: ");
    EXPECT_EQ(files.indexPosition(), kMetadatumRecordBytes);
    EXPECT_EQ(files.indexDigest(), digest);
    EXPECT_EQ(fs::file_size(files.indexPath()), kMetadatumRecordBytes);
  }
  const auto place = *files.appendChunk(b.data(), b.size());
  ASSERT_TRUE(files.appendRecord(record_of(2)).ok());
  EXPECT_EQ(place.start, 300u);
  EXPECT_TRUE(files.close().ok());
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
  ASSERT_TRUE(files.startEmpty().ok());
  const auto a = bytes(100, 1), b = bytes(100, 2);
  ASSERT_TRUE(files.appendChunk(a.data(), a.size()).ok());
  {
    FileSizeLimit limit(50);
    expect_failure(
        files.appendChunk(b.data(), b.size()), StoreErrorKind::UNWRITABLE,
        "Failed to write 100 bytes to " + tds_path(dir.str(), "b", 1, false) + " at byte 0: ");
  }
  EXPECT_EQ(files.fileIndex(), 0u);
  EXPECT_EQ(files.dataPosition(), 100u);
  EXPECT_FALSE(fs::exists(tds_path(dir.str(), "b", 1, false)));
  const auto place = *files.appendChunk(b.data(), b.size());
  EXPECT_EQ(place.file, 1u);
  EXPECT_EQ(place.start, 0u);
}

// The index must hold exactly what was written: stale records found at opening, or bytes added
// behind the appender's back, stop the next record (INVALID) before it is written.
TEST(ChunkAppender, AnIndexThatIsNotAsWrittenRefusesTheNextRecord) {
  ScratchDir dir("appender");
  CapturingLogger log;
  const std::string index = tdm_path(dir.str(), "b", true);
  fs::create_directories(fs::path(index).parent_path());
  testing::write_bytes(index, bytes(kMetadatumRecordBytes, 9));  // a stale record
  ChunkAppender files(ChunkKind::POWER, dir.str(), "b", true, log.get());
  ASSERT_TRUE(files.openAsFound().ok());
  expect_failure(files.appendRecord(record_of(1)), StoreErrorKind::INVALID,
                 "Meta file " + index + " holds 88 bytes but 0 were written");
  EXPECT_EQ(testing::read_bytes(index), bytes(kMetadatumRecordBytes, 9));
}

// A folder that cannot be made (a file stands in its place) is a failure to write, not the file
// system's exception.
TEST(ChunkAppender, AFolderThatCannotBeMadeIsUnwritable) {
  ScratchDir dir("appender");
  CapturingLogger log;
  testing::write_bytes(dir.file(kFragmentedDir), bytes(1, 0));
  ChunkAppender files(ChunkKind::POWER, dir.str(), "b", true, log.get());
  const auto opened = files.openAsFound();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, StoreErrorKind::UNWRITABLE);
  EXPECT_NE(opened.error().message.find(dir.file(kFragmentedDir)), std::string::npos)
      << opened.error().message;
  EXPECT_FALSE(files.isOpen());
}

// Going on at a place cuts both files there and removes later data files; a place beyond a
// file's end (INVALID) or in a missing file (ABSENT) is refused before anything changes.
TEST(ChunkAppender, ContinuesAtAPlaceAndDropsWhatCameAfterIt) {
  ScratchDir dir("appender");
  CapturingLogger log;
  ChunkAppender files(ChunkKind::POWER, dir.str(), "b", false, log.get());
  files.setMaxDataFileBytes(250);
  ASSERT_TRUE(files.startEmpty().ok());
  const auto chunk = bytes(100, 3);
  for (uint8_t k = 0; k < 6; ++k) {  // files 0, 1, 2 with two chunks each
    ASSERT_TRUE(files.appendChunk(chunk.data(), chunk.size()).ok());
    ASSERT_TRUE(files.appendRecord(record_of(k)).ok());
  }
  ASSERT_EQ(files.fileIndex(), 2u);
  const uint64_t three = 3 * kMetadatumRecordBytes;
  const blake3_hasher prefix = *files.hashIndexPrefix(three);
  const std::string file_1 = tds_path(dir.str(), "b", 1, false);
  const std::string file_3 = tds_path(dir.str(), "b", 3, false);
  expect_failure(files.continueAt(1, 201, three, prefix), StoreErrorKind::INVALID,
                 "Cannot go on at byte 201 of " + file_1 + ": it holds 200 bytes");
  expect_failure(files.continueAt(3, 1, three, prefix), StoreErrorKind::ABSENT,
                 "Cannot go on at byte 1 of " + file_3 + ": it holds 0 bytes");
  expect_failure(
      files.hashIndexPrefix(7 * kMetadatumRecordBytes), StoreErrorKind::INVALID,
      "Failed to read the first 616 bytes of index " + files.indexPath() + ": it is shorter");
  EXPECT_TRUE(fs::exists(tds_path(dir.str(), "b", 2, false)));
  EXPECT_EQ(files.fileIndex(), 2u);

  ASSERT_TRUE(files.continueAt(1, 100, three, prefix).ok());
  EXPECT_EQ(fs::file_size(file_1), 100u);
  EXPECT_FALSE(fs::exists(tds_path(dir.str(), "b", 2, false)));
  EXPECT_EQ(fs::file_size(files.indexPath()), three);
  const auto index = testing::read_bytes(files.indexPath());
  EXPECT_EQ(files.indexDigest(), crypto::blake3_hex(index.data(), index.size()));
  const auto place = *files.appendChunk(chunk.data(), chunk.size());
  EXPECT_EQ(place.file, 1u);
  EXPECT_EQ(place.start, 100u);
  ASSERT_TRUE(files.appendRecord(record_of(9)).ok());
  EXPECT_EQ(files.indexPosition(), three + kMetadatumRecordBytes);
}

}  // namespace
}  // namespace tolvane
