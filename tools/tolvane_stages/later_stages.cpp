/*
 * Runs stages 2 and 3 of the processing on the prep folder, each as one stage object built on the
 * shared collection metadata. Both functions keep the same order: build the object, apply the
 * optional data-file limit and a save hook named after the stage, hand the object to the caller's
 * hook so a stop can reach it, run it with a fresh progress counter, then hand null back before
 * printing the summary line. The result is the inverse of the object's stop flag.
 */
#include "later_stages.hpp"

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "tolvane/common/collection/stage_progress.hpp"
#include "tolvane/server/job/stage_hooks.hpp"
#include "tolvane/server/levels/tile_0_merger.hpp"
#include "tolvane/server/levels/tiler_n.hpp"

namespace tolvane::stages {

namespace {

// Uses the monotonic clock, so a change of the wall clock during a long stage cannot skew the
// seconds printed in the summaries.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---- Stages 2 and 3 ----

bool run_stage_2(const std::string& prepDir, const std::shared_ptr<TDCMetadata>& metadata,
                 uint64_t maxDataFileBytes, const StageHook& onStage) {
  const auto start = std::chrono::steady_clock::now();
  StageProgress progress;
  Tile0Merger merger(prepDir, prepDir, metadata);
  // Zero keeps the merger's own limit. Any other value lowers the size at which a data file counts
  // as full.
  if (maxDataFileBytes != 0) merger.setMaxDataFileBytes(maxDataFileBytes);
  merger.setSaveHook(stage_save_hook("stage2"));
  if (onStage) onStage(&merger);
  merger.process(&progress);
  // Cleared before the summary, so a checkpoint hit after process has returned can no longer
  // request a stop on this object.
  if (onStage) onStage(nullptr);
  std::cout << fmt::format("Stage 2 {} in {:.3f} s: progress {:.1f}%\n",
                           merger.stop_requested() ? "stopped" : "done", seconds_since(start),
                           progress.progress.load());
  return !merger.stop_requested();
}

bool run_stage_3(const std::string& prepDir, const std::shared_ptr<TDCMetadata>& metadata,
                 float memoryLimitGb, uint64_t maxDataFileBytes, const StageHook& onStage) {
  const auto start = std::chrono::steady_clock::now();
  StageProgress progress;
  TilerN tiler(metadata, prepDir, memoryLimitGb);
  // The save hook and the limit go to the tiler's writer, and only when it has one; without a
  // writer stage 3 runs with neither.
  if (tiler.writer()) {
    tiler.writer()->setSaveHook(stage_save_hook("stage3"));
    if (maxDataFileBytes != 0) tiler.writer()->setMaxDataFileBytes(maxDataFileBytes);
  }
  if (onStage) onStage(&tiler);
  std::cout << fmt::format(
      "Stage 3: up to {} tiles per pile, zoom up to {} in time and {} in "
      "frequency\n",
      tiler.maxTilesPerChunk(), tiler.maxTimeZoom(), tiler.maxFreqZoom());
  // The value returned by process is only printed, as the last data file.
  const int64_t last_file = tiler.process(&progress);
  if (onStage) onStage(nullptr);
  std::cout << fmt::format(
      "Stage 3 {} in {:.3f} s: progress {:.1f}%, {} piles saved, last data file {}\n",
      tiler.stop_requested() ? "stopped" : "done", seconds_since(start), progress.progress.load(),
      progress.checkpoints.load(), last_file);
  return !tiler.stop_requested();
}

}  // namespace tolvane::stages
