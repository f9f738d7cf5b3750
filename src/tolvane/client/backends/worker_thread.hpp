#pragma once
// One worker thread of a backend (its query worker, its load worker). `start` joins the previous
// thread and starts the next under one lock, and `join` joins under the same lock, so callers on
// different threads (the window's start-up thread and the GUI thread both start queries) never
// touch the handle at once. The worker must not start or join its own slot: joining a thread from
// itself is the standard library's resource-deadlock error. Destruction joins.
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tolvane {

class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() { join(); }

  template <class Body>
  void start(Body&& body) {
    std::lock_guard lock(mutex_);
    join_locked();
    thread_ = std::make_shared<std::thread>(std::forward<Body>(body));
  }

  // Waits for the current thread, when there is one, and releases it.
  void join() {
    std::lock_guard lock(mutex_);
    join_locked();
  }

 private:
  void join_locked() {
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
  }

  std::mutex mutex_;
  std::shared_ptr<std::thread> thread_;
};

}  // namespace tolvane
