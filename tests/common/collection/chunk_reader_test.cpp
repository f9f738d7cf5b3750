// Reading back the chunk an index record names: extents beyond the file or the format's limit are
// refused before anything is allocated, and the bytes must match the record's digest.
#include "tolvane/common/collection/chunk_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/test_helpers.hpp"
#include "tolvane/common/collection/data_files.hpp"

namespace tolvane {
namespace {

TEST(ChunkReader, RecordsAreBoundByTheirDataFile) {
  testing::ScratchDir dir("chunk_reader");
  std::vector<uint8_t> bytes(1000);
  // Multiplying by 7 and truncating to a byte gives data that differs between neighbouring ranges,
  // so a digest of one range does not match another.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const std::string path = dir.file("b-0.tds");
  testing::write_bytes(path, bytes);
  // Every case is checked against this one digest, so any range other than [100, 300) must fail on
  // its digest if it passes the extent check.
  crypto::Digest chunk_digest;  // of bytes [100, 300)
  crypto::blake3_digest(bytes.data() + 100, 200, chunk_digest);

  struct Case {
    const char* name;
    uint64_t start, size;
    // ABSENT marks the one case that must succeed, since no read is expected to report a missing
    // file here.
    StoreErrorKind kind;  // ABSENT stands for success here
    std::string message;
  };
  // 2^62 is 4611686018427387904, the count shown in that case's message; a buffer sized from it
  // before the extent check would fail the capacity check below.
  const uint64_t huge = uint64_t{1} << 62;
  // 800 + 200 = 1000 ends exactly at the file's end and passes the extent check, so only the
  // digest refuses it. For the wrapping case, start + size passes 2^64 and comes out as 89, yet
  // the chunk must still be reported as lying beyond the file.
  const std::vector<Case> cases = {
      {"the chunk", 100, 200, StoreErrorKind::ABSENT, ""},
      {"ends at the file's end", 800, 200, StoreErrorKind::INVALID,
       "Chunk of 200 bytes at byte 800 of {} does not match its digest"},
      {"one byte beyond the file", 801, 200, StoreErrorKind::INVALID,
       "Chunk of 200 bytes at byte 801 lies beyond the 1000 bytes of {}"},
      {"gigabytes", 0, huge, StoreErrorKind::INVALID,
       "Chunk of 4611686018427387904 bytes at byte 0 lies beyond the 1000 bytes of {}"},
      {"start and size wrap", ~uint64_t{0} - 10, 100, StoreErrorKind::INVALID,
       "Chunk of 100 bytes at byte 18446744073709551605 lies beyond the 1000 bytes of {}"},
      {"flipped digest", 100, 199, StoreErrorKind::INVALID,
       "Chunk of 199 bytes at byte 100 of {} does not match its digest"},
  };
  // The deleter closes the file when the test ends, on every path out of it, including a failed
  // assertion.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  ASSERT_TRUE(f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer;
    const auto read = read_indexed_chunk(f.get(), path, c.start, c.size, chunk_digest, buffer);
    if (c.kind == StoreErrorKind::ABSENT) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(buffer, std::vector<uint8_t>(bytes.begin() + 100, bytes.begin() + 300));
      continue;
    }
    ASSERT_FALSE(read);
    std::string expected = c.message;
    // Every failing case holds exactly one "{}" placeholder for the data file's path.
    expected.replace(expected.find("{}"), 2, path);
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().message, expected);
    // Capacity, not size, is checked: reserving from the record's size before refusing it would
    // show here even with nothing read.
    EXPECT_LE(buffer.capacity(), bytes.size()) << "sized from the record before the check";
  }
}

}  // namespace
}  // namespace tolvane
