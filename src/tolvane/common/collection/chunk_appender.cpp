/*
 * Implements the chunk appender with raw POSIX descriptors and positioned writes. open,
 * openAsFound, continueAt and startEmpty set the data file, the two write positions and the
 * running index digest. appendChunk and appendRecord then write at those positions with pwrite and
 * move them only after a whole write has landed. A failed write is cut back with ftruncate, so
 * file lengths match the positions again. A later cleanup failure rides along as the cause of the
 * first error instead of replacing it.
 */
#include "tolvane/common/collection/chunk_appender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

std::string error_text() { return std::strerror(errno); }

int open_for_writing(const std::string& path, bool truncate) {
  // The file is never truncated unless asked, so openAsFound and continueAt see what is already
  // there. Only the rollover in appendChunk truncates, since the next data file must start empty.
  // The mode 0666 is still narrowed by the process umask.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
}

// Writes all `n` bytes at `position`; false (with the system's text in `error`) on failure.
bool write_at(int fd, const uint8_t* data, size_t n, uint64_t position, std::string& error) {
  // pwrite may write fewer bytes than asked, so the loop advances data, count and position until
  // all of them land. An interrupted call is retried, and a return of 0 counts as failure rather
  // than looping forever.
  while (n > 0) {
    const ssize_t done = ::pwrite(fd, data, n, static_cast<off_t>(position));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      error = done < 0 ? error_text() : "no byte written";
      return false;
    }
    data += done;
    n -= static_cast<size_t>(done);
    position += static_cast<uint64_t>(done);
  }
  return true;
}

// `error`, with the failure that followed it while cleaning up (when there was one) as its cause.
StoreError with_cause(StoreError error, std::string cause) {
  error.cause = std::move(cause);
  error.cause_level = spdlog::level::err;
  return error;
}
StoreError with_cause(StoreError error, const StoreResult<void>& cleanup) {
  // When the cleanup succeeded, the error comes back unchanged, with no cause added.
  return cleanup ? error : with_cause(std::move(error), cleanup.error().message);
}

// The failure of a write at `position` of `fd`: what landed of it is cut off again, so the file
// ends where the position says; a cut that fails as well is the error's cause.
StoreError failed_write(int fd, const std::string& path, uint64_t position, std::string message) {
  // Example: 40 bytes of a 100-byte write at position 500 land before the failure. Cutting the
  // file to 500 drops them, so the file again ends where the appender's position says.
  if (::ftruncate(fd, static_cast<off_t>(position)) == 0) return unwritable(std::move(message));
  return with_cause(
      unwritable(std::move(message)),
      fmt::format("Failed to cut {} back to {} bytes: {}", path, position, error_text()));
}

// Succeeds when the file at `path` holds at least `position` bytes (a missing file holds none).
StoreResult<void> require_length(const std::string& path, uint64_t position) {
  std::error_code ec;
  const uint64_t length = fs::file_size(path, ec);
  // Position 0 needs nothing, so a missing file passes there, which startEmpty relies on.
  if (position == 0 || (!ec && length >= position)) return {};
  // Example: a 50-byte file asked for position 80 is INVALID and reports 50 bytes. A missing file
  // is ABSENT and reports 0, and any other size error is UNREADABLE.
  const StoreErrorKind kind = !ec ? StoreErrorKind::INVALID
                              : ec == std::errc::no_such_file_or_directory
                                  ? StoreErrorKind::ABSENT
                                  : StoreErrorKind::UNREADABLE;
  return StoreError(kind, fmt::format("Cannot go on at byte {} of {}: it holds {} bytes", position,
                                      path, ec ? 0 : length));
}

std::string index_path_of(ChunkKind kind, const std::string& directory, const std::string& basename,
                          bool fragmented) {
  return kind == ChunkKind::POWER ? tdm_path(directory, basename, fragmented)
                                  : iqm_path(directory, basename, fragmented);
}

}  // namespace

ChunkAppender::ChunkAppender(ChunkKind kind, std::string directory, std::string basename,
                             bool fragmented, std::shared_ptr<spdlog::logger> logger)
    : kind_(kind),
      directory_(std::move(directory)),
      basename_(std::move(basename)),
      fragmented_(fragmented),
      logger_(std::move(logger)) {
  data_path_ = dataPathOf(0);
  index_path_ = index_path_of(kind_, directory_, basename_, fragmented_);
  blake3_hasher_init(&hasher_);
}

