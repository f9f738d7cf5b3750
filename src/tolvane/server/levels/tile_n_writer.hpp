#pragma once
// The file side of stage 3: reopens the final chunk files (.tds) and index (.tdm) that stage 2
// left in the prep folder, hands out the level-0 tiles, reads stored chunks back (digest checked,
// verified as flatbuffers), appends every new zoom tile as a chunk plus an 88-byte record through
// the shared chunk appender (which keeps the running BLAKE3 digest of the index) and
// saves/restores the level-N checkpoint that lets an interrupted stage 3 resume after its last
// finished pile.
//
// Saving is two steps, as in stage 1: encodeTile (PNGs, chunk bytes, digest) depends on the tile
// alone and may run on any thread; appendTile writes the chunk and its record in the order given,
// so the files do not depend on the thread count.
//
// Invariant: the running digest covers exactly the index bytes before the write position; every
// checkpoint stores it as the collection's tdmHash. Created and used by one TilerN: reading
// (readChunk, getTDSDataFromFile) on one thread, appending and saving checkpoints on one thread,
// which may be another one while the reads name only chunks whose appending has finished
// (encodeTile on any thread); prepare, loadCheckpoint and close while nothing else runs. No locks.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/common/collection/chunk_appender.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"
#include "tolvane/server/level_0/chunk_files.hpp"

namespace tolvane {

namespace fb {
struct TdsChunk;
}

// Inclusive zoom span of one stage-3 pile.
struct ZoomRange {
  int64_t minTimeZoom = 0;
  int64_t maxTimeZoom = 0;
  int64_t minFreqZoom = 0;
  int64_t maxFreqZoom = 0;
  std::string to_string() const;  // "tz=[a, b] fz=[c, d]"
  bool operator==(const ZoomRange&) const = default;
};

// What a resumed stage 3 needs: the top tile of the last finished pile (key only), the pile's
// zoom plan and its size.
struct LevelNCheckpoint {
  std::shared_ptr<TolMetadatum> topTile;
  ZoomRange range;
  uint64_t pileSize = 0;
};

// Memory a decoded stage-3 tile holds per pixel: float mean and peak planes and the coverage byte.
// A pile of tiles must fit the stage's memory budget at this rate.
inline constexpr double kPileBytesPerPixel = 9.0;

// One zoom tile encoded into a builder that keeps its memory from tile to tile (a chunk is about
// as large as its three PNGs: megabytes at the usual tile size).
struct EncodedTileSlot {
  // The builder starts with room for `initial_bytes`, from `memory` when given (kept here).
  explicit EncodedTileSlot(size_t initial_bytes = 1024,
                           std::unique_ptr<flatbuffers::Allocator> memory = nullptr)
      : allocator(std::move(memory)), builder(initial_bytes, allocator.get()) {}

  int64_t ti = 0;
  int64_t fi = 0;
  int64_t tz = 0;
  int64_t fz = 0;
  std::unique_ptr<flatbuffers::Allocator> allocator;  // before the builder, which uses it
  flatbuffers::FlatBufferBuilder builder;
  crypto::Digest digest{};

  const uint8_t* data() const { return builder.GetBufferPointer(); }
  size_t size() const { return builder.GetSize(); }
};

// One zoom tile ready to be appended.
struct EncodedTileN {
  int64_t ti = 0;
  int64_t fi = 0;
  int64_t tz = 0;
  int64_t fz = 0;
  EncodedChunk chunk;
};

class TileNWriter {
 public:
  // Largest end position (exclusive) a chunk may reach in one data file.
  static constexpr uint64_t kMaxDataFileBytes = ChunkAppender::kMaxDataFileBytes;

  // Opens nothing.
  TileNWriter(const std::string& prep_dir, std::shared_ptr<TDCMetadata> metadata);
  ~TileNWriter();
  TileNWriter(const TileNWriter&) = delete;
  TileNWriter& operator=(const TileNWriter&) = delete;

  // Reads the index and returns the level-0 tiles (its leading level-0 records), and opens the
  // chunk files holding them for reading. Writing starts with loadCheckpoint. Throws
  // std::runtime_error when there is no level-0 tile or a file cannot be opened, when the
  // collection file's tdmHash is empty or is not the digest of a leading part of the index that
  // holds every level-0 record, and when a level-0 record reaches beyond its data file.
  std::shared_ptr<TolMetadatumSet> prepare();

  // The chunk of `entry`, digest checked and verified; valid until the next read. Throws
  // std::runtime_error on any failure.
  const fb::TdsChunk* getTDSDataFromFile(const std::shared_ptr<TolMetadatum>& entry);
  // The same into `buffer` (its memory reused): valid while `buffer` is unchanged.
  const fb::TdsChunk* readChunk(const TolMetadatum& entry, std::vector<uint8_t>& buffer);

