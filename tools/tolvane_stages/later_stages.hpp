#pragma once
// The stage runner's part after stage 1: stage 2 (merging the fragments), stage 3 (the zoom
// pyramid) and, in place of the Engine's Finalize, its file steps without the cloud record: the
// level and IQ indexes checked chunk by chunk and rewritten into the public folder, the data
// files moved there, the collection file written there in clear, the UUID file moved and the
// stage-1 fragments removed, with the finalize state kept in the checkpoint. Used by the runner's
// one thread.
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"

namespace tolvane::stages {

// Named points the runner's hooks can act on: "stage2.tdc_saved" and "stage3.tdc_saved" (the
// collection file of a checkpoint is written, the checkpoint not yet), "stage2.checkpoint_saved",
// "stage3.checkpoint_saved" and "finalize.checkpoint_saved" (after each finalize state), and
// "finalize.data_file_moved" (after each data file moved into the public folder).
using PointHook = std::function<void(const std::string& point)>;
// Told the running stage object (null once it has ended), so that a stop can reach it.
using StageHook = std::function<void(StoppableStage* stage)>;

// Stage 2 on the prep folder. `maxDataFileBytes` (0: the format's limit) lowers the size at which
// a data file is full, for tests. Returns false when a stop ended it.
bool run_stage_2(const std::string& prepDir, const std::shared_ptr<TDCMetadata>& metadata,
                 uint64_t maxDataFileBytes, const PointHook& onPoint, const StageHook& onStage);

// Stage 3 on the prep folder with the given memory limit (<= 0: from the settings) and data-file
// limit (as for stage 2). Returns false when a stop ended it.
bool run_stage_3(const std::string& prepDir, const std::shared_ptr<TDCMetadata>& metadata,
                 float memoryLimitGb, uint64_t maxDataFileBytes, const PointHook& onPoint,
                 const StageHook& onStage);

// The finalize state the checkpoint records (-1 when the checkpoint is of an earlier stage or
// missing). A checkpoint that is there but cannot be used throws std::runtime_error.
int finalize_state(const std::string& prepDir, const TDCMetadata& metadata,
                   const std::shared_ptr<spdlog::logger>& logger);

// Finalize's file steps from `prepDir` into `publicDir` (created when missing). Safe to run
// again after an interruption: chunks already moved are checked in the public folder. Throws
// std::runtime_error or std::filesystem::filesystem_error on failure.
void finalize_collection(const std::string& prepDir, const std::string& publicDir,
                         const std::shared_ptr<TDCMetadata>& metadata,
                         const std::shared_ptr<spdlog::logger>& logger,
                         const PointHook& onPoint = {});

}  // namespace tolvane::stages
