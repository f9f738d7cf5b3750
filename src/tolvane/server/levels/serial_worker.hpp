#pragma once
// A thread of its own that runs tasks one at a time, in the order they were handed in: stage 3
// appends its tiles and saves its checkpoints there while the job thread goes on decoding,
// reducing and encoding the next piles, so that the files are written in the single-threaded
// order without the job thread waiting for each write.
//
// A task that throws ends the work: later tasks are destroyed without running, and the failure is
// rethrown (the same exception) by the next submit, wait or drain on the owner's thread. Tasks are
// numbered from 1 in the order they were submitted; waiting for a number returns once that task
// has run or been dropped.
//
// One owner thread calls submit, wait and drain; the tasks run on the worker thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvane {

class SerialWorker {
 public:
  SerialWorker();
  // Drops the tasks that have not started, waits for the running one and ends the thread.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `task` and returns its number. Rethrows an earlier task's failure instead.
  uint64_t submit(std::function<void()> task);
  // Waits until task `number` (and every task before it) has run or been dropped; rethrows the
  // failure of any task that threw.
  void wait(uint64_t number);
  // Waits for every task submitted so far.
  void drain() { wait(submitted_); }

 private:
  void run();
  void rethrowFailure();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  uint64_t submitted_ = 0;  // owner thread only
  uint64_t finished_ = 0;   // tasks run or dropped
  std::exception_ptr failure_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace tolvane
