#pragma once
// Writes completed level-0 power tiles: each tile becomes an 8-bit image (linear or quantile
// mapping of its dB values over its fully covered pixels), encoded as PNG into a TdsChunk that is
// appended to the fragmented "{basename}-{N}.tds" data file, followed by its 88-byte record in the
// fragmented "{basename}.tdm" index. A chunk that would end beyond byte 2^31 - 1 starts the next
// data file. The writer keeps a running BLAKE3 digest of every index byte it wrote, which the
// level-0 checkpoint stores, and can be repositioned from such a checkpoint.
//
// Saving is two steps: encodeTile (8-bit mapping, PNGs, chunk bytes and digest) depends on the
// tile alone, so saveTiles runs it for all tiles of a flush on every core, each into an encoder
// slot the writer keeps for the run (images, PNGs and the chunk's builder are reused, so encoding
// touches no fresh memory); appendTile writes the chunk and its record, in the order given, so
// the files do not depend on the thread count.
//
// One writer belongs to one stage-1 run on the job thread; saveTiles appends from its worker
// threads one at a time, in order, while it runs. encodeTile may be called from any thread (it
// reads only the fixed quantile fractions) with a slot of its own. No locks. Not copyable.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/server/level_0/chunk_files.hpp"
#include "tolvane/server/level_0/tile_rows.hpp"

namespace tolvane {

class Tile0;

// A power tile as the encoder reads it: the float power (CV_32F, dB) and the coverage (CV_8U),
// both tile size, of which only the rows `rows` marks live hold values; the others are zeros
// that are never read. Without `rows` every row holds values.
struct PowerTileImages {
  const cv::Mat& power;
  const cv::Mat& mask;
  const TileRows* rows = nullptr;

  bool allRowsLive() const { return rows == nullptr || rows->allLive(); }
  // f(first, end) for each run of rows that hold values (`live`) or that are zeros (not `live`).
  template <class F>
  void forEachRun(bool live, const F& f) const {
    for_each_row_run(rows, power.rows, live, f);
  }
};

// How a float power tile maps to 8 bits: pixel = round(value * scale + offset), clamped to 0..255.
struct PowerEncoding {
  float scale = 1.0f;
  float offset = 0.0f;
  double low = 0.0;  // power bounds the mapping used (dB)
  double high = 0.0;
  bool valid = false;  // false when the tile has no fully covered pixel (low = high = 0)
};

// One power tile ready to be appended; its chunk lies in the encoder slot that made it.
struct EncodedTile0 {
  int64_t ti = 0;
  int64_t fi = 0;
  int64_t tz = 0;
  int64_t fz = 0;
  PowerEncoding encoding;
  ChunkView chunk;
};

// The working memory of one tile's encoding, kept from tile to tile: the 8-bit image, the
// validity and stored coverage images, both PNGs, the chunk's builder, and the encoded tile
// (whose chunk lies in the builder).
struct Tile0EncoderSlot {
  cv::Mat image;
  cv::Mat valid;
  cv::Mat mask;
  std::vector<uint8_t> power_png;
  std::vector<uint8_t> mask_png;
  flatbuffers::FlatBufferBuilder fbb{1024};
  EncodedTile0 tile;
};

class Tile0Writer {
 public:
  // Largest end position (exclusive) a chunk may reach in one data file.
  static constexpr uint64_t kMaxDataFileBytes = ChunkAppender::kMaxDataFileBytes;

  // Creates `directory` and its fragmented subdirectory when missing and opens data file 0 and the
  // index file as they are (see ChunkAppender::openAsFound). Throws std::runtime_error when a
  // directory cannot be made or a file cannot be opened.
  Tile0Writer(const std::string& directory, const std::string& basename, double lowFraction,
              double highFraction);
  ~Tile0Writer();
  Tile0Writer(const Tile0Writer&) = delete;
  Tile0Writer& operator=(const Tile0Writer&) = delete;

