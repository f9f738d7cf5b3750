#pragma once
// Stage 2: merges the fragmented level-0 files that stage 1 wrote (several records of the same
// tile, each with the part of its area filled at that time) into the final, unfragmented chunk
// and index files beside the `fragmented` folder. Fragments of one tile become one chunk by a
// coverage-weighted mean; tiles with one record and IQ chunks are copied byte for byte. Every
// chunk read is checked against its record's digest and verified as a flatbuffer. Progress is
// kept in the collection's checkpoint (stage 1 = merge) and collection file; a stopped or killed
// run repeats both passes from the start.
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
  const fb::TdsChunk* getTDSData(const TolMetadatum& record);
  void outputTolFromInput(const TolMetadatum& record);
  void outputIQFromInput(const IQMetadatum& record);
  void loadFirstFragment(const TolMetadatum& record);
  void addFragment(const TolMetadatum& record);
  void saveMergedTile(const TolMetadatum& record);
  // Decodes the chunk's mean image and mask into `power` (dB) and `mask`.
  void decodeFragment(const fb::TdsChunk* chunk, const TolMetadatum& record, cv::Mat& power,
                      cv::Mat& mask);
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
  // Working planes of one merged tile: power in dB, coverage, and the next fragment's.
  cv::Mat merged_power_, merged_mask_, fragment_power_, fragment_mask_;
  cv::Mat w1_, w2_, weight_sum_, image_;
  std::vector<uint8_t> encoded_power_, encoded_mask_;
  flatbuffers::FlatBufferBuilder fbb_{1024};
  std::function<void(const std::string&)> save_hook_;
};

}  // namespace tolvane
