#pragma once
// Runs one body on a thread of its own, one run at a time, without ever waiting for a run that is
// still going: a run asked for while one is active is remembered, and pump() (called once per
// frame by the window) begins it after the active run has ended, joining the finished thread.
// The Explorer's backend start-up run uses it: a run may wait for the public backend's login,
// which needs the window's frames, so the window must never block on it.
//
// Threads: request, pump and running may be called from any thread (a mutex guards the thread
// holder); the body runs on the run's thread. close() refuses further runs and joins the current
// one: the owner calls it once, at teardown, after it has told the body to end.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvane {

class SerialRuns {
 public:
  // `ended` (if any) runs on the run's thread once the run no longer counts as running: the owner
  // wakes whoever calls pump there.
  explicit SerialRuns(std::function<void()> body, std::function<void()> ended = {})
      : body_(std::move(body)), ended_(std::move(ended)) {}
  ~SerialRuns() { close(); }
  SerialRuns(const SerialRuns&) = delete;
  SerialRuns& operator=(const SerialRuns&) = delete;

  // Begins a run now when none is active (true), else remembers the request (false). Refused
  // after close().
  bool request() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (running_.load()) {
      pending_ = true;
      return false;
    }
    begin_locked();
    return true;
  }

  // Begins the remembered run once the active one has ended; true when it began one.
  // `before_start` runs just before the run's thread starts.
  bool pump(const std::function<void()>& before_start = {}) {
    std::lock_guard lock(mutex_);
    if (closed_ || !pending_ || running_.load()) return false;
    pending_ = false;
    if (before_start) before_start();
    begin_locked();
    return true;
  }

  bool running() const { return running_.load(); }
  bool pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }

  // Refuses further runs, forgets a remembered one and waits for the active run to end.
  void close() {
    std::unique_ptr<std::thread> thread;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      pending_ = false;
      thread = std::move(thread_);
    }
    if (thread && thread->joinable()) thread->join();
  }

 private:
  void begin_locked() {
    // The previous run has ended (running_ is false), so this join returns at once.
    if (thread_ && thread_->joinable()) thread_->join();
    running_.store(true);
    thread_ = std::make_unique<std::thread>([this] {
      body_();
      running_.store(false);
      if (ended_) ended_();
    });
  }

  std::function<void()> body_;
  std::function<void()> ended_;
  mutable std::mutex mutex_;
  std::unique_ptr<std::thread> thread_;  // guarded by mutex_
  std::atomic<bool> running_{false};
  bool pending_ = false;  // guarded by mutex_
  bool closed_ = false;   // guarded by mutex_
};

}  // namespace tolvane
