// Under ThreadSanitizer, OpenCV's parallel_for_ runs on threads of this file instead of the TBB
// pool Debian's OpenCV is built with. TBB hands work to its threads and waits for them with its
// own atomics and futexes, which are not instrumented: ThreadSanitizer then sees no order between
// what a loop body writes and what the caller reads after the loop (a decoded plane, a chunk
// builder's bytes handed on to the appending thread, memory freed later), and reports each as a
// race. Here the hand-over and the wait are a mutex and condition variables of instrumented code,
// so those reports go while the bodies still run on several threads at once: races between the
// bodies of one loop, or between a body and another thread of ours, are still reported.
#if defined(__SANITIZE_THREAD__)

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core/parallel/parallel_backend.hpp>

namespace tolvane {
namespace {

class InstrumentedParallelFor : public cv::parallel::ParallelForAPI {
 public:
  explicit InstrumentedParallelFor(int workers) : all_(workers + 1), threads_(all_) {
    for (int k = 0; k < workers; ++k) workers_.emplace_back([this, k] { work(k + 1); });
  }

  ~InstrumentedParallelFor() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    // One loop at a time; the caller takes tasks too.
    const std::lock_guard<std::mutex> one_loop(loop_mutex_);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job_ = Job{body, data, tasks};
      next_ = 0;
      done_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    runTasks();
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return done_ == job_.tasks; });
  }

  int getThreadNum() const override { return thread_number_; }
  int getNumThreads() const override { return threads_; }
  int setNumThreads(int n) override {
    const int before = threads_.load();
    threads_ = n > 0 ? n : n < 0 ? all_ : 1;  // below 0: the default, 0: no worker
    return before;
  }
  const char* getName() const override { return "instrumented"; }

 private:
  struct Job {
    FN_parallel_for_body_cb_t body = nullptr;
    void* data = nullptr;
    int tasks = 0;
  };

  void runTasks() {
    for (;;) {
      Job job;
      int task = 0;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (next_ >= job_.tasks) return;
        job = job_;
        task = next_++;
      }
      job.body(task, task + 1, job.data);
      const std::lock_guard<std::mutex> lock(mutex_);
      if (++done_ == job_.tasks) finished_.notify_all();
    }
  }

  void work(int number) {
    thread_number_ = number;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return ending_ || generation_ != seen; });
      if (ending_) return;
      seen = generation_;
      lock.unlock();
      runTasks();
      lock.lock();
    }
  }

  static thread_local int thread_number_;
  const int all_;
  std::atomic<int> threads_;
  std::mutex loop_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  Job job_;
  int next_ = 0;
  int done_ = 0;
  uint64_t generation_ = 0;
  bool ending_ = false;
  std::vector<std::thread> workers_;
};

thread_local int InstrumentedParallelFor::thread_number_ = 0;

// Installed before any test runs (OpenCV asks for it before other threads exist).
const bool instrumented_parallel_for_installed = [] {
  cv::parallel::setParallelForBackend(std::make_shared<InstrumentedParallelFor>(3), false);
  return true;
}();

}  // namespace
}  // namespace tolvane

#endif