ChunkAppender::~ChunkAppender() {
  // No one is left to hand the failure to.
  if (const auto closed = close(); !closed) {
    log_store_error(logger_, spdlog::level::err, closed.error());
  }
}

std::string ChunkAppender::dataPathOf(uint64_t file_index) const {
  return kind_ == ChunkKind::POWER ? tds_path(directory_, basename_, file_index, fragmented_)
                                   : iqs_path(directory_, basename_, file_index, fragmented_);
}

// Making the folders can throw filesystem_error; it is turned into UNWRITABLE so callers get a
// StoreResult instead of an exception.
StoreResult<std::string> ChunkAppender::makeDataPath(uint64_t file_index) const {
  try {
    return kind_ == ChunkKind::POWER
               ? make_tds_path(directory_, basename_, file_index, fragmented_)
               : make_iqs_path(directory_, basename_, file_index, fragmented_);
  } catch (const fs::filesystem_error& e) {
    return unwritable(e.what());
  }
}

std::string ChunkAppender::indexDigest() const { return crypto::blake3_hasher_hex(hasher_); }

// ---- Opening ----

StoreResult<void> ChunkAppender::open(uint64_t file_index) {
  // Whatever was open is closed first, so reopening never leaks a descriptor; a failing close
  // stops the reopen.
  if (auto closed = close(); !closed) return closed;
  auto data_path = makeDataPath(file_index);
  if (!data_path) return data_path.error();
  const int data = open_for_writing(*data_path, false);
  if (data < 0) {
    return unwritable(fmt::format("Failed to open data file {}: {}", *data_path, error_text()));
  }
  const int index = open_for_writing(index_path_, false);
  if (index < 0) {
    // errno is copied before ::close(data), which may overwrite it.
    const std::string why = error_text();
    ::close(data);
    return unwritable(fmt::format("Failed to open index {}: {}", index_path_, why));
  }
  // Members change only after both files are open, so a failure leaves the file index and data
  // path as they were.
  data_fd_ = data;
  index_fd_ = index;
  file_index_ = file_index;
  data_path_ = std::move(*data_path);
  return {};
}

StoreResult<void> ChunkAppender::openAsFound() {
  if (auto opened = open(0); !opened) return opened;
  struct stat st {};
  if (::fstat(data_fd_, &st) != 0) {
    const std::string why = error_text();
    return with_cause(
        StoreError(StoreErrorKind::UNREADABLE,
                   fmt::format("Failed to read the length of {}: {}", data_path_, why)),
        close());
  }
  // Chunks go after the existing bytes of data file 0, while records start at byte 0 of the index.
  // The length check in appendRecord later rejects an index that is not empty.
  data_position_ = static_cast<uint64_t>(st.st_size);
  index_position_ = 0;
  blake3_hasher_init(&hasher_);
  return {};
}

StoreResult<void> ChunkAppender::continueAt(uint64_t file_index, uint64_t data_position,
                                            uint64_t index_position,
                                            const blake3_hasher& index_prefix) {
  // Both lengths are checked before open() creates or changes anything, so a short or missing file
  // is reported with the files untouched.
  if (auto fits = require_length(dataPathOf(file_index), data_position); !fits) return fits;
  if (auto fits = require_length(index_path_, index_position); !fits) return fits;
  if (auto opened = open(file_index); !opened) return opened;
  // Whatever lies beyond the place was written after it: dropped, so no stale record or chunk
  // survives to duplicate a key or break a digest.
  if (::ftruncate(index_fd_, static_cast<off_t>(index_position)) != 0 ||
      ::ftruncate(data_fd_, static_cast<off_t>(data_position)) != 0) {
    const std::string why = error_text();
    return with_cause(unwritable(fmt::format("Failed to cut {} and {} at their positions: {}",
                                             index_path_, data_path_, why)),
                      close());
  }
  // Data files numbered above file_index are removed from the current data file's folder;
  // all=false keeps file_index itself and every lower number.
  removeDataFiles(kind_, fs::path(data_path_).parent_path().string(), basename_, file_index, false,
                  logger_);
  data_position_ = data_position;
  index_position_ = index_position;
  // The caller supplies the digest state of the kept prefix, so indexDigest() goes on covering
  // exactly the bytes before index_position.
  hasher_ = index_prefix;
  return {};
}

