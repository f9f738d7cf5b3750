/*
 * Runs handed-in tasks one at a time on a worker thread, in submission order. submit appends under
 * the mutex and wakes run(). run() counts every popped task as finished, whether it ran or was
 * dropped. wait blocks on the same condition variable until that count reaches a number or a
 * failure is stored.
 */
#include "tolvane/server/levels/serial_worker.hpp"

#include <utility>

namespace tolvane {

SerialWorker::SerialWorker() : thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

uint64_t SerialWorker::submit(std::function<void()> task) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    rethrowFailure();
    queue_.push_back(std::move(task));
  }
  changed_.notify_all();
  // Incremented outside the lock because only the owner thread touches it, so the Nth submit
  // returns N.
  return ++submitted_;
}

void SerialWorker::wait(uint64_t number) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return finished_ >= number || failure_; });
  rethrowFailure();
}

void SerialWorker::rethrowFailure() {
  if (failure_) std::rethrow_exception(failure_);
}

void SerialWorker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;  // ending, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // Once ending or after a failure, a popped task is dropped unrun but still counted, so a wait
    // for its number returns.
    if (!ending_ && !failure_) {
      lock.unlock();
      std::exception_ptr failed;
      try {
        task();
      } catch (...) {
        failed = std::current_exception();
      }
      task = nullptr;  // what the task held goes before it counts as finished
      lock.lock();
      if (failed && !failure_) failure_ = failed;
    }
    ++finished_;
    changed_.notify_all();
  }
}

}  // namespace tolvane