  // Writes one tile. `low` and `high` receive the power bounds of its 8-bit mapping (0 and 0 for a
  // tile without a fully covered pixel). Returns whether the tile had such a pixel, i.e. whether
  // the bounds belong in the collection's power range. The chunk is written either way.
  bool saveTile(const std::shared_ptr<Tile0>& tile, double& low, double& high);
  // Same from the tile's key and images (power CV_32F, mask CV_8U, tile size).
  bool saveTile(int64_t ti, int64_t fi, int64_t tz, int64_t fz, const cv::Mat& power,
                const cv::Mat& mask, double& low, double& high);
  // Writes the tiles in the given order, encoding them on all cores while the earlier ones are
  // written (see encode_in_slots_and_append_in_order). Returns each tile's mapping, in the same
  // order; `valid` says whether its bounds belong in the collection's power range. On a failure,
  // the tiles before the failing one are written.
  std::vector<PowerEncoding> saveTiles(const std::vector<std::shared_ptr<Tile0>>& tiles);

  // The encoding step alone, into `slot` (slot.tile, whose chunk stays valid until the slot's
  // next encoding): pure apart from warnings in the log; any thread, one slot per thread.
  void encodeTile(int64_t ti, int64_t fi, int64_t tz, int64_t fz, const PowerTileImages& images,
                  Tile0EncoderSlot& slot) const;
  // The appending step alone: the chunk, then its record. One thread at a time.
  void appendTile(const EncodedTile0& tile);

  // Repositions the writer to a level-0 checkpoint's state: checks the file names (last path
  // component) and the digest of the first `tdm_position` index bytes against `tdm_hash`, then
  // truncates the index and data files to the recorded positions and removes fragmented data files
  // numbered above `tds_file_index`, so writing goes on exactly where the checkpoint stood.
  // Called at most once, right after construction. Throws std::runtime_error on any mismatch,
  // before anything is changed on disk.
  void loadCheckpoint(const std::string& tdm_name, const std::string& tds_name,
                      uint64_t tdm_position, uint64_t tds_position, uint64_t tds_file_index,
                      const std::string& tdm_hash);
  // Starts afresh: an empty fragmented index and data file 0, and no other fragmented data file of
  // the basename. For a job without a level-0 checkpoint.
  void discardFragments();
  // Closes the files, checked (std::runtime_error when a close fails). Nothing is written after.
  void close() { or_throw(files_.close(), logger_); }

  uint64_t getTDSPosition() const { return files_.dataPosition(); }
  uint64_t getTDMPosition() const { return files_.indexPosition(); }
  uint64_t getFileIndex() const { return files_.fileIndex(); }
  const std::string& getTDSPath() const { return files_.dataPath(); }
  const std::string& getTDMPath() const { return files_.indexPath(); }
  const std::string& getDirectory() const { return files_.directory(); }
  const std::string& getBasename() const { return files_.basename(); }
  // Lower-case hex BLAKE3 of all index bytes written so far; the running digest is undisturbed.
  std::string getTDMHash() const { return files_.indexDigest(); }

  // The 8-bit conversion: fills `image` (CV_8U, tile size) and returns the mapping.
  static PowerEncoding tileToImage(const cv::Mat& power, const cv::Mat& mask, double lowFraction,
                                   double highFraction, cv::Mat& image,
                                   const std::shared_ptr<spdlog::logger>& logger);
  // Same for a tile whose stale rows count as zeros, with `valid` as working memory (CV_8U, tile
  // size, reallocated only when it is not).
  static PowerEncoding tileToImage(const PowerTileImages& tile, double lowFraction,
                                   double highFraction, cv::Mat& image, cv::Mat& valid,
                                   const std::shared_ptr<spdlog::logger>& logger);

  // For tests of the rollover: a smaller data-file limit than kMaxDataFileBytes.
  void setMaxDataFileBytes(uint64_t limit) { files_.setMaxDataFileBytes(limit); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  double low_fraction_;
  double high_fraction_;
  ChunkAppender files_;
  std::deque<Tile0EncoderSlot> slots_;  // saveTiles's, kept for the run
};

}  // namespace tolvane
