// A parallel loop whose bodies race on purpose: every body adds to one counter without a lock.
// The ThreadSanitizer pass runs it and expects a data race reported, which shows that its checks
// see into OpenCV's loops (on the instrumented threads every program of the pass links) and can
// fail. Never part of a normal build.
#include <cstdio>

#include <opencv2/core.hpp>

int main() {
  long sum = 0;
  cv::parallel_for_(cv::Range(0, 64), [&sum](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) sum += i;
  });
  std::printf("sum %ld\n", sum);
  return 0;
}
