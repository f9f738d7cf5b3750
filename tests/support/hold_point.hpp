#pragma once
// Holds the thread that reaches a named hook point until the test lets it go, so that a test acts
// on a running job (a stop, low disk space, a teardown) at a moment that is certain to lie inside
// it, on a fast machine as on a slow one. The first hit is held; later hits pass.
//
// The point is armed for the object's lifetime (hook_points::install: make it before the thread
// that hits the point starts, destroy it after that thread has ended). `release_when`, if given,
// is a condition on state that the test does not signal itself (an atomic stop reason): the held
// thread re-checks it every few milliseconds. The time-outs only guard against a hang: a held
// thread never released goes on after `hold_limit` and the test fails on what follows.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "tolvane/common/hook_points.hpp"

namespace tolvane::testing {

class HoldPoint {
 public:
  explicit HoldPoint(std::string point, std::function<bool()> release_when = {},
                     std::chrono::seconds hold_limit = std::chrono::seconds(120))
      : release_when_(std::move(release_when)), hold_limit_(hold_limit) {
    hook_points::install([this](std::string_view) { on_hit(); }, {std::move(point)});
  }
  ~HoldPoint() {
    release();
    hook_points::install({}, {});
  }
  HoldPoint(const HoldPoint&) = delete;
  HoldPoint& operator=(const HoldPoint&) = delete;

  // True once a thread is held at the point; false if none came within `limit`.
  bool wait_reached(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return reached_; });
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void on_hit() {
    std::unique_lock lock(mutex_);
    if (reached_) return;
    reached_ = true;
    cv_.notify_all();
    const auto until = std::chrono::steady_clock::now() + hold_limit_;
    while (!released_ && !(release_when_ && release_when_()) &&
           std::chrono::steady_clock::now() < until) {
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  std::function<bool()> release_when_;
  std::chrono::seconds hold_limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

}  // namespace tolvane::testing
