// The audio sink's panel in the real window (Xvfb and Mesa, SDL's disk driver): after an ingest
// of two channels with tones at known baseband offsets the panel is drawn until the worker's
// picture is in, and the screenshot is checked by content: the tones' bright columns where their
// frequencies lie, the power spectrum below or beside the spectrogram at the sizes the room
// gives, and the cursor line moving down while the sound plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/explorer_test_support.hpp"
#include "client/frontend/audio_sink/audio_sink_test_support.hpp"
#include "gui/back_buffer.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/audio_vis.hpp"
#include "tolvane/common/strings.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/common/ui/knob_texts.hpp"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
const fs::path kOutput = fs::path(TOLVANE_BINARY_DIR) / "test_output" / "gui_audio_sink";

// 100 kHz of band sampled at 100 kHz; 128-point blocks put bin k at k x 781.25 Hz, so both
// tones sit exactly on a bin.
constexpr double kRate = 100000.0;
constexpr int kBins = 128;
constexpr int kLowBin = -32;  // -25 kHz
constexpr int kHighBin = 26;  // +20.3125 kHz

class AudioSinkWindow : public AudioSinkFixture {
 protected:
  void SetUp() override {
    AudioSinkFixture::SetUp();
    window_ = imgui_utils::setup("client");
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    sink_.reset();  // textures go while the context lives
    if (window_) imgui_utils::teardown(window_);
    AudioSinkFixture::TearDown();
  }

  void make_sink(int direction) {
    sink_ = std::make_unique<AudioSink>();
    sink_->reload_config("");
    {
      std::lock_guard lock(sink_->vis_mutex);
      sink_->display->time_direction = direction;
    }
    // Two seconds of sound at 20..10000 Hz: about 20000 samples, 156 blocks.
    const size_t n = 20000;
    std::vector<std::complex<float>> a = tone(n, kLowBin * kRate / kBins, kRate);
    const auto b = tone(n, kHighBin * kRate / kBins, kRate);
    for (size_t i = 0; i < n; ++i) a[i] += b[i];
    sink_->ingest(AudioOutput{{a, a}}, region(n / kRate));
    ASSERT_EQ(sink_->state, 2);
  }

  // One frame of the panel over the whole window; `shot` receives the back buffer, `drawn` the
  // playback position its cursor line was drawn at (while playing, each frame draws it) and
  // `text` the panel's text (through Dear ImGui's log).
  void frame(cv::Mat* shot = nullptr, uint64_t* drawn = nullptr, std::string* text = nullptr) {
    imgui_utils::new_frame();
    imgui_utils::begin_main_window(ImGuiWindowFlags_NoScrollbar);
    if (text != nullptr) ImGui::LogToBuffer();
    sink_->show_output();
    if (text != nullptr) {
      *text = GImGui->LogBuffer.c_str();
      ImGui::LogFinish();
    }
    ImGui::End();
    if (drawn != nullptr) {
      ASSERT_TRUE(sink_->playing);
      *drawn = sink_->cursor_frame.load();
    }
    imgui_utils::render_frame(window_, [&] {
      if (shot != nullptr) *shot = read_back_buffer(window_);
    });
  }

  template <typename Done>
  bool frames_until(Done done) {
    return tolvane::testing::wait_until(
        [&] {
          frame();
          return done();
        },
        std::chrono::seconds(60));
  }

  // Frames until the picture is in and drawn, then one kept as `name`.png.
  cv::Mat picture(const std::string& name) {
    EXPECT_TRUE(frames_until([&] { return has_data(*sink_) && sink_->spec_texture != 0; }));
    frame();  // the image now stands where the room was measured
    cv::Mat shot;
    frame(&shot);
    fs::create_directories(kOutput);
    EXPECT_TRUE(cv::imwrite((kOutput / (name + ".png")).string(), shot));
    return shot;
  }

