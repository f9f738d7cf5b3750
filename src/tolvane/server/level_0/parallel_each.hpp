#pragma once
// Runs independent pieces of stage-1 work (placing a batch into tiles, encoding tiles) on
// OpenCV's worker threads. Each piece's exception is kept in its own slot, so the caller can
// apply outcomes, and rethrow, in the order a single thread would have met them. Called from the
// job thread; `work` must touch only what belongs to its index.
#include <cstddef>
#include <exception>
#include <vector>

#include <opencv2/core/utility.hpp>

namespace tolvane {

template <typename Work>
std::vector<std::exception_ptr> run_each_in_parallel(size_t count, const Work& work) {
  std::vector<std::exception_ptr> failed(count);
  const auto body = [&](const cv::Range& r) {
    for (int k = r.start; k < r.end; ++k) {
      const auto i = static_cast<size_t>(k);
      try {
        work(i);
      } catch (...) {
        failed[i] = std::current_exception();
      }
    }
  };
  if (count < 2) {
    body(cv::Range(0, static_cast<int>(count)));
  } else {
    // One stripe per piece: pieces differ in cost (an empty tile takes no time).
    cv::parallel_for_(cv::Range(0, static_cast<int>(count)), body, static_cast<double>(count));
  }
  return failed;
}

}  // namespace tolvane
