#pragma once
// What the audio sink's tests share: scratch settings with the Explorer's loggers, SDL's disk
// driver writing into a scratch folder (set before the sink opens its device), the sink's log
// captured at trace level, OpenCV on the calling thread, and synthetic extracted regions.
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>

#include "client/explorer_test_support.hpp"
#include "support/disk_audio.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/audio_sink.hpp"

namespace tolvane::test {

class AudioSinkFixture : public ExplorerSettings {
 protected:
  void SetUp() override {
    ExplorerSettings::SetUp();
    disk_ = std::make_unique<tolvane::testing::ScratchDir>("disk");
    tolvane::testing::use_disk_audio(*disk_);
    // The capture's sink reads its text under its own lock: the worker logs while tests read.
    auto logger = get_logger("AudioSink");
    logger->set_level(spdlog::level::trace);
    log_ = std::make_unique<tolvane::testing::CapturingLogger>();
    logger->sinks().push_back(log_->get()->sinks().front());
  }
  void TearDown() override {
    get_logger("AudioSink")->sinks().pop_back();
    log_.reset();
    disk_.reset();
    ExplorerSettings::TearDown();
  }

  // Counts the lines of the sink's log that contain `text`.
  int log_count(const std::string& text) const {
    const std::string all = log_->text();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // Runs `ask` (which asks the worker for a picture) and waits until the worker has finished or
  // dropped a request. Each test waits for each request, so none is in flight before `ask`.
  template <typename Ask>
  static bool picture_after(AudioSink& sink, Ask ask) {
    const uint64_t before = sink.requests_done;
    ask();
    return tolvane::testing::wait_until([&] { return sink.requests_done > before; });
  }
  static bool recalc_and_wait(AudioSink& sink) {
    return picture_after(sink, [&] { sink.request_vis_recalc(); });
  }
  // The panel's first report of its room.
  static bool show_room(AudioSink& sink, float width, float height, float frame_height) {
    return picture_after(sink, [&] { sink.set_content_size(width, height, frame_height); });
  }
  static bool show_bounds(AudioSink& sink, const tolvane_plugins::PortalBounds& bounds) {
    return picture_after(sink, [&] { sink.apply_shown_bounds(bounds); });
  }

  static bool has_data(AudioSink& sink) {
    std::lock_guard lock(sink.vis_mutex);
    return sink.display->has_data;
  }

  std::unique_ptr<tolvane::testing::ScratchDir> disk_;
  std::unique_ptr<tolvane::testing::CapturingLogger> log_;
};

// A region from t0 for `seconds`, over 1400.0 to 1400.1 MHz.
inline ExtractedIQ region(double seconds, double t0 = 1.7e9) {
  ExtractedIQ in;
  in.time_min = t0;
  in.time_max = t0 + seconds;
  in.freq_min = 1400.0e6;
  in.freq_max = 1400.1e6;
  in.bandwidth = in.freq_max - in.freq_min;
  in.center_freq = (in.freq_min + in.freq_max) / 2;
  in.valid = true;
  return in;
}

// n samples of exp(2 pi i f j / rate), a tone at baseband offset f.
inline std::vector<std::complex<float>> tone(size_t n, double f, double rate, float amp = 1.0f) {
  std::vector<std::complex<float>> s(n);
  for (size_t j = 0; j < n; ++j) {
    const double p = 2.0 * std::numbers::pi * f * static_cast<double>(j) / rate;
    s[j] = {amp * static_cast<float>(std::cos(p)), amp * static_cast<float>(std::sin(p))};
  }
  return s;
}

}  // namespace tolvane::test
