#pragma once
// The level-0 checkpoint: where stage 1 stands (group, pass, tile row, pending batch, reader and
// writer positions, index digests), stored as the Level0CheckpointTable of the collection's
// encrypted checkpoint file together with a freshly written encrypted collection file, and read
// back to reposition the reader and both tile writers. Job thread only; no locks.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/server/level_0/guppi_read_ahead.hpp"
#include "tolvane/server/level_0/raw_file_identity.hpp"

namespace tolvane {

class GuppiReader;
class Tile0Writer;
class IQTileWriter;

// What stage 1 resumes from: the in-memory form of the Level0CheckpointTable. Built with
// designated initialisers; what a save does not name stays 0.
struct Level0CheckpointInfo {
  bool groupComplete = false;
  uint64_t groupIndex = 0;
  int64_t firstActiveFreqInd = 0;
  uint64_t tilesPerPass = 0;
  bool passComplete = false;
  int64_t timeIndex = 0;        // tile row the power plane fills next
  double progress = 0.0;        // hertz x seconds
  int64_t sampleIndex = 0;      // sample index within the reader's current block
  int64_t batchFileIndex = 0;   // file (within the group) of the block where the batch starts
  int64_t batchBlockIndex = 0;  // that block's index within its file, from 0
  int64_t batchSampleShift = 0;
  double activeLowHz = 0.0;
  uint64_t activeChannelCount = 0;
  cv::Mat powerRows{};            // CV_32F, empty without a pending batch
  std::vector<cv::Mat> iqRows{};  // CV_32FC2, one per polarisation
  uint64_t readerFileIndex = 0;   // set by the load
  uint64_t readerBlockIndex = 0;  // set by the load
};

// Builds the checkpoint (with `reader`, where the reader stands after the blocks taken so far, and
// `rawFiles`, the identities of the job's raw files by group as the run found them, recorded in
// the order of its file list; none recorded when empty), checks the writer's .tdm file against its
// running digest, stores the digests in the metadata, writes the encrypted collection file and then
// the checkpoint. The scratch buffers belong to the caller and are reused from save to save. Throws
// std::runtime_error ("Meta file {} has hash {} but expected {}", "Failed to save tdc_metadata
// during checkpoint", or a failure of writeCheckpoint).
void saveLevel0Checkpoint(const std::shared_ptr<TDCMetadata>& metadata,
                          const GuppiReaderPlace& reader,
                          const std::vector<std::vector<RawFileIdentity>>& rawFiles,
                          const std::shared_ptr<Tile0Writer>& tileWriter,
                          const std::shared_ptr<IQTileWriter>& iqWriter,
                          std::vector<uint8_t>& powerScratch,
                          std::vector<std::vector<uint8_t>>& iqScratch, uint64_t batchRows,
                          const Level0CheckpointInfo& info,
                          const std::shared_ptr<spdlog::logger>& logger);

// Reads the level-0 checkpoint. Null when there is none to resume from; when no checkpoint was
// made yet (no file, or one written before stage 1) the stale fragmented .tdm/.tds/.iqm/.iqs
// files are removed first and both writers start afresh. Otherwise `reader` is replaced by a
// reader on the checkpoint's group at the saved block, both writers are repositioned (their
// files truncated to the recorded positions), the metadata's digests are taken from the
// checkpoint and its power bounds from the collection file saved with it. `identities` are the
// identities the run found for the files of `groups` (same shape): the new reader is pinned to
// them. Every file the resumed stage still reads must hold the bytes of the file the checkpoint
// recorded (checkpoints of earlier builds record none), wherever it lies now: a file with the
// recorded identity is taken as it is, one of the recorded size but another identity is read and
// its MD5 compared with the metadata's entry; else RawFileChanged. The reader's file is compared by
// its name in the group, not by its path. Throws std::runtime_error (RawFileRefused for the raw
// files), touching nothing, when the checkpoint file is there but cannot be read, decrypted or
// verified, and when it does not fit the files or is invalid. `stopRequested` (may be empty) is
// asked before each raw file that must be read: when it holds, Level0LoadStopped is thrown,
// touching nothing.
std::shared_ptr<Level0CheckpointInfo> loadLevel0Checkpoint(
    std::shared_ptr<TDCMetadata>& metadata, const std::vector<std::vector<std::string>>& groups,
    const std::vector<std::vector<RawFileIdentity>>& identities,
    std::shared_ptr<GuppiReader>& reader, std::shared_ptr<Tile0Writer>& tileWriter,
    std::shared_ptr<IQTileWriter>& iqWriter, const std::shared_ptr<spdlog::logger>& logger,
    const std::function<bool()>& stopRequested = {});

// A stop requested while loadLevel0Checkpoint read raw files: nothing was touched.
class Level0LoadStopped : public std::runtime_error {
 public:
  Level0LoadStopped() : std::runtime_error("Stop requested while the raw files were compared") {}
};

}  // namespace tolvane
