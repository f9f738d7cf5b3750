// OpenCV loops for the ThreadSanitizer pass's own checks, one case a run (tests/CMakeLists.txt
// names the outcome each must have). The racy cases show that its checks see into OpenCV's loops
// and can fail; their race-free twins, that a report comes from the race and not from the loops'
// hand-over. Never part of a normal build.
//   racy                the bodies of one loop add to one counter without a lock: reported, in the
//                       body
//   atomic              the same with an atomic counter: silent
//   two_callers         thread A writes a value and runs a loop; thread B runs a loop after A's has
//                       ended and then reads the value, with nothing ordering B after A: reported.
//                       A backend whose loops share a lock or a pool orders B after A and hides it.
//   two_callers_ordered the same with B ordered after A (release and acquire): silent
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <opencv2/core.hpp>

namespace {

long racy_sum = 0;
std::atomic<long> atomic_sum{0};

// Named functions rather than lambdas, so that the expected report names them.
__attribute__((noinline)) void add_to_racy_sum(const cv::Range& range) {
  for (int i = range.start; i < range.end; ++i) racy_sum += i;
}

__attribute__((noinline)) void add_to_atomic_sum(const cv::Range& range) {
  for (int i = range.start; i < range.end; ++i) atomic_sum += i;
}

int shared_value = 0;
long loop_sums[4] = {0, 0, 0, 0};
// Thread B's first loop has ended; thread A's loop after the write has ended; B has read. Waited
// for relaxed (but a_loop_ended in the ordered case): in real time B's second loop then starts
// after A's, but ThreadSanitizer sees no order between them. A lives until B has read: the report
// needs A's history, which ThreadSanitizer may drop once A has ended.
std::atomic<bool> b_registered{false};
std::atomic<bool> a_loop_ended{false};
std::atomic<bool> b_read{false};

void run_a_loop(long& sum) {
  std::atomic<long> total{0};
  cv::parallel_for_(cv::Range(0, 64), [&total](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) total += i;
  });
  sum = total;
}

__attribute__((noinline)) void write_value_before_loop() { shared_value = 42; }

__attribute__((noinline)) int read_value_after_loop() { return shared_value; }

// Each thread runs a loop before the write: OpenCV registers a thread's local storage at its first
// loop, under a mutex of its own, which orders the thread after every thread registered before.
int two_callers(bool ordered) {
  const std::memory_order wait_order =
      ordered ? std::memory_order_acquire : std::memory_order_relaxed;
  const std::memory_order signal_order =
      ordered ? std::memory_order_release : std::memory_order_relaxed;
  std::thread a([&] {
    run_a_loop(loop_sums[0]);
    while (!b_registered.load(std::memory_order_relaxed)) std::this_thread::yield();
    write_value_before_loop();
    run_a_loop(loop_sums[1]);
    a_loop_ended.store(true, signal_order);
    while (!b_read.load(std::memory_order_relaxed)) std::this_thread::yield();
  });
  std::thread b([&] {
    run_a_loop(loop_sums[2]);
    b_registered.store(true, std::memory_order_relaxed);
    while (!a_loop_ended.load(wait_order)) std::this_thread::yield();
    run_a_loop(loop_sums[3]);
    std::printf("value %d\n", read_value_after_loop());
    b_read.store(true, std::memory_order_relaxed);
  });
  a.join();
  b.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* test = argc == 2 ? argv[1] : "";
  if (std::strcmp(test, "racy") == 0) {
    cv::parallel_for_(cv::Range(0, 64), add_to_racy_sum);
    std::printf("sum %ld\n", racy_sum);
    return 0;
  }
  if (std::strcmp(test, "atomic") == 0) {
    cv::parallel_for_(cv::Range(0, 64), add_to_atomic_sum);
    std::printf("sum %ld\n", atomic_sum.load());
    return 0;
  }
  if (std::strcmp(test, "two_callers") == 0) return two_callers(false);
  if (std::strcmp(test, "two_callers_ordered") == 0) return two_callers(true);
  std::fprintf(stderr, "usage: %s racy|atomic|two_callers|two_callers_ordered\n", argv[0]);
  return 2;
}
