#pragma once
// The stage runner's part after stage 1: stage 2 (merging the fragments) and stage 3 (the zoom
// pyramid). Finalize is the job library's (tolvane/server/job/finalize.hpp). Used by the runner's
// one thread.
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"

namespace tolvane::stages {

// Each save hits the named points "stage2.tdc_saved" and "stage3.tdc_saved" (the collection file
// of a checkpoint is written, the checkpoint not yet), "stage2.checkpoint_saved" and
// "stage3.checkpoint_saved" (stage_save_hook, as in the Engine).
// Told the running stage object (null once it has ended), so that a stop can reach it.
using StageHook = std::function<void(StoppableStage* stage)>;

// Stage 2 on the prep folder. `maxDataFileBytes` (0: the format's limit) lowers the size at which
// a data file is full, for tests. Returns false when a stop ended it.
bool run_stage_2(const std::string& prepDir, const std::shared_ptr<TDCMetadata>& metadata,
                 uint64_t maxDataFileBytes, const StageHook& onStage);

// Stage 3 on the prep folder with the given memory limit (<= 0: from the settings) and data-file
// limit (as for stage 2). Returns false when a stop ended it.
bool run_stage_3(const std::string& prepDir, const std::shared_ptr<TDCMetadata>& metadata,
                 float memoryLimitGb, uint64_t maxDataFileBytes, const StageHook& onStage);

}  // namespace tolvane::stages
