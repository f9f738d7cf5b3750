// The per-frame colouring of a view (colorize_display_area) at three panel sizes, with both work
// flags set (clipping, PSD, scaling and colour mapping: a new plane or power range) and with both
// clear (the split, merge and copies every frame pays), beside its floor measured in the same run:
// one split, one merge and one copy of images of the same size. Prints p50 and p95 per case in
// milliseconds and the ratio of the flags-clear p50 to the floor's.
//
// Times are the thread's CPU time with OpenCV held to one thread, so that other load on a shared
// machine distorts them less; the figures are one core's cost.
//
// Usage: colouring_bench [--smoke]. --smoke runs a few rounds (what ctest runs).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "tolvane/client/frontend/colouring.hpp"

namespace {

double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

struct Percentiles {
  double p50 = 0.0;
  double p95 = 0.0;
};

Percentiles measure(int rounds, const std::function<void()>& before,
                    const std::function<void()>& work) {
  std::vector<double> times;
  times.reserve(static_cast<size_t>(rounds));
  work();  // warm-up: the images get their sizes
  for (int i = 0; i < rounds; ++i) {
    before();
    const double start = thread_ms();
    work();
    times.push_back(thread_ms() - start);
  }
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    return times[std::min(times.size() - 1, static_cast<size_t>(q * (times.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.95)};
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 5 : 200;
  cv::setNumThreads(1);
  const cv::Mat lut = tolvane::get_colormap_lut(21);
  std::printf("colouring_bench: %d rounds per case, thread CPU ms, OpenCV on one thread\n", rounds);
  std::printf("%-10s %17s %17s %17s %17s\n", "size", "floor p50/p95", "clear p50/p95",
              "set p50/p95", "clear/floor p50");
  for (const cv::Size size : {cv::Size(480, 400), cv::Size(1200, 800), cv::Size(1920, 1080)}) {
    // The PSD panel beside a vertical-time spectrogram: as wide, a quarter as high.
    const cv::Size psd_size(size.width, size.height / 4);
    auto area = std::make_shared<tolvane::DisplayArea>(size, psd_size);
    area->set_psd_size(psd_size);
    area->bounds = tolvane_plugins::PortalBounds(0, 10, 0, 1e6, -10.0, 30.0);
    cv::RNG rng(45);
    rng.fill(area->power, cv::RNG::UNIFORM, -20.0, 50.0);
    area->mask.setTo(255);
    tolvane::PortalImages images;

    const Percentiles set = measure(
        rounds,
        [&] {
          area->power_changed = true;
          area->recolour = true;
        },
        [&] { tolvane::colorize_display_area(area, lut, images); });
    const Percentiles clear = measure(
        rounds, [] {}, [&] { tolvane::colorize_display_area(area, lut, images); });

    cv::Mat rgb(size, CV_8UC3, cv::Scalar(1, 2, 3)), rgba, copy;
    std::vector<cv::Mat> channels(4);
    const Percentiles floor = measure(
        rounds, [] {},
        [&] {
          cv::split(rgb, channels.data());
          channels[3] = area->mask;
          cv::merge(channels, rgba);
          rgba.copyTo(copy);
        });
    std::printf("%4dx%-5d %8.3f/%-8.3f %8.3f/%-8.3f %8.3f/%-8.3f %10.2fx\n", size.width,
                size.height, floor.p50, floor.p95, clear.p50, clear.p95, set.p50, set.p95,
                clear.p50 / floor.p50);
  }
  std::printf("aims: flags clear within 1.5x the floor; both set p95 <= 8 ms at 1920x1080\n");
  return 0;
}
