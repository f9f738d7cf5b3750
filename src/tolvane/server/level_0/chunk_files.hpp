#pragma once
// The fragmented files of one kind of tile chunk written by stage 1: numbered data files
// "{basename}-{N}.tds|.iqs" that chunks are appended to, and the index "{basename}.tdm|.iqm" that
// gets one 88-byte record per chunk, with a running BLAKE3 digest of every index byte written.
// A chunk that would end beyond the data-file limit starts the next data file. Shared by the
// power and the IQ tile writers; owned by one of them on the job thread. No locks.
//
// Below the class: EncodedChunk and encode_and_append_in_order, which let a writer encode the
// tiles of one flush on every core while the chunks still reach the files in the order a single
// thread would have written them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <blake3.h>
#include <flatbuffers/flatbuffers.h>
#include <spdlog/logger.h>
#include <opencv2/core/utility.hpp>

#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"
#include "tolvane/server/level_0/parallel_each.hpp"

namespace tolvane {

class ChunkFiles {
 public:
  enum class Kind { POWER, IQ };  // .tds with .tdm, or .iqs with .iqm

  // Largest end position (exclusive) a chunk may reach in one data file.
  static constexpr uint64_t kMaxDataFileBytes = 2147483647ULL;

  // Creates the directories and opens data file `first_file_index` and the index for appending.
  // `owner` names the writer in error messages. Throws std::runtime_error when a file cannot be
  // opened.
  ChunkFiles(Kind kind, const std::string& directory, const std::string& basename,
             uint64_t first_file_index, std::string owner, std::shared_ptr<spdlog::logger> logger);
  ~ChunkFiles();
  ChunkFiles(const ChunkFiles&) = delete;
  ChunkFiles& operator=(const ChunkFiles&) = delete;

  // Where a chunk went: data-file index and start byte.
  struct Place {
    uint64_t file = 0;
    uint64_t start = 0;
  };
  // Appends one chunk (rolling over to the next data file when needed) and flushes it.
  Place appendChunk(const uint8_t* data, size_t size);
  // Appends one index record, flushes it, feeds the running digest and checks that the index on
  // disk is exactly as long as what this writer wrote (a file changed behind its back, or one
  // that held stale records when it was opened, fails here).
  void appendRecord(const MetadatumRecord& record);

  // Repositions to a checkpoint (see Tile0Writer::loadCheckpoint). Throws before touching any file
  // when names, sizes or the index digest do not fit.
  void resume(const std::string& index_name, const std::string& data_name, uint64_t index_position,
              uint64_t data_position, uint64_t file_index, const std::string& index_digest);
  // Removes the index and every data file of the basename and reopens empty files at the first
  // data-file index.
  void discard();
  // Removes the fragmented index and data files of one kind without opening anything.
  static void removeFragments(Kind kind, const std::string& directory, const std::string& basename,
                              const std::shared_ptr<spdlog::logger>& logger);

  uint64_t dataPosition() const { return data_position_; }
  uint64_t indexPosition() const { return index_position_; }
  uint64_t fileIndex() const { return file_index_; }
  const std::string& dataPath() const { return data_path_; }
  const std::string& indexPath() const { return index_path_; }
  const std::string& directory() const { return directory_; }
  const std::string& basename() const { return basename_; }
  std::string indexDigest() const;
  void setMaxDataFileBytes(uint64_t limit) { max_data_file_bytes_ = limit; }

 private:
  std::string makeDataPath(uint64_t n) const;
  std::string makeIndexPath() const;
  void openForAppend();
  void close();
  // Removes the data files of this kind and basename in `fragmented_dir` numbered above `n` (all
  // of them when `all` is set).
  static void removeDataFiles(Kind kind, const std::string& fragmented_dir,
                              const std::string& basename, uint64_t n, bool all,
                              const std::shared_ptr<spdlog::logger>& logger);

  Kind kind_;
  std::string directory_;
  std::string basename_;
  std::string owner_;
  std::shared_ptr<spdlog::logger> logger_;
  uint64_t first_file_index_;
  uint64_t file_index_;
  std::string data_path_;
  std::string index_path_;
  std::FILE* data_ = nullptr;
  std::FILE* index_ = nullptr;
  uint64_t data_position_ = 0;
  uint64_t index_position_ = 0;
  uint64_t max_data_file_bytes_ = kMaxDataFileBytes;
  blake3_hasher hasher_;
};

// --- Encoding on all cores, appending in order ---

// A finished chunk waiting to be appended: its flatbuffer bytes and their BLAKE3 digest, which
// the index record carries.
struct EncodedChunk {
  flatbuffers::DetachedBuffer bytes;
  crypto::Digest digest{};

  const uint8_t* data() const { return bytes.data(); }
  size_t size() const { return bytes.size(); }
};

// Encodes items 0..count-1 with `encode(i)` (which must touch no shared mutable state) on
// OpenCV's worker threads, and hands each result to `append` on the calling thread, strictly in
// index order, so the files come out byte for byte as a single-threaded run writes them.
// Items go in windows of twice the thread count, which bounds the encoded chunks held at once.
// An exception from encoding item i is rethrown when item i's turn comes, after items 0..i-1 were
// appended, as encoding and appending one by one would have done; later items are not appended.
template <class Encoded, class Encode, class Append>
void encode_and_append_in_order(size_t count, const Encode& encode, const Append& append) {
  const size_t threads = static_cast<size_t>(std::max(1, cv::getNumThreads()));
  const size_t window = count < 2 || threads == 1 ? 1 : 2 * threads;
  std::vector<Encoded> encoded;
  for (size_t first = 0; first < count; first += window) {
    const size_t n = std::min(window, count - first);
    encoded.clear();
    encoded.resize(n);
    const auto failed = run_each_in_parallel(n, [&](size_t i) { encoded[i] = encode(first + i); });
    for (size_t i = 0; i < n; ++i) {
      if (failed[i]) std::rethrow_exception(failed[i]);
      append(encoded[i]);
    }
  }
}

}  // namespace tolvane
