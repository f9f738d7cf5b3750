#pragma once
// Stage 1's use of the shared chunk appender (collection room): the fragmented files of one kind
// of tile chunk, repositioned from a level-0 checkpoint, and EncodedChunk with
// encode_and_append_in_order, which let a writer encode the tiles of one flush on every core while
// the chunks still reach the files in the order a single thread would have written them. Stage 1's
// writers use the variant with encoder slots, ChunkView and encode_in_slots_and_append_in_order,
// whose buffers are kept for the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/logger.h>
#include <opencv2/core/utility.hpp>

#include "tolvane/common/collection/chunk_appender.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/server/level_0/parallel_each.hpp"

namespace tolvane {

// Repositions `files` (an appender on the fragmented folder) to a level-0 checkpoint's state:
// checks the file names (last path component only), the lengths and the digest of the first
// `index_position` index bytes against `index_digest`, then cuts the index and the data file at
// the recorded positions and removes the data files numbered above `file_index`. Throws
// std::runtime_error on any mismatch, before anything is changed on disk, and when the files cannot
// be read or cut (the cause of an appender's failure logged to `logger` first).
void resume_chunk_files(ChunkAppender& files, const std::string& index_name,
                        const std::string& data_name, uint64_t index_position,
                        uint64_t data_position, uint64_t file_index,
                        const std::string& index_digest,
                        const std::shared_ptr<spdlog::logger>& logger);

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

// A finished chunk in an encoder slot's buffer, valid until the slot encodes its next chunk: its
// bytes and their BLAKE3 digest.
struct ChunkView {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  crypto::Digest digest{};

  const uint8_t* data() const { return bytes; }
  size_t size() const { return length; }
};

// As encode_and_append_in_order, with the encoded chunks in `slots` (grown here to the window, and
// kept by the caller from flush to flush, so that encoding a tile touches no fresh memory):
// `encode(i, slot)` writes item i into a slot and must touch no shared mutable state but that
// slot; `append(slot)` takes item i once items 0..i-1 are appended. Appends run on whichever
// thread finished the item that completes the order, one at a time (under a lock), while the
// other threads go on encoding, so writing overlaps encoding. Items go in windows of twice the
// thread count. An exception from encoding item i is rethrown after items 0..i-1 were appended,
// and one from appending item i after items 0..i-1; nothing after either is appended.
template <class Slot, class Encode, class Append>
void encode_in_slots_and_append_in_order(std::deque<Slot>& slots, size_t count,
                                         const Encode& encode, const Append& append) {
  const size_t threads = static_cast<size_t>(std::max(1, cv::getNumThreads()));
  const size_t window = count < 2 || threads == 1 ? 1 : 2 * threads;
  while (slots.size() < std::min(window, count)) slots.emplace_back();
  std::mutex order;
  std::vector<char> encoded;
  for (size_t first = 0; first < count; first += window) {
    const size_t n = std::min(window, count - first);
    encoded.assign(n, 0);
    size_t next = 0;  // the window's next item to append
    std::exception_ptr append_failed;
    const auto encode_failed = run_each_in_parallel(n, [&](size_t i) {
      encode(first + i, slots[i]);
      std::lock_guard lock(order);
      encoded[i] = 1;
      for (; next < n && encoded[next] != 0 && !append_failed; ++next) {
        try {
          append(slots[next]);
        } catch (...) {
          append_failed = std::current_exception();
        }
      }
    });
    // Appending stopped at the first item that failed, to encode or to append.
    if (append_failed) std::rethrow_exception(append_failed);
    if (next < n) std::rethrow_exception(encode_failed[next]);
  }
}

}  // namespace tolvane