  // Appends one tile (8-bit mean, peak and mask images of tile size) and returns its entry.
  // Throws std::runtime_error when a write fails (see ChunkAppender).
  std::shared_ptr<TolMetadatum> saveChunkToDisk(const cv::Mat& mean, const cv::Mat& peak,
                                                const cv::Mat& mask, int64_t ti, int64_t fi,
                                                int64_t tz, int64_t fz, float scale, float offset);
  // The encoding step alone (PNGs, chunk, digest): pure, any thread.
  static EncodedTileN encodeTile(const cv::Mat& mean, const cv::Mat& peak, const cv::Mat& mask,
                                 int64_t ti, int64_t fi, int64_t tz, int64_t fz, float scale,
                                 float offset);
  // The same into `slot` (its builder cleared and reused).
  static void encodeTile(const cv::Mat& mean, const cv::Mat& peak, const cv::Mat& mask, int64_t ti,
                         int64_t fi, int64_t tz, int64_t fz, float scale, float offset,
                         EncodedTileSlot& slot);
  // The appending step alone: the chunk, then its record; returns the entry.
  std::shared_ptr<TolMetadatum> appendTile(const EncodedTileN& tile);
  std::shared_ptr<TolMetadatum> appendTile(const EncodedTileSlot& tile);

  // Resumes from the level-N checkpoint when there is a usable one: moves the tiles it records
  // from `remaining` into `index` and returns it. Otherwise (none, another stage's, failing a
  // check, or an index digest that differs from the collection's tdmHash) logs why, rewinds
  // the files to the end of the level-0 data and returns null. Either way every byte after the
  // write positions is cut off, so no stale record survives.
  std::shared_ptr<LevelNCheckpoint> loadCheckpoint(
      const std::shared_ptr<TolMetadatumSet>& index,
      const std::shared_ptr<TolMetadatumSet>& remaining);

  // Closes every file, the written ones checked (std::runtime_error when a close fails).
  void close();

  // Stores the digest in the metadata, writes the encrypted collection file, then the checkpoint.
  void saveCheckpoint(const std::shared_ptr<TolMetadatum>& topTile, const ZoomRange& range,
                      uint64_t pileSize);

  // Where the next chunk goes (after loadCheckpoint).
  int64_t currentFileIndex() const { return static_cast<int64_t>(files_.fileIndex()); }
  int64_t currentFilePosition() const { return static_cast<int64_t>(files_.dataPosition()); }

  // Called after the collection file ("tdc") and after the checkpoint ("chk") of every save;
  // tests and the stage tool throw from it to stand for a kill at that point.
  void setSaveHook(std::function<void(const std::string&)> hook) { save_hook_ = std::move(hook); }
  // For tests: a smaller data-file limit, and the free memory the checkpoint check sees.
  void setMaxDataFileBytes(uint64_t limit) { files_.setMaxDataFileBytes(limit); }
  void setAvailableMemoryGbForTest(double gb) { available_memory_override_gb_ = gb; }

 private:
  // Rewinds to the end of the level-0 data: hashes exactly the level-0 records and cuts both
  // files there.
  void rewindToLevel0();
  // Goes on writing at a place (see ChunkAppender::continueAt); chunk files from `file_index` on
  // are read afresh afterwards.
  void continueAt(uint64_t file_index, uint64_t data_position, uint64_t index_position,
                  const blake3_hasher& index_prefix);
  std::shared_ptr<TolMetadatum> appendChunk(int64_t ti, int64_t fi, int64_t tz, int64_t fz,
                                            const uint8_t* data, size_t size,
                                            const crypto::Digest& digest);
  // The chunk file `n` opened for reading (kept open).
  std::FILE* reader(uint64_t n);
  void closeReaders(size_t from);

  std::shared_ptr<spdlog::logger> logger_;
  std::string prep_dir_;
  std::shared_ptr<TDCMetadata> metadata_;
  std::string basename_;
  int64_t height_ = 0;
  int64_t width_ = 0;
  uint64_t level0_data_end_ = 0;  // end of the level-0 chunks in file level0_file_
  uint64_t level0_file_ = 0;
  uint64_t level0_index_end_ = 0;  // bytes of the leading level-0 records
  ChunkAppender files_;
  // The last data file appended to, for the readers (the appender's own is the appending thread's).
  std::atomic<uint64_t> last_data_file_{0};
  std::vector<std::FILE*> readers_;  // by chunk file index; null where not open
  std::vector<uint8_t> read_buffer_;
  double available_memory_override_gb_ = -1.0;
  std::function<void(const std::string&)> save_hook_;
};

}  // namespace tolvane
