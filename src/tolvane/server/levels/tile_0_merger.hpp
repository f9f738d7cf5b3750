#pragma once
// Stage 2: merges the fragmented level-0 files that stage 1 wrote (several records of the same
// tile, each with the part of its area filled at that time) into the final, unfragmented chunk
// and index files beside the `fragmented` folder. Fragments of one tile become one chunk by a
// coverage-weighted mean; tiles with one record and IQ chunks are copied byte for byte. Every
// chunk read is checked against its record's digest and verified as a flatbuffer. Progress is
// kept in the collection's checkpoint (stage 1 = merge) and collection file; a stopped or killed
// run repeats both passes from the start. Tiles are merged and encoded on all cores and appended
// in index order, so the files do not depend on the thread count.
//
// One object per stage run on the job thread. Another thread may only call request_stop().
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/chunk_appender.hpp"
#include "tolvane/common/collection/stage_progress.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"

namespace tolvane {

namespace fb {
struct TdsChunk;
}

class Tile0Merger : public StoppableStage {
 public:
  // Largest end position (exclusive) a chunk may reach in one output data file.
  static constexpr uint64_t kMaxDataFileBytes = ChunkAppender::kMaxDataFileBytes;

  // Opens no file. Logs (and does not throw) when the input folder is missing or no folder;
  // process() then fails with a clear error.
  Tile0Merger(const std::string& input_dir, const std::string& output_dir,
              std::shared_ptr<TDCMetadata> metadata);
  ~Tile0Merger();
  Tile0Merger(const Tile0Merger&) = delete;
  Tile0Merger& operator=(const Tile0Merger&) = delete;

  // Runs the stage: returns when done or stopped; throws std::runtime_error on failure. On return
  // without a stop the output files, the collection file (with the output digests) and a
  // "complete" checkpoint are on disk.
  void process(StageProgress* progress);

  // Called after the collection file ("tdc") and after the checkpoint ("chk") of every save;
  // tests throw from it to stand for a kill at that point.
  void setSaveHook(std::function<void(const std::string&)> hook) { save_hook_ = std::move(hook); }
  // For tests of the rollover: a smaller data-file limit than kMaxDataFileBytes.
  void setMaxDataFileBytes(uint64_t limit) {
    tds_out_.setMaxDataFileBytes(limit);
    iqs_out_.setMaxDataFileBytes(limit);
  }

 private:
  bool loadCheckpoint();
  void saveCheckpoint(bool complete);
  void mergeTDS(StageProgress* progress);
  void mergeIQ(StageProgress* progress);

  // Reads a record's chunk from its open input file (data file `n`) into read_buffer_ and checks
  // it (read_indexed_chunk). Returns false, after logging why, when it is not there as recorded.
  bool readChunk(std::FILE* file, uint64_t n, bool power, uint64_t start, uint64_t size,
                 const crypto::Digest& digest);
  // Reads a power record's chunk into read_buffer_ and checks its digest, flatbuffer and key;
  // throws std::runtime_error with the message of a fragment (or of a copied tile) otherwise.
  void getTDSData(const TolMetadatum& record, bool fragment);
  void outputIQFromInput(const IQMetadatum& record);
  // Merges the fragments of one tile (records[from ...], chunks as read and checked) by the
  // coverage-weighted mean into one chunk `out` with its digest. Touches no member: runs of
  // different tiles merge on different threads.
  void mergeRun(const std::vector<std::vector<uint8_t>>& chunks,
                const std::vector<std::shared_ptr<TolMetadatum>>& records, size_t from,
                std::vector<uint8_t>& out, crypto::Digest& digest) const;
  // Decodes the chunk's mean image and mask into `power` (dB) and `mask`.
  void decodeFragment(const fb::TdsChunk* chunk, const TolMetadatum& record, cv::Mat& power,
                      cv::Mat& mask) const;
  void closeInputs();
  std::FILE* inputFile(uint64_t n, bool power);

  std::string input_dir_;
  std::string output_dir_;
  std::shared_ptr<TDCMetadata> metadata_;
  std::string basename_;
  bool enable_iq_ = false;
  bool input_ok_ = false;
  std::string expected_tdm_hash_;
  std::string expected_iqm_hash_;
  std::shared_ptr<spdlog::logger> logger_;
  std::map<uint64_t, std::FILE*> inputs_;
  // The merged output of each pass, beside the fragmented folder.
  ChunkAppender tds_out_;
  ChunkAppender iqs_out_;
  std::vector<uint8_t> read_buffer_;
  int tile_height_ = 0;
  int tile_width_ = 0;
  std::function<void(const std::string&)> save_hook_;
};

}  // namespace tolvane