  cv::Rect spec_rect() const { return cv::Rect(sink_->spec_screen_rect); }
  cv::Rect psd_rect() const { return cv::Rect(sink_->psd_screen_rect); }

  GLFWwindow* window_ = nullptr;
  std::unique_ptr<AudioSink> sink_;
};

// The middle of each run of columns whose mean brightness (over the rows between a fifth and
// seven tenths of the image, clear of the axes' labels and the cursor at the top) lies above
// the halfway level, from x0 on.
std::vector<double> bright_runs(const cv::Mat& spec, int x0) {
  cv::Mat grey;
  cv::cvtColor(spec, grey, cv::COLOR_BGRA2GRAY);
  const cv::Mat band = grey.rowRange(spec.rows / 5, spec.rows * 7 / 10).colRange(x0, spec.cols);
  cv::Mat means;
  cv::reduce(band, means, 0, cv::REDUCE_AVG, CV_64F);
  double lo = 0, hi = 0;
  cv::minMaxLoc(means, &lo, &hi);
  std::vector<double> runs;
  int start = -1;
  for (int x = 0; x <= means.cols; ++x) {
    const bool bright = x < means.cols && means.at<double>(0, x) > (lo + hi) / 2;
    if (bright && start < 0) start = x;
    if (!bright && start >= 0) {
      runs.push_back(x0 + (start + x - 1) / 2.0);
      start = -1;
    }
  }
  return runs;
}

// The row of `spec` (inside columns x0..) with the most near-white pixels in dark columns.
int cursor_row(const cv::Mat& spec, int x0, const std::vector<bool>& dark) {
  int best = -1, best_count = 0;
  for (int y = 0; y < spec.rows; ++y) {
    int count = 0;
    for (int x = x0; x < spec.cols; ++x) {
      const cv::Vec4b p = spec.at<cv::Vec4b>(y, x);
      count += dark[x] && p[0] > 200 && p[1] > 200 && p[2] > 200;
    }
    if (count > best_count) best = y, best_count = count;
  }
  return best;
}

TEST_F(AudioSinkWindow, TonesShowWhereTheirFrequenciesLieAndTheCursorMovesWhilePlaying) {
  make_sink(0);
  const cv::Mat shot = picture("vertical");
  const cv::Rect spec = spec_rect(), psd = psd_rect();
  // The sizes the room gave: the worker's, equal for both images, the spectrum right below.
  EXPECT_EQ(spec.size(), sink_->display_size);
  EXPECT_EQ(psd.size(), sink_->display_size);
  EXPECT_EQ(psd.x, spec.x);
  EXPECT_GE(psd.y, spec.y + spec.height);
  {
    std::lock_guard lock(sink_->size_mutex);
    const auto expected = vis_image_size(sink_->content_size.width, sink_->content_size.height,
                                         sink_->frame_height, 0);
    EXPECT_EQ(spec.size(), cv::Size(expected.first, expected.second));
  }
  ASSERT_GT(spec.width, 300);
  ASSERT_TRUE(cv::Rect(0, 0, shot.cols, shot.rows).contains(spec.br() - cv::Point(1, 1)));

  // The tones: at their frequencies' places across the width (bin k of 128 at the place of
  // k + 64 bins from freq_min), left to right.
  const cv::Mat image = shot(spec);
  const int x0 = 120;  // clear of the time labels on the left
  const std::vector<double> runs = bright_runs(image, x0);
  ASSERT_EQ(runs.size(), 2u) << "bright runs: " << ::testing::PrintToString(runs);
  const double w = spec.width;
  const double low_x = (kLowBin + kBins / 2) * w / kBins;
  const double high_x = (kHighBin + kBins / 2) * w / kBins;
  EXPECT_NEAR(runs[0], low_x, 2.0);
  EXPECT_NEAR(runs[1], high_x, 2.0);

  // Before Play the cursor is at the start (the top); while playing it moves down, each frame
  // drawing it at the row of the playback position (the whole sound is shown, top to bottom).
  std::vector<bool> dark(image.cols, true);
  for (const double x : runs) {
    for (int c = std::max(0, int(x) - 8); c < std::min(image.cols, int(x) + 9); ++c)
      dark[c] = false;
  }
  sink_->play();
  const uint64_t length = sink_->audio_length;
  const auto row_of = [&](uint64_t at) {
    return static_cast<double>(at) / static_cast<double>(length) * spec.height;
  };
  ASSERT_TRUE(frames_until([&] { return sink_->cursor() > length / 5; }));
  cv::Mat first;
  uint64_t at1 = 0;
  frame(&first, &at1);
  ASSERT_TRUE(
      frames_until([&] { return sink_->cursor() > std::max(length / 2, at1 + length / 5); }));
  cv::Mat second;
  uint64_t at2 = 0;
  frame(&second, &at2);
  cv::imwrite((kOutput / "playing.png").string(), second);
  const int r1 = cursor_row(first(spec), x0, dark);
  const int r2 = cursor_row(second(spec), x0, dark);
  EXPECT_NEAR(r1, row_of(at1), 2.0) << at1 << " of " << length;
  EXPECT_NEAR(r2, row_of(at2), 2.0) << at2 << " of " << length;
  EXPECT_GT(r1, spec.height / 10);
  EXPECT_GT(r2, r1 + spec.height / 10);
  sink_->stop();
}

