#pragma once
// Writes completed IQ tiles: each tile becomes a 4-channel 8-bit image (log-magnitude of both
// polarisations scaled into 0..255, phase of both at 255 / 2 pi per radian), encoded as PNG with
// its coverage mask into an IqsChunk that is appended to the fragmented "{basename}-{N}.iqs" data
// file, followed by its 88-byte record in the fragmented "{basename}.iqm" index. Rollover, the
// running index digest and the checkpoint repositioning work as in Tile0Writer, and so do the
// split of saving into an encoding step run on all cores (in encoder slots kept for the run) and
// an appending step kept in order, and the stale rows of a recycled tile (zeros, never read).
//
// One writer belongs to one stage-1 run on the job thread; saveTiles appends from its worker
// threads one at a time, in order, while it runs. encodeTile may be called from any thread with a
// slot of its own. No locks. Not copyable.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <array>
#include <deque>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/common/prec_time.hpp"
#include "tolvane/server/level_0/chunk_files.hpp"
#include "tolvane/server/level_0/tile_rows.hpp"

namespace tolvane {

class IQTile;

// How log-magnitudes map to 8 bits: pixel = round(ln(|z| + 1e-10) * scale + offset).
struct IQEncoding {
  float scale = 1.0f;
  float offset = 0.0f;
};

// The key and grid origin of one IQ tile as stored.
struct IQTileKey {
  int64_t ti = 0;
  int64_t fi = 0;
  int64_t fes = 0;
  int64_t ci = 0;
  PrecTime origin;          // time origin of the channel's grid
  double channelLow = 0.0;  // frequency origin (the channel's lower edge), Hz
};

// One IQ tile ready to be appended; its chunk lies in the encoder slot that made it.
struct EncodedIQTile {
  IQTileKey key;
  ChunkView chunk;
};

// An IQ tile as the encoder reads it: one CV_32FC2 plane per polarisation and the CV_8U coverage,
// of which only the rows `rows` marks live hold values; the others are zeros that are never read.
// Without `rows` every row holds values.
struct IQTileImages {
  const std::vector<cv::Mat>& planes;
  const cv::Mat& mask;
  const TileRows* rows = nullptr;

  template <class F>
  void forEachRun(bool live, const F& f) const {
    for_each_row_run(rows, mask.rows, live, f);
  }
};

// The working memory of one IQ tile's encoding, kept from tile to tile: the 8-bit image, the
// validity and stored coverage, the planes of the conversion, both PNGs, the chunk's builder and
// the encoded tile (whose chunk lies in the builder).
struct IQEncoderSlot {
  cv::Mat image;
  cv::Mat valid;
  cv::Mat mask;
  std::array<cv::Mat, 2> parts;  // real and imaginary parts of one polarisation
  cv::Mat magnitude;
  cv::Mat shifted;  // magnitude + the floor
  std::array<cv::Mat, 2> log_magnitude;
  std::array<cv::Mat, 2> phase;
  std::array<cv::Mat, 4> channels;
  std::vector<uint8_t> iq_png;
  std::vector<uint8_t> mask_png;
  flatbuffers::FlatBufferBuilder fbb{1024};
  EncodedIQTile tile;
};

class IQTileWriter {
 public:
  static constexpr uint64_t kMaxDataFileBytes = ChunkAppender::kMaxDataFileBytes;
  // 255 / 2 pi: phase radians to 8-bit codes.
  static constexpr double kPhaseToCode = 40.58451048843331;

  // As Tile0Writer's constructor, for the fragmented .iqs/.iqm files.
  IQTileWriter(const std::string& directory, const std::string& basename);
  ~IQTileWriter();
  IQTileWriter(const IQTileWriter&) = delete;
  IQTileWriter& operator=(const IQTileWriter&) = delete;

  void saveTile(const std::shared_ptr<IQTile>& tile);
  // Same from the key, the per-polarisation planes (CV_32FC2) and the coverage (CV_8U).
  void saveTile(const IQTileKey& key, const std::vector<cv::Mat>& planes, const cv::Mat& mask);
  // Writes the tiles in the given order, encoding them on all cores while the earlier ones are
  // written (see encode_in_slots_and_append_in_order). On a failure, the tiles before the
  // failing one are written.
  void saveTiles(const std::vector<std::shared_ptr<IQTile>>& tiles);

  // The encoding step alone, into `slot` (slot.tile): pure apart from warnings in the log; any
  // thread, one slot per thread. Throws as tileToImage does.
  void encodeTile(const IQTileKey& key, const IQTileImages& images, IQEncoderSlot& slot) const;
  // The appending step alone: the chunk, then its record. One thread at a time.
  void appendTile(const EncodedIQTile& tile);

  // As Tile0Writer::loadCheckpoint, for the IQ files.
  void loadCheckpoint(const std::string& iqm_name, const std::string& iqs_name,
                      uint64_t iqm_position, uint64_t iqs_position, uint64_t iqs_file_index,
                      const std::string& iqm_hash);
  // As Tile0Writer::discardFragments, for the IQ files.
  void discardFragments();
  // As Tile0Writer::close.
  void close() { or_throw(files_.close(), logger_); }

  uint64_t getIQSPosition() const { return files_.dataPosition(); }
  uint64_t getIQMPosition() const { return files_.indexPosition(); }
  uint64_t getFileIndex() const { return files_.fileIndex(); }
  const std::string& getIQSPath() const { return files_.dataPath(); }
  const std::string& getIQMPath() const { return files_.indexPath(); }
  // Lower-case hex BLAKE3 of all index bytes written so far; the running digest is undisturbed.
  std::string getIQMHash() const { return files_.indexDigest(); }

  // The 8-bit conversion: fills `image` (CV_8UC4, tile size). Throws for a wrong plane count or
  // type.
  static IQEncoding tileToImage(const std::vector<cv::Mat>& planes, const cv::Mat& mask,
                                cv::Mat& image, const std::shared_ptr<spdlog::logger>& logger);
  // Same for a tile whose stale rows count as zeros, into slot.image with the slot's working
  // planes.
  static IQEncoding tileToImage(const IQTileImages& tile, IQEncoderSlot& slot,
                                const std::shared_ptr<spdlog::logger>& logger);

  void setMaxDataFileBytes(uint64_t limit) { files_.setMaxDataFileBytes(limit); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  ChunkAppender files_;
  std::deque<IQEncoderSlot> slots_;  // saveTiles's, kept for the run
};

}  // namespace tolvane
