#pragma once
// Writes completed level-0 power tiles: each tile becomes an 8-bit image (linear or quantile
// mapping of its dB values over its fully covered pixels), encoded as PNG into a TdsChunk that is
// appended to the fragmented "{basename}-{N}.tds" data file, followed by its 88-byte record in the
// fragmented "{basename}.tdm" index. A chunk that would end beyond byte 2^31 - 1 starts the next
// data file. The writer keeps a running BLAKE3 digest of every index byte it wrote, which the
// level-0 checkpoint stores, and can be repositioned from such a checkpoint.
//
// One writer belongs to one stage-1 run on the job thread; no locks. Not copyable.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "tolvane/server/level_0/chunk_files.hpp"

namespace tolvane {

class Tile0;

// How a float power tile maps to 8 bits: pixel = round(value * scale + offset), clamped to 0..255.
struct PowerEncoding {
  float scale = 1.0f;
  float offset = 0.0f;
  double low = 0.0;    // power bounds the mapping used (dB)
  double high = 0.0;
  bool valid = false;  // false when the tile has no fully covered pixel (low = high = 0)
};

class Tile0Writer {
 public:
  // Largest end position (exclusive) a chunk may reach in one data file.
  static constexpr uint64_t kMaxDataFileBytes = ChunkFiles::kMaxDataFileBytes;

  // Creates `directory` and its fragmented subdirectory when missing and opens the data file of
  // index `first_file_index` and the index file for appending. Throws std::runtime_error when a
  // file cannot be opened, std::filesystem::filesystem_error when a directory cannot be made.
  Tile0Writer(const std::string& directory, uint64_t first_file_index,
              const std::string& basename, double lowFraction, double highFraction);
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

  // Repositions the writer to a level-0 checkpoint's state: checks the file names (last path
  // component) and the digest of the first `tdm_position` index bytes against `tdm_hash`, then
  // truncates the index and data files to the recorded positions and removes fragmented data files
  // numbered above `tds_file_index`, so writing goes on exactly where the checkpoint stood.
  // Called at most once, right after construction. Throws std::runtime_error on any mismatch,
  // before anything is changed on disk.
  void loadCheckpoint(const std::string& tdm_name, const std::string& tds_name,
                      uint64_t tdm_position, uint64_t tds_position, uint64_t tds_file_index,
                      const std::string& tdm_hash);
  // Starts afresh: removes the fragmented index and every fragmented data file of the basename and
  // reopens empty files at the first data-file index. For a job without a level-0 checkpoint.
  void discardFragments();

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

  // For tests of the rollover: a smaller data-file limit than kMaxDataFileBytes.
  void setMaxDataFileBytes(uint64_t limit) { files_.setMaxDataFileBytes(limit); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  double low_fraction_;
  double high_fraction_;
  ChunkFiles files_;
  cv::Mat image_;
  std::vector<uint8_t> encoded_power_;
  std::vector<uint8_t> encoded_mask_;
  flatbuffers::FlatBufferBuilder fbb_{1024};
};

}  // namespace tolvane
