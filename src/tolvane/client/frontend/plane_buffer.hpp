#pragma once
// The double buffer between an assembler's worker and its reader: two planes, one ACTIVE (read),
// the other filled by the worker and, once COMPLETE, swapped in by the reader's next
// get_active_plane. Written once for both plane families: `PlaneT` is the plane type, `Window`
// how long a writer waits for a free plane before it warns that the reader does not swap, and
// `kUnlockOnCommit` whether commit_in_progress_plane releases the content the writer holds (the
// spectrogram family) or the writer has released it itself, and `kReclaimComplete` whether the
// writer takes back a COMPLETE inactive plane that the reader never swapped in (the IQ family: its
// reader swaps only when it extracts, and a cancelled run would otherwise leave the writer
// waiting for good; the latest assembly wins).
//
// Threads: one writer (get_in_progress_plane, commit_in_progress_plane), one reader
// (get_active_plane), and whoever stops the writer (abort_in_progress_plane).
// Locks: `mutex_` guards `active_` and every swap; then a plane's content mutex, then its state
// mutex. The writer's wait releases `mutex_` only inside the condition-variable wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/client/frontend/plane.hpp"

namespace tolvane {

template <class PlaneT, class Window, bool kUnlockOnCommit = true, bool kReclaimComplete = false>
class BasicPlaneBuffer {
 public:
  // Plane A ("{name}-A") starts NOT_READY and active, plane B ("{name}-B") FREE.
  BasicPlaneBuffer(const TileSize& tile_size, const std::string& name, const char* logger_parent)
      : logger_parent_(logger_parent),
        logger_(viewer_logger(logger_parent, name)),
        planes_{std::make_shared<PlaneT>(NOT_READY, tile_size, name + "-A"),
                std::make_shared<PlaneT>(FREE, tile_size, name + "-B")} {}
  ~BasicPlaneBuffer() { logger_->debug("~{}", logger_parent_); }
  BasicPlaneBuffer(const BasicPlaneBuffer&) = delete;
  BasicPlaneBuffer& operator=(const BasicPlaneBuffer&) = delete;

  // Reader: swaps in a COMPLETE inactive plane (the active one becomes FREE) and returns the
  // active plane; empty until the first commit. Throws std::runtime_error when the buffer is in a
  // state no sequence of the operations here produces.
  std::shared_ptr<PlaneT> get_active_plane() {
    logger_->trace("get_active_plane");
    std::lock_guard lock(mutex_);
    auto& inactive = planes_[1 - active_];
    if (inactive->get_state() == COMPLETE) {
      logger_->debug("get_active_plane: Inactive plane is complete");
      planes_[active_]->set_state(FREE);
      active_.store(1 - active_.load());
      planes_[active_]->set_state(ACTIVE);
      plane_cv_.notify_all();
      return planes_[active_];
    }
    switch (planes_[active_]->get_state()) {
      case NOT_READY:
        logger_->debug("get_active_plane: Active plane is not ready");
        return {};
      case ACTIVE:
        logger_->trace("get_active_plane: use existing active plane");
        return planes_[active_];
      default:
        throw std::runtime_error("get_active_plane: plane_buffer is in an unexpected state");
    }
  }

  // Writer: the inactive plane, now IN_PROGRESS, once it is FREE; empty after an abort. After
  // every wake-up the plane that is inactive now is examined, so a swap during the wait is taken
  // at once; the writer warns once per window while the reader does not swap. A pending abort is
  // honoured before a wait as well as after it.
  std::shared_ptr<PlaneT> get_in_progress_plane() {
    logger_->debug("get_in_progress_plane");
    std::unique_lock lock(mutex_);
    auto inactive_free = [this] {
      const int state = planes_[1 - active_]->get_state();
      return state == FREE || (kReclaimComplete && state == COMPLETE);
    };
    for (;;) {
      if (abort_requested_.exchange(false)) {
        logger_->debug("get_in_progress_plane: Aborting in progress plane");
        return {};
      }
      if (inactive_free()) break;
      const bool woke = plane_cv_.wait_for(
          lock, Window::duration(), [&] { return abort_requested_.load() || inactive_free(); });
      if (!woke) {
        logger_->warn("get_in_progress_plane: Timed out waiting for inactive plane to be free: {}",
                      plane_state_name(planes_[1 - active_]->get_state()));
      }
    }
    auto plane = planes_[1 - active_];
    if (!(kReclaimComplete && plane->reclaim_complete())) plane->set_state(IN_PROGRESS);
    return plane;
  }

  // Writer: the in-progress plane becomes `new_state` (COMPLETE), its content released first when
  // kUnlockOnCommit; wakes a waiting writer and any reader that waits for a plane. The content is
  // released before the buffer mutex is taken, so that every thread takes the buffer mutex before
  // a content mutex. Meanwhile the plane stays IN_PROGRESS, which no reader touches and which
  // keeps `active_` from changing.
  void commit_in_progress_plane(int new_state = COMPLETE) {
    logger_->debug("commit_in_progress_plane");
    // Read without the mutex: the writer holds this plane's content, and the reader swaps only a
    // COMPLETE inactive plane, so `active_` cannot change before the state below.
    const auto plane = planes_[1 - active_.load()];
    if constexpr (kUnlockOnCommit) plane->unlock_content();
    {
      std::lock_guard lock(mutex_);
      plane->set_state(new_state);
    }
    plane_cv_.notify_all();
  }

  // Any thread: makes a waiting (or the next) get_in_progress_plane return empty.
  void abort_in_progress_plane() {
    logger_->debug("abort_in_progress_plane");
    {
      // Under the mutex, so that a writer between its check and its wait cannot miss it.
      std::lock_guard lock(mutex_);
      abort_requested_.store(true);
    }
    plane_cv_.notify_all();
  }

  // For tests and log lines: the plane at `index` (0 = A, 1 = B) and which one is active.
  std::shared_ptr<PlaneT> plane(int index) const { return planes_[index]; }
  int active_index() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(active_);
  }

 private:
  const char* logger_parent_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<PlaneT> planes_[2];
  mutable std::mutex mutex_;
  std::atomic<bool> abort_requested_{false};
  std::condition_variable plane_cv_;
  std::atomic<int64_t> active_{0};  // written under mutex_ only
};

// The writer's warning window of the spectrogram family.
struct OneSecondWindow {
  static constexpr std::chrono::milliseconds duration() { return std::chrono::seconds(1); }
};

// The writer's warning window of the IQ family.
struct HundredMillisecondWindow {
  static constexpr std::chrono::milliseconds duration() { return std::chrono::milliseconds(100); }
};

class PlaneBuffer : public BasicPlaneBuffer<Plane, OneSecondWindow> {
 public:
  PlaneBuffer(const TileSize& tile_size, const std::string& name)
      : BasicPlaneBuffer(tile_size, name, "PlaneBuffer") {}
};

}  // namespace tolvane
