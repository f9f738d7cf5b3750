#pragma once
// The shared chunk appender: writes tile chunks into a collection's numbered data files
// "{basename}-{N}.tds" (power) or "{basename}-{N}.iqs" (IQ), and one 88-byte record per chunk into
// the index "{basename}.tdm" or "{basename}.iqm", keeping a running BLAKE3 digest of the index
// bytes before its write position. A chunk that would end beyond the data-file limit starts the
// next data file. Stage 1 writes its fragments through it, stage 2 the merged files and stage 3
// the zoom tiles.
//
// Chunks and records go to the appender's own positions, not to wherever a file happens to end:
// every write and close is checked, and a write that fails comes back as an UNWRITABLE StoreError
// naming the file after whatever part of it landed was cut off, so positions, digest and file
// lengths stay as they were and the next append lands where it belongs (should that cut fail as
// well, its text is the error's cause). Writes go straight to the system (no buffer of our own), so
// there is no flush left to fail later. The index must hold exactly the bytes before the write
// position when a record comes: a file changed behind the appender's back, or one that held stale
// records when it was opened, fails there (INVALID) before anything is written.
//
// Failures come back as StoreResult (store_result.hpp), a folder that cannot be made included;
// nothing here logs a failure but the destructor, which has no one to hand it to. Appending to an
// appender that is not open is a programming error (std::logic_error).
//
// One owner, one thread at a time; no locks. Not copyable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <blake3.h>
#include <spdlog/logger.h>

#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/store_result.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"

namespace tolvane {

// Which chunk files: power tiles (.tds data, .tdm index) or IQ tiles (.iqs data, .iqm index).
enum class ChunkKind { POWER, IQ };

class ChunkAppender {
 public:
  // Largest end position (exclusive) a chunk may reach in one data file (stored format).
  static constexpr uint64_t kMaxDataFileBytes = kMaxStoredFileBytes;

  // Where a chunk went: data-file index and start byte.
  struct Place {
    uint64_t file = 0;
    uint64_t start = 0;
  };

  // Opens nothing. `fragmented`: the files live in the collection directory's fragmented
  // subdirectory (stage 1), else in the directory itself.
  ChunkAppender(ChunkKind kind, std::string directory, std::string basename, bool fragmented,
                std::shared_ptr<spdlog::logger> logger);
  // Closes the files; a failing close is logged (call close() to have it reported).
  ~ChunkAppender();
  ChunkAppender(const ChunkAppender&) = delete;
  ChunkAppender& operator=(const ChunkAppender&) = delete;

  // Opens data file 0 and the index as they are, creating missing folders and files: chunks go
  // after the data file's last byte, records at the start of the index (which must therefore be
  // empty when the first record comes). UNWRITABLE when a folder cannot be made or a file cannot
  // be opened, UNREADABLE when the data file's length cannot be read.
  StoreResult<void> openAsFound();
  // Goes on at a place: cuts the index to `index_position` bytes, whose digest state is
  // `index_prefix` (see hashIndexPrefix), and data file `file_index` to `data_position` bytes,
  // removes the data files numbered above it and opens both there. Before changing anything, a
  // file shorter than its position is INVALID (ABSENT when it is missing, UNREADABLE when its
  // length cannot be read); a failed opening or cut is UNWRITABLE.
  StoreResult<void> continueAt(uint64_t file_index, uint64_t data_position, uint64_t index_position,
                               const blake3_hasher& index_prefix);
  // An empty index and an empty data file 0, and no data file above it.
  StoreResult<void> startEmpty();
  // The digest state of the index's first `length` bytes: ABSENT when there is no index,
  // UNREADABLE when it cannot be opened or read, INVALID when it is shorter.
  StoreResult<blake3_hasher> hashIndexPrefix(uint64_t length) const;

  // Appends one chunk, starting the next data file when it would end beyond the limit. UNWRITABLE
  // when the chunk cannot be written (nothing of it stays) or the full file cannot be closed (the
  // appender is closed then).
  StoreResult<Place> appendChunk(const uint8_t* data, size_t size);
  // Appends one index record and feeds it to the running digest. INVALID when the index is not
  // as written, UNREADABLE when its length cannot be read, UNWRITABLE when the write fails
  // (nothing of the record stays).
  StoreResult<void> appendRecord(const MetadatumRecord& record);
  // Closes both files; UNWRITABLE when a close fails (written data may be lost). The files are
  // closed either way.
  StoreResult<void> close();

  // Removes the index and every data file of a kind and basename.
  static void removeFiles(ChunkKind kind, const std::string& directory, const std::string& basename,
                          bool fragmented, const std::shared_ptr<spdlog::logger>& logger);

  bool isOpen() const { return data_fd_ >= 0 && index_fd_ >= 0; }
  uint64_t fileIndex() const { return file_index_; }
  uint64_t dataPosition() const { return data_position_; }
  uint64_t indexPosition() const { return index_position_; }
  const std::string& dataPath() const { return data_path_; }  // of data file fileIndex()
  const std::string& indexPath() const { return index_path_; }
  std::string dataPathOf(uint64_t file_index) const;
  const std::string& directory() const { return directory_; }
  const std::string& basename() const { return basename_; }
  ChunkKind kind() const { return kind_; }
  // Lower-case hex BLAKE3 of the index bytes before the write position.
  std::string indexDigest() const;
  // For tests of the rollover: a smaller data-file limit than kMaxDataFileBytes.
  void setMaxDataFileBytes(uint64_t limit) { max_data_file_bytes_ = limit; }

 private:
  // Opens data file `file_index` and the index for writing (created when missing), closing what
  // was open; nothing is truncated.
  StoreResult<void> open(uint64_t file_index);
  // The path of data file `file_index`, its folders made.
  StoreResult<std::string> makeDataPath(uint64_t file_index) const;
  // Removes this kind's data files in `folder` numbered above `n` (all of them when `all`).
  static void removeDataFiles(ChunkKind kind, const std::string& folder,
                              const std::string& basename, uint64_t n, bool all,
                              const std::shared_ptr<spdlog::logger>& logger);

  ChunkKind kind_;
  std::string directory_;
  std::string basename_;
  bool fragmented_;
  std::shared_ptr<spdlog::logger> logger_;
  uint64_t file_index_ = 0;
  uint64_t data_position_ = 0;
  uint64_t index_position_ = 0;
  std::string data_path_;
  std::string index_path_;
  int data_fd_ = -1;
  int index_fd_ = -1;
  uint64_t max_data_file_bytes_ = kMaxDataFileBytes;
  blake3_hasher hasher_;
};

}  // namespace tolvane
