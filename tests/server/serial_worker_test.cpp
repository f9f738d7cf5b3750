// The serial worker of stage 3: tasks run one at a time in the order they were handed in; the
// first failure drops every later task and reaches the owner, the same exception, at its next
// call.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/server/levels/serial_worker.hpp"

namespace tolvane {
namespace {

struct Failure {
  int task = 0;
};

TEST(SerialWorker, RunsTasksInOrderAndHandsTheFirstFailureToTheOwner) {
  SerialWorker worker;
  std::vector<int> ran;  // the worker's; read after a drain
  std::atomic<int> count{0};
  uint64_t third = 0;
  for (int k = 0; k < 200; ++k) {
    const uint64_t number = worker.submit([&ran, &count, k] {
      ran.push_back(k);
      ++count;
    });
    if (k == 2) third = number;
  }
  worker.wait(third);
  EXPECT_GE(count.load(), 3);
  worker.drain();
  ASSERT_EQ(ran.size(), 200u);
  for (int k = 0; k < 200; ++k) EXPECT_EQ(ran[k], k);

  // Task 1 of the next batch fails: tasks 2 and 3 are dropped, and every later call rethrows it.
  // Task 0 waits until all four are queued.
  ran.clear();
  std::mutex mutex;
  std::condition_variable queued;
  bool all_queued = false;
  worker.submit([&] {
    std::unique_lock<std::mutex> lock(mutex);
    queued.wait(lock, [&] { return all_queued; });
    ran.push_back(0);
  });
  const uint64_t failing = worker.submit([] { throw Failure{1}; });
  const uint64_t after = worker.submit([&ran] { ran.push_back(2); });
  worker.submit([&ran] { ran.push_back(3); });
  {
    const std::lock_guard<std::mutex> lock(mutex);
    all_queued = true;
  }
  queued.notify_all();
  try {
    worker.wait(failing);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.task, 1);
  }
  EXPECT_THROW(worker.wait(after), Failure);
  EXPECT_THROW(worker.drain(), Failure);
  EXPECT_THROW(worker.submit([] {}), Failure);
  EXPECT_EQ(ran, std::vector<int>{0});
}

}  // namespace
}  // namespace tolvane
