// The audio sink's three costs, each beside its floor measured in the same run:
// - ingest of two channels of 2^20 samples (resampling, mixing, normalising) beside the bare
//   PfbResampler::resample of the same two channels (target: within 2x);
// - the worker's picture of two channels of 2^22 samples at FFT order 10 into two 1920 x 525
//   images (a 1920 x 1080 room) beside the bare row-wise cv::dft of the same channels (target:
//   within 3x);
// - draw_vis per frame at that room, with the cursor moving (target: p95 <= 4 ms, a quarter of
//   a 16 ms frame), beside the bare draw_spec_axes plus draw_psd_axes on the same images.
// Prints the figures, the ratios and whether each target is met; the exit code does not depend on
// them.
//
// Wall-clock milliseconds: the picture is computed on the sink's own worker thread. Runs on SDL's
// dummy audio driver and a scratch share in the temporary folder.
//
// Usage: audio_sink_bench [--smoke]. --smoke runs at small sizes (what ctest runs).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/frontend/iq/pfb_resampler.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/audio_sink.hpp"
#include "tolvane/client/frontend/overlays/axes_layer.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tolvane::IQChannels;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Percentiles {
  double p50 = 0.0;
  double p95 = 0.0;
};

Percentiles percentiles(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    return times[std::min(times.size() - 1, static_cast<size_t>(q * (times.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.95)};
}

// Best of `rounds` runs of `work`, in ms.
double best_of(int rounds, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, ms_since(start));
  }
  return best;
}

IQChannels noise_channels(size_t n) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 1.0f);
  IQChannels channels(2, std::vector<std::complex<float>>(n));
  for (auto& channel : channels) {
    for (auto& s : channel) s = {g(rng), g(rng)};
  }
  return channels;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const size_t ingest_n = smoke ? size_t{1} << 14 : size_t{1} << 20;
  const size_t picture_n = smoke ? size_t{1} << 16 : size_t{1} << 22;
  const int rounds = smoke ? 2 : 5;
  const int frames = smoke ? 20 : 300;

  const auto share = std::filesystem::temp_directory_path() /
                     ("tolvane-audio-sink-bench-" + tolvane::generate_uuid());
  std::filesystem::create_directories(share);
  ::setenv("TOLVANE_SHARE", share.c_str(), 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  tolvane::register_explorer_loggers();
  tolvane::create_loggers();
  tolvane::get_logger("AudioSink")->set_level(spdlog::level::warn);
  tolvane::Config::create_instance();
  int status = 0;
  {
    tolvane::AudioSink sink;
    if (!sink.device_ready) {
      std::fprintf(stderr, "audio_sink_bench: no playback device (dummy driver)\n");
      status = 1;
    } else {
      sink.reload_config("");  // the axis font; defaults (20..10000 Hz)

      // --- ingest ---
      const IQChannels ingest_channels = noise_channels(ingest_n);
      tolvane::ExtractedIQ region;
      region.time_min = 1.7e9;
      region.time_max = 1.7e9 + 10.0;
      region.freq_min = 1400.0e6;
      region.freq_max = 1400.1e6;
      const double bare_resample = best_of(rounds, [&] {
        const tolvane::PfbResampler resampler(9980.0, 48000.0, 0, 32, 0.5, 2, 90.0, 0.05);
        for (const auto& channel : ingest_channels) {
          auto* data = const_cast<std::complex<float>*>(channel.data());
          const cv::Mat in(1, static_cast<int>(channel.size()), CV_32FC2, data);
          cv::Mat out;
          resampler.resample(out, in, 0.0, NAN, NAN);
        }
      });
      const double ingest =
          best_of(rounds, [&] { sink.ingest(tolvane::AudioOutput{ingest_channels}, region); });
      std::printf(
          "ingest of 2 x %zu samples: %.1f ms; bare resample %.1f ms; ratio %.2f "
          "(target <= 2: %s)\n",
          ingest_n, ingest, bare_resample, ingest / bare_resample,
          verdict(ingest <= 2 * bare_resample));

      // --- picture ---
      auto picture_channels = std::make_shared<const IQChannels>(noise_channels(picture_n));
      {
        std::lock_guard lock(sink.vis_mutex);
        std::lock_guard channels_lock(sink.channels_mutex);
        sink.channels = picture_channels;
        sink.fft_order = 10;
        sink.display->time_direction = 0;
      }
      const double bare_dft = best_of(rounds, [&] {
        const int rows = static_cast<int>(picture_n / 1024);
        for (const auto& channel : *picture_channels) {
          auto* data = const_cast<std::complex<float>*>(channel.data());
          cv::Mat spectrum;
          cv::dft(cv::Mat(rows, 1024, CV_32FC2, data), spectrum,
                  cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
        }
      });
      // The first report of the room asks for the first picture.
      auto wait_picture = [&](const std::function<void()>& ask) {
        const uint64_t before = sink.requests_done;
        ask();
        while (sink.requests_done == before)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
      };
      wait_picture([&] { sink.set_content_size(1920.0f, 1080.0f, 30.0f); });
      const double picture =
          best_of(rounds, [&] { wait_picture([&] { sink.request_vis_recalc(); }); });
      bool drawn = false;
      {
        std::lock_guard lock(sink.vis_mutex);
        drawn = sink.display->has_data;
      }
      std::printf(
          "picture of 2 x %zu samples, FFT 1024, into %dx%d: %.1f ms (drawn: %s); bare "
          "row-wise dft %.1f ms; ratio %.2f (target <= 3: %s)\n",
          picture_n, sink.display_size.width, sink.display_size.height, picture,
          drawn ? "yes" : "NO", bare_dft, picture / bare_dft, verdict(picture <= 3 * bare_dft));

      // --- draw_vis per frame ---
      std::vector<double> draw_times, axes_times;
      const uint64_t length = std::max<uint64_t>(sink.audio_length, 1);
      for (int i = 0; i < frames; ++i) {
        sink.source.cursor = length * static_cast<uint64_t>(i) / static_cast<uint64_t>(frames);
        std::lock_guard lock(sink.images_mutex);
        auto start = Clock::now();
        sink.draw_vis();
        draw_times.push_back(ms_since(start));
        cv::Mat spec = sink.images.spec_image.clone(), psd = sink.images.psd_rgba.clone();
        start = Clock::now();
        tolvane::draw_psd_axes(sink.images.time_direction, sink.images.bounds, psd,
                               sink.shown.dims);
        tolvane::draw_spec_axes(sink.images.time_direction, sink.images.bounds, spec,
                                sink.shown.dims);
        axes_times.push_back(ms_since(start));
      }
      const Percentiles draw = percentiles(draw_times), axes = percentiles(axes_times);
      std::printf(
          "draw_vis at 1920x1080 (%dx%d images), %d frames: p50 %.2f ms, p95 %.2f ms "
          "(target p95 <= 4: %s); bare axes p50 %.2f ms, p95 %.2f ms\n",
          sink.canvas.cols, sink.canvas.rows, frames, draw.p50, draw.p95, verdict(draw.p95 <= 4.0),
          axes.p50, axes.p95);
    }
  }
  tolvane::Config::destroy_instance();
  std::error_code ec;
  std::filesystem::remove_all(share, ec);
  return status;
}
