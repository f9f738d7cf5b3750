#pragma once
// Progress record of one processing stage. The job thread writes it while the stage runs; the
// status panel on the GUI thread reads it at the same time, so every field is an atomic
// (relaxed order suffices: each value is shown on its own).
#include <atomic>
#include <cstdint>

namespace tolvane {

struct StageProgress {
  // Stage 1: set at the end of each frequency group that was not stopped.
  std::atomic<uint8_t> done{0};
  // Stage 1 counts hertz x seconds; stages 2 and 3 a percent (0 to 100).
  std::atomic<double> progress{0.0};
  // Checkpoints saved by the stage so far.
  std::atomic<uint64_t> checkpoints{0};

  // Adds to `progress`; only the job thread writes, so load-then-store loses nothing.
  void add_progress(double delta) {
    progress.store(progress.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
};

}  // namespace tolvane
