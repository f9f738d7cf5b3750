/*
 * Implements the checked chunk read. The extent is checked against the open file's fstat size and
 * the format limit before the buffer grows. The bytes are then read with fseeko and fread and
 * compared with the record's BLAKE3 digest.
 */
#include "tolvane/common/collection/chunk_reader.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tolvane/common/collection/data_files.hpp"

namespace tolvane {

StoreResult<void> read_indexed_chunk(std::FILE* file, const std::string& path, uint64_t start,
                                     uint64_t size, const crypto::Digest& digest,
                                     std::vector<uint8_t>& buffer) {
  struct stat st {};
  if (file == nullptr || ::fstat(fileno(file), &st) != 0) {
    return StoreError(StoreErrorKind::UNREADABLE,
                      fmt::format("Failed to get size of {}: {}", path, std::strerror(errno)));
  }
  const auto file_size = static_cast<uint64_t>(st.st_size);
  uint64_t end = 0;
  // The size limit is checked first and the sum has an overflow check, so a start near 2^64 cannot
  // wrap to a small end that passes the file-size test.
  if (size > kMaxStoredFileBytes || __builtin_add_overflow(start, size, &end) || end > file_size) {
    return StoreError(StoreErrorKind::INVALID,
                      fmt::format("Chunk of {} bytes at byte {} lies beyond the {} bytes of {}",
                                  size, start, file_size, path));
  }
  buffer.resize(size);
  if (fseeko(file, static_cast<off_t>(start), SEEK_SET) != 0 ||
      std::fread(buffer.data(), 1, size, file) != size) {
    // ferror tells a read error from an early end of file, and clearerr resets the handle's flags
    // so the caller can keep using it.
    const std::string reason = std::ferror(file) ? std::strerror(errno) : "the file ended";
    std::clearerr(file);
    return StoreError(
        StoreErrorKind::UNREADABLE,
        fmt::format("Failed to read {} bytes at byte {} of {}: {}", size, start, path, reason));
  }
  crypto::Digest found;
  crypto::blake3_digest(buffer.data(), buffer.size(), found);
  if (crypto::digests_differ(found, digest)) {
    return StoreError(StoreErrorKind::INVALID,
                      fmt::format("Chunk of {} bytes at byte {} of {} does not match its digest",
                                  size, start, path));
  }
  return {};
}

}  // namespace tolvane