StoreResult<void> ChunkAppender::startEmpty() {
  blake3_hasher empty;
  blake3_hasher_init(&empty);
  // Both length checks pass even for missing files, both files are cut to 0, and every numbered
  // data file above 0 is removed.
  return continueAt(0, 0, 0, empty);
}

StoreResult<blake3_hasher> ChunkAppender::hashIndexPrefix(uint64_t length) const {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  const int fd = ::open(index_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const StoreErrorKind kind =
        errno == ENOENT ? StoreErrorKind::ABSENT : StoreErrorKind::UNREADABLE;
    return StoreError(kind, fmt::format("Failed to open index {}: {}", index_path_, error_text()));
  }
  // Reads in blocks of at most kFileBlockBytes. A length of 0 gives an empty buffer, skips the
  // loop and returns the fresh hasher.
  std::vector<uint8_t> buffer(std::min<uint64_t>(length, crypto::kFileBlockBytes));
  uint64_t left = length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes before `length` is reached means the index is shorter than asked, which is
    // reported as INVALID.
    if (got <= 0) {
      const std::string why = got < 0 ? error_text() : "it is shorter";
      ::close(fd);
      return StoreError(got < 0 ? StoreErrorKind::UNREADABLE : StoreErrorKind::INVALID,
                        fmt::format("Failed to read the first {} bytes of index {}: {}", length,
                                    index_path_, why));
    }
    blake3_hasher_update(&hasher, buffer.data(), static_cast<size_t>(got));
    left -= static_cast<uint64_t>(got);
  }
  ::close(fd);
  return hasher;
}

// ---- Appending ----

StoreResult<ChunkAppender::Place> ChunkAppender::appendChunk(const uint8_t* data, size_t size) {
  if (!isOpen()) {
    throw std::logic_error(fmt::format("Data files of {} are not open", index_path_));
  }
  std::string why;
  // Example with a limit of 100 and file 0 at position 90: a 10-byte chunk ends at 100 and fits,
  // while an 11-byte chunk would end at 101 and goes to the next file.
  if (data_position_ + size <= max_data_file_bytes_) {
    logger_->trace("Writing {} bytes to data file {} at {}", size, file_index_, data_position_);
    if (!write_at(data_fd_, data, size, data_position_, why)) {
      return failed_write(data_fd_, data_path_, data_position_,
                          fmt::format("Failed to write {} bytes to {} at byte {}: {}", size,
                                      data_path_, data_position_, why));
    }
    const Place place{file_index_, data_position_};
    data_position_ += size;
    return place;
  }

  // The chunk starts the next data file. It is written there before the full file is closed, so
  // a failure leaves the appender where it was.
  const uint64_t next = file_index_ + 1;
  auto next_path = makeDataPath(next);
  if (!next_path) return next_path.error();
  logger_->debug("Data file {} is full at {} bytes; going on with {}", file_index_, data_position_,
                 *next_path);
  // Truncated, since a leftover file of that number would otherwise keep stale bytes beyond the
  // chunk.
  const int fd = open_for_writing(*next_path, true);
  if (fd < 0) {
    return unwritable(fmt::format("Failed to open data file {} after {} grew to the limit: {}",
                                  *next_path, data_path_, error_text()));
  }
  // On failure the new file is removed, and the appender still points at the full file, unchanged.
  if (!write_at(fd, data, size, 0, why)) {
    ::close(fd);
    std::error_code ignored;
    fs::remove(*next_path, ignored);
    return unwritable(
        fmt::format("Failed to write {} bytes to {} at byte 0: {}", size, *next_path, why));
  }
  // The new descriptor is installed before the old one is closed. If that close fails, close()
  // releases the new file too and the appender ends up closed.
  const int full = data_fd_;
  data_fd_ = fd;
  if (::close(full) != 0) {
    why = error_text();
    return with_cause(unwritable(fmt::format("Failed to close {}: {}", data_path_, why)), close());
  }
  file_index_ = next;
  data_path_ = std::move(*next_path);
  // Continuing the example, the 11-byte chunk lands at Place{1, 0} and the position becomes 11.
  data_position_ = size;
  return Place{next, 0};
}