TEST_F(AudioSinkWindow, TimeHorizontalPutsTheSpectrumBesideTheSpectrogram) {
  make_sink(1);
  picture("horizontal");
  const cv::Rect spec = spec_rect(), psd = psd_rect();
  EXPECT_EQ(spec.size(), sink_->display_size);
  EXPECT_EQ(psd.size(), sink_->display_size);
  EXPECT_EQ(psd.y, spec.y);
  EXPECT_GE(psd.x, spec.x + spec.width);
  std::lock_guard lock(sink_->size_mutex);
  EXPECT_EQ(spec.width, static_cast<int>(sink_->content_size.width * 0.5f));
  EXPECT_EQ(spec.height, static_cast<int>(sink_->content_size.height - sink_->frame_height));
}

// The bounds table's duration and centre time read as the portal's knobs do (the same texts, in
// s, ms or µs, the centre time to a hundredth of the duration), and no power reads "-0.00".
TEST_F(AudioSinkWindow, BoundsKnobsReadAsThePortalsKnobs) {
  struct Case {
    double seconds;
    const char* duration;  // how the portal's knob shows it (the bounds' double at 1.7e9 s is
                           // finer than the µs digits only to a few tenths of a µs)
  };
  const Case cases[] = {
      {2.0, "Duration: 2.00 s"},
      {0.0164, "Duration: 16.40 ms"},
      {0.003, "Duration: 3.00 ms"},
      {0.0004, "Duration: 400.0"},
  };
  const auto strings = make_english_strings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    sink_ = std::make_unique<AudioSink>();
    sink_->reload_config("");
    const auto samples = tone(20000, kLowBin * kRate / kBins, kRate);
    const ExtractedIQ in = region(c.seconds, 1700000000.125);
    sink_->ingest(AudioOutput{{samples, samples}}, in);
    ASSERT_EQ(sink_->state, 2);
    ASSERT_TRUE(frames_until([&] { return has_data(*sink_); }));
    std::string text;
    frame(nullptr, nullptr, &text);
    const KnobTexts expected =
        knob_texts(in.time_max - in.time_min, (in.time_min + in.time_max) * 0.5, *strings);
    EXPECT_EQ(expected.duration.rfind(c.duration, 0), 0u) << expected.duration;
    EXPECT_NE(text.find(expected.duration), std::string::npos) << text;
    EXPECT_NE(text.find(expected.centre_time), std::string::npos) << text;
    EXPECT_EQ(text.find("-0.00"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tolvane::test
