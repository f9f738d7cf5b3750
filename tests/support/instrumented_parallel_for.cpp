// Under ThreadSanitizer, OpenCV's parallel_for_ runs on threads of this file instead of the TBB
// pool Debian's OpenCV is built with. TBB hands work to its threads and waits for them with its
// own atomics and futexes, which are not instrumented: ThreadSanitizer then sees no order between
// what a loop body writes and what the caller reads after the loop (a decoded plane, a chunk
// builder's bytes handed on to the appending thread, memory freed later), and reports each as a
// race. Here the hand-over and the wait are a mutex and condition variables of instrumented code,
// so those reports go while the bodies still run on several threads at once: races between the
// bodies of one loop, or between a body and another thread of ours, are still reported.
//
// Each calling thread has workers of its own, and nothing is shared between two callers' loops.
// OpenCV promises order only from a loop's caller to its bodies and back; a pool or lock that
// every loop shared would order a loop that starts after another has ended after everything the
// earlier loop's caller did, and a race between two threads that each run a loop (the assembler
// worker decoding, the GUI thread warping) would go unreported (tests/tsan/racy_loop.cpp,
// two_callers). Threads of each call's own would not do either: OpenCV registers and releases
// each thread's local storage under one mutex of its own, which would order the calls' threads.
// The workers live as long as their caller, so what a body keeps in thread_local caches from one
// loop to the next is ordered as on any pool.
#if defined(__SANITIZE_THREAD__)

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/imgcodecs.hpp>

// OpenCV's name of the framework its parallel_for_ runs on: exported by libopencv_core, but
// declared only in a header it does not install.
namespace cv {
const char* currentParallelFramework();
}

namespace tolvane {
namespace {

// One calling thread's workers, made at its first loop and joined when it ends: only that thread
// hands them loops, one at a time.
class LoopPool {
 public:
  using Body = cv::parallel::ParallelForAPI::FN_parallel_for_body_cb_t;

  explicit LoopPool(int workers) : all_(workers + 1), mailboxes_(static_cast<size_t>(workers)) {
    for (int k = 0; k < workers; ++k) workers_.emplace_back([this, k] { work(k + 1); });
  }

  ~LoopPool() {
    for (Mailbox& box : mailboxes_) {
      const std::lock_guard<std::mutex> lock(box.mutex);
      box.ending = true;
      box.wake.notify_one();
    }
    for (auto& t : workers_) t.join();
  }
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  void run(int tasks, Body body, void* data) {
    // Task k goes to thread k modulo the threads (the caller is thread 0), whatever the timing, so
    // even a loop of tiny tasks runs on several threads. Each worker takes its share from a
    // mailbox of its own and reports its end under another mutex: the bodies of one loop are
    // ordered after the loop's start and before its end, never with each other, so a race between
    // them is still reported.
    {
      const std::lock_guard<std::mutex> lock(done_mutex_);
      finished_threads_ = 0;
    }
    const Job job{body, data, tasks};
    for (Mailbox& box : mailboxes_) {
      const std::lock_guard<std::mutex> lock(box.mutex);
      box.job = job;
      box.has_job = true;
      box.wake.notify_one();
    }
    runShare(job, 0);
    std::unique_lock<std::mutex> lock(done_mutex_);
    finished_.wait(lock, [&] { return finished_threads_ == all_; });
  }

  static int threadNumber() { return thread_number_; }

 private:
  struct Job {
    Body body = nullptr;
    void* data = nullptr;
    int tasks = 0;
  };
  struct Mailbox {
    std::mutex mutex;
    std::condition_variable wake;
    Job job;
    bool has_job = false;
    bool ending = false;
  };

  void runShare(const Job& job, int number) {
    for (int task = number; task < job.tasks; task += all_) job.body(task, task + 1, job.data);
    const std::lock_guard<std::mutex> lock(done_mutex_);
    if (++finished_threads_ == all_) finished_.notify_all();
  }

  void work(int number) {
    thread_number_ = number;
    Mailbox& box = mailboxes_[static_cast<size_t>(number - 1)];
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(box.mutex);
        box.wake.wait(lock, [&] { return box.ending || box.has_job; });
        if (box.ending) return;
        job = box.job;
        box.has_job = false;
      }
      runShare(job, number);
    }
  }

  static thread_local int thread_number_;
  const int all_;
  std::mutex done_mutex_;
  std::condition_variable finished_;
  int finished_threads_ = 0;  // of the current loop
  std::vector<Mailbox> mailboxes_;
  std::vector<std::thread> workers_;
};

thread_local int LoopPool::thread_number_ = 0;

class InstrumentedParallelFor : public cv::parallel::ParallelForAPI {
 public:
  explicit InstrumentedParallelFor(int workers) : workers_(workers), threads_(workers + 1) {}

  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    // Each calling thread's loops run on workers of its own: a pool or lock that every loop
    // shares would order each loop after the one before it, whoever called them.
    thread_local LoopPool pool(workers_);
    pool.run(tasks, body, data);
  }

  int getThreadNum() const override { return LoopPool::threadNumber(); }
  // Relaxed: an acquire here would order every caller after the last setNumThreads.
  int getNumThreads() const override { return threads_.load(std::memory_order_relaxed); }
  int setNumThreads(int n) override {
    // Below 0: the default; 0: no worker. The loops keep their threads either way.
    return threads_.exchange(n > 0 ? n : n < 0 ? workers_ + 1 : 1, std::memory_order_relaxed);
  }
  const char* getName() const override { return "instrumented"; }

 private:
  const int workers_;
  std::atomic<int> threads_;
};

// Installed before any test runs (OpenCV asks for it before other threads exist). OpenCV makes
// some singletons on first use (the matrix expressions' operations behind Mat::zeros, ones and
// eye, and the image codecs' list of encoders and decoders), and a later use on another thread
// passes their guard with a load ThreadSanitizer does not see: made here, before any other thread
// exists, every thread's use is ordered after them.
const bool instrumented_parallel_for_installed = [] {
  (void)cv::Mat(cv::Mat::zeros(1, 1, CV_8U) + cv::Mat::ones(1, 1, CV_8U) +
                cv::Mat::eye(1, 1, CV_8U));
  std::vector<uchar> png;
  (void)cv::imencode(".png", cv::Mat::zeros(1, 1, CV_8U), png);
  cv::parallel::setParallelForBackend(std::make_shared<InstrumentedParallelFor>(3), false);
  // The pass's check that each of its programs runs its loops here (CMakeLists.txt): started with
  // this variable set, a program only names OpenCV's parallel framework and ends.
  if (std::getenv("TOLVANE_SHOW_PARALLEL_FRAMEWORK") != nullptr) {
    std::printf("OpenCV's parallel framework: %s\n", cv::currentParallelFramework());
    std::fflush(stdout);
    std::_Exit(0);
  }
  return true;
}();

}  // namespace
}  // namespace tolvane

#endif