StoreResult<void> ChunkAppender::appendRecord(const MetadatumRecord& record) {
  if (!isOpen()) throw std::logic_error(fmt::format("Index {} is not open", index_path_));
  // A length check instead of re-hashing the whole index before every record: the digest of the
  // file is compared on resume and at the end of the stage.
  struct stat st {};
  if (::fstat(index_fd_, &st) != 0) {
    return StoreError(StoreErrorKind::UNREADABLE, fmt::format("Failed to read the length of {}: {}",
                                                              index_path_, error_text()));
  }
  // Any difference means the index was changed outside the appender or held records when it was
  // opened. The record would then not sit where the digest and position say.
  if (static_cast<uint64_t>(st.st_size) != index_position_) {
    return StoreError(StoreErrorKind::INVALID,
                      fmt::format("Meta file {} holds {} bytes but {} were written", index_path_,
                                  static_cast<int64_t>(st.st_size), index_position_));
  }
  std::string why;
  if (!write_at(index_fd_, record.data(), record.size(), index_position_, why)) {
    return failed_write(index_fd_, index_path_, index_position_,
                        fmt::format("Failed to write a record to {} at byte {}: {}", index_path_,
                                    index_position_, why));
  }
  blake3_hasher_update(&hasher_, record.data(), record.size());
  index_position_ += record.size();
  return {};
}

// ---- Closing and removing ----

StoreResult<void> ChunkAppender::close() {
  std::string failed;
  // Loops over pointers to the members so each descriptor can be reset to -1 in place. An already
  // closed one is skipped, so repeated calls do nothing more.
  for (auto [fd, path] : {std::pair{&data_fd_, &data_path_}, std::pair{&index_fd_, &index_path_}}) {
    if (*fd < 0) continue;
    // The descriptor is released even when close reports an error; only the report is kept.
    if (::close(*fd) != 0 && failed.empty()) failed = fmt::format("{}: {}", *path, error_text());
    *fd = -1;
  }
  if (!failed.empty()) return unwritable("Failed to close " + failed);
  return {};
}

void ChunkAppender::removeFiles(ChunkKind kind, const std::string& directory,
                                const std::string& basename, bool fragmented,
                                const std::shared_ptr<spdlog::logger>& logger) {
  const std::string index = index_path_of(kind, directory, basename, fragmented);
  std::error_code ec;
  if (fs::remove(index, ec)) logger->debug("Removing stale file {}", index);
  // Data files are looked for in the index's folder, with all=true so that number 0 goes as well.
  removeDataFiles(kind, fs::path(index).parent_path().string(), basename, 0, true, logger);
}

void ChunkAppender::removeDataFiles(ChunkKind kind, const std::string& folder,
                                    const std::string& basename, uint64_t n, bool all,
                                    const std::shared_ptr<spdlog::logger>& logger) {
  const std::string prefix = basename + "-";
  const std::string suffix = kind == ChunkKind::POWER ? ".tds" : ".iqs";
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::directory_iterator(fs::path(folder), ec)) {
    const std::string name = entry.path().filename().string();
    // Only names made of prefix, digits and suffix match. With basename "a" and power kind,
    // "a-3.tds" matches; "a-.tds" (too short), "b-3.tds" and "a-3.iqs" do not.
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // At most 19 digits keeps std::stoull from overflowing, since every 19-digit number fits in 64
    // bits. Names with other characters are skipped.
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    // Example with n = 1: "a-0.tds" and "a-1.tds" stay and "a-2.tds" goes. Paths are collected
    // first, so the folder is not changed while it is being listed.
    if (all || std::stoull(digits) > n) doomed.push_back(entry.path());
  }
  for (const auto& p : doomed) {
    logger->debug("Removing stale file {}", p.string());
    fs::remove(p, ec);
  }
}

}  // namespace tolvane
