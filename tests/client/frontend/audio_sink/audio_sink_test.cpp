// The audio sink on SDL's disk driver: the sound ingest makes (against the same DSP written out
// here), what the device plays and when it stops, the cursor's refusals, the visualisation
// worker's pictures and drops, and the settings file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "audio_sink_test_support.hpp"
#include "common/settings/config_test_support.hpp"
#include "support/hold_point.hpp"
#include "tolvane/client/frontend/iq/pfb_resampler.hpp"
#include "tolvane/common/iq_sink_options.hpp"

namespace tolvane::test {
namespace {

using tolvane::testing::disk_audio_files;
using tolvane::testing::disk_audio_frames;
using tolvane::testing::read_f32_file;
using tolvane::testing::wait_until;
using tolvane_plugins::PortalBounds;
using Samples = std::vector<std::complex<float>>;

// Complex samples with both parts drawn from a unit normal, seeded so that each test sees the same
// input on every run; the tests give each channel its own seed, so two channels never match.
Samples noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  Samples s(n);
  for (auto& v : s) v = {g(rng), g(rng)};
  return s;
}

// The played buffer worked out independently: the resampler under test, an oscillator in double
// at a + (a + b) / 2, the real parts left and right, one min-max normalisation in double.
std::vector<float> expected_stereo(const IQChannels& channels, double a, double b) {
  // The ingest test's length check, 12000 * 48000 / (b - a), relies on this resampler turning b -
  // a samples per second into 48000.
  const PfbResampler resampler(b - a, 48000, 0, 32, 0.5, 2, 90, 0.05);
  // For 10..6000 Hz this is 10 + 3005 = 3015 Hz; for 20..10000 Hz it is 20 + 5010 = 5030 Hz, the
  // tone the DC test looks for.
  const double f_mix = a + (a + b) / 2;
  std::vector<double> buffer;
  // Only the first two channels are used; with one channel every right slot keeps its 0.0, which
  // the one-channel test compares against.
  for (size_t i = 0; i < std::min<size_t>(channels.size(), 2); ++i) {
    // cv::Mat's user-data constructor takes a non-const pointer and wraps the samples without
    // copying; the Mat is only read.
    auto* data = const_cast<std::complex<float>*>(channels[i].data());
    const cv::Mat in(1, static_cast<int>(channels[i].size()), CV_32FC2, data);
    cv::Mat out;
    EXPECT_EQ(resampler.resample(out, in, 0.0, NAN, NAN), 0);
    // The buffer is interleaved left, right, sized from the first channel's output, so a second
    // channel is assumed to give as many frames.
    if (i == 0) buffer.assign(2 * static_cast<size_t>(out.cols), 0.0);
    for (int j = 0; j < out.cols; ++j) {
      const cv::Vec2f s = out.at<cv::Vec2f>(0, j);
      // The phase is worked out from j in double for each frame rather than accumulated, so no
      // rounding builds up along the buffer.
      const double p = 2.0 * std::numbers::pi * f_mix * j / 48000.0;
      // The real part of the sample times e^(ip), which shifts the resampled band up by f_mix;
      // slot 2j holds channel 0 and slot 2j + 1 holds channel 1.
      buffer[2 * static_cast<size_t>(j) + i] = s[0] * std::cos(p) - s[1] * std::sin(p);
    }
  }
  // One minimum and maximum over both channels together, so left and right share a single scale.
  const auto [lo, hi] = std::minmax_element(buffer.begin(), buffer.end());
  const double low = *lo, range = *hi - *lo;
  std::vector<float> normalised(buffer.size());
  for (size_t k = 0; k < buffer.size(); ++k) {
    // Maps low to -1 and high to +1: with low -3 and high 5, a value of 1 gives 2 * 4 / 8 - 1 = 0.
    // A buffer with no range becomes all -1.
    normalised[k] = range > 0 ? static_cast<float>(2.0 * (buffer[k] - low) / range - 1.0) : -1.0f;
  }
  return normalised;
}

// display is read under vis_mutex, the lock the tests take whenever they touch display.
PortalBounds shown_bounds(AudioSink& sink) {
  std::lock_guard lock(sink.vis_mutex);
  return sink.display->bounds;
}

// --- Ingest ---

using AudioIngest = AudioSinkFixture;

// The first pass runs with no settings loaded (10 to 6000 Hz); the second reloads from a file that
// does not exist, which logs and leaves the 20 to 10000 Hz range.
TEST_F(AudioIngest, BufferMatchesTheDspWrittenOutForBothAudibleRanges) {
  AudioSink sink;
  const IQChannels channels = {noise(12000, 1), noise(12000, 2)};
  // Before any settings: 10 to 6000 Hz.
  sink.ingest(AudioOutput{channels}, region(2.0));
  // State 2 follows a successful ingest; the empty-input test shows that a failed one leaves 3.
  ASSERT_EQ(sink.state, 2);
  struct Range {
    double a, b;
  };
  for (const Range range : {Range{10, 6000}, Range{20, 10000}}) {
    // Only the second range reloads the settings and ingests again; the first checks the buffer
    // made before any settings.
    if (range.a == 20) {
      sink.reload_config((std::filesystem::path(config_->share_path) / "absent.yaml").string());
      EXPECT_EQ(log_count("Audio sink config file not found"), 1);
      sink.ingest(AudioOutput{channels}, region(2.0));
      ASSERT_EQ(sink.state, 2);
    }
    const std::vector<float> expected = expected_stereo(channels, range.a, range.b);
    const auto& got = sink.source.samples;
    ASSERT_EQ(got.size(), expected.size()) << range.b;
    EXPECT_EQ(sink.audio_length, expected.size() / 2);
    // 12000 * 48000 / 5990 is about 96160.3 frames and 12000 * 48000 / 9980 about 57715.4; either
    // must come within 2 frames.
    EXPECT_NEAR(static_cast<double>(sink.audio_length), 12000 * 48000 / (range.b - range.a), 2);
    double worst = 0;
    for (size_t k = 0; k < got.size(); ++k)
      worst = std::max(worst, std::fabs(double(got[k]) - expected[k]));
    EXPECT_LE(worst, 1e-4) << range.b;
    // With the whole region shown, playback ends at the last frame and the cursor rests at frame
    // 0.
    EXPECT_EQ(sink.end_frame, sink.audio_length);
    EXPECT_EQ(sink.cursor(), 0u);
  }
  // The shown and data bounds are the region's; the power range is not touched.
  const PortalBounds v = shown_bounds(sink);
  EXPECT_EQ(v.time_min, 1.7e9);
  EXPECT_EQ(v.freq_max, 1400.1e6);
  std::lock_guard lock(sink.vis_mutex);
  // After an ingest the data bounds cover the same region as the shown bounds.
  EXPECT_TRUE(sink.data_bounds.same_region(v));
}

// A single channel logs the count mismatch, plays on the left, and leaves the right holding
// wherever 0.0 lands after normalisation.
TEST_F(AudioIngest, OneChannelPlaysLeftAndAConstantBufferIsMinusOne) {
  AudioSink sink;
  const IQChannels one = {noise(5000, 3)};
  sink.ingest(AudioOutput{one}, region(1.0));
  ASSERT_EQ(sink.state, 2);
  EXPECT_EQ(log_count("Number of channels 1 != 2"), 1);
  const std::vector<float> expected = expected_stereo(one, 10, 6000);
  const auto& got = sink.source.samples;
  ASSERT_EQ(got.size(), expected.size());
  for (size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], expected[k], 1e-4) << k;
  // The right channel holds what 0 maps to.
  for (size_t j = 1; j < got.size(); j += 2) ASSERT_EQ(got[j], got[1]);
  EXPECT_NEAR(got[1], expected[1], 1e-4);
  // Gaussian noise has negative real parts, so 0.0 lies above the buffer's minimum and cannot map
  // to -1.
  EXPECT_GT(got[1], -1.0f);

  // All-zero input gives a buffer with no range, so every sample, left and right, is -1.
  sink.ingest(AudioOutput{{Samples(5000), Samples(5000)}}, region(1.0));
  ASSERT_EQ(sink.state, 2);
  EXPECT_TRUE(std::all_of(sink.source.samples.begin(), sink.source.samples.end(),
                          [](float s) { return s == -1.0f; }));
}

// A constant 1 + 0i stays constant through the resampler, and the mixing turns it into a cosine at
// f_mix = 5030 Hz.
TEST_F(AudioIngest, DcPlaysAtTheMixingFrequency) {
  AudioSink sink;
  sink.set_defaults();  // 20 to 10000 Hz: f_mix = 20 + 5010
  sink.ingest(AudioOutput{{Samples(20000, {1.0f, 0.0f})}}, region(1.0));
  ASSERT_EQ(sink.state, 2);
  const int n = 32768;
  // The window starts 20000 frames in, so it leaves out the start of the buffer; the buffer must
  // be long enough to hold it.
  ASSERT_GT(sink.audio_length, 20000u + n);
  cv::Mat left(1, n, CV_32FC1);
  for (int j = 0; j < n; ++j) left.at<float>(0, j) = sink.source.samples[2 * (20000 + j)];
  cv::Mat spectrum;
  cv::dft(left, spectrum, cv::DFT_COMPLEX_OUTPUT);
  std::vector<cv::Mat> parts;
  cv::split(spectrum, parts);
  cv::Mat magnitude;
  cv::magnitude(parts[0], parts[1], magnitude);
  cv::Point peak;
  // Bins 1 to n/2 - 1 leave out DC and the mirrored half; peak.x counts from bin 1, hence the + 1
  // below.
  cv::minMaxLoc(magnitude.colRange(1, n / 2), nullptr, nullptr, nullptr, &peak);
  // A bin is 48000 / 32768, about 1.465 Hz, and 5030 Hz falls near bin 3434 (about 5030.2 Hz), so
  // 1.5 Hz allows about one bin.
  EXPECT_NEAR((peak.x + 1) * 48000.0 / n, 5030.0, 1.5);
}

// An ingest with no channels sets state 3 and logs, while the earlier buffer length and the two
// stored channels stay as they were.
TEST_F(AudioIngest, NoChannelsFailAndKeepTheEarlierData) {
  AudioSink sink;
  sink.ingest(AudioOutput{{noise(3000, 4), noise(3000, 5)}}, region(1.0));
  ASSERT_EQ(sink.state, 2);
  const uint64_t length = sink.audio_length;
  sink.ingest(AudioOutput{}, region(1.0));
  EXPECT_EQ(sink.state, 3);
  EXPECT_EQ(log_count("error Input is empty"), 1);
  EXPECT_EQ(sink.audio_length, length);
  std::lock_guard lock(sink.channels_mutex);
  EXPECT_EQ(sink.channels->size(), 2u);
}

// --- Playback ---

using AudioPlayback = AudioSinkFixture;

TEST_F(AudioPlayback, PlayWritesTheBufferFromTheCursorAndStopSilencesIt) {
  AudioSink sink;
  ASSERT_TRUE(sink.device_ready);
  sink.ingest(AudioOutput{{noise(30000, 6), noise(30000, 7)}}, region(10.0));
  ASSERT_EQ(sink.state, 2);
  const uint64_t length = sink.audio_length;
  PortalBounds v = shown_bounds(sink);
  // Moving the start by 5 s of a 10 s region puts the cursor at half the buffer, length / 2.
  v.time_min += 5.0;  // the second half
  sink.apply_shown_bounds(v);
  const uint64_t start = length / 2;
  ASSERT_EQ(sink.cursor(), start);

  sink.play();
  EXPECT_TRUE(sink.playing);
  const auto files = disk_audio_files(*disk_);
  ASSERT_EQ(files.size(), 1u);
  // The first K frames from the cursor on appear in the file in order.
  const size_t k = 4096;
  const auto& buffer = sink.source.samples;
  const auto from = buffer.begin() + 2 * static_cast<std::ptrdiff_t>(start);
  ASSERT_TRUE(wait_until([&] {
    const auto played = read_f32_file(files[0]);
    return std::search(played.begin(), played.end(), from, from + 2 * k) != played.end();
  }));
  sink.stop();
  EXPECT_FALSE(sink.playing);
  EXPECT_FALSE(sink.device.is_started());
  // Stop puts the cursor back where playback began.
  EXPECT_EQ(sink.cursor(), start);  // Stop seeks back
  // What the device writes after the stop is silence.
  const uintmax_t at_stop = disk_audio_frames(files[0]);
  // Waits for 8192 more frames, then the last 4096 frames (8192 floats) must all be zero: the
  // device keeps writing, but only silence.
  ASSERT_TRUE(wait_until([&] { return disk_audio_frames(files[0]) >= at_stop + 8192; }));
  const auto played = read_f32_file(files[0]);
  EXPECT_TRUE(std::all_of(played.end() - 2 * 4096, played.end(), [](float s) { return s == 0; }));
  EXPECT_EQ(sink.cursor(), start);
}

TEST_F(AudioPlayback, ReachingTheEndOfTheShownRangeStopsTheDevice) {
  AudioSink sink;
  sink.ingest(AudioOutput{{noise(30000, 8), noise(30000, 9)}}, region(10.0));
  ASSERT_EQ(sink.state, 2);
  PortalBounds v = shown_bounds(sink);
  // Half a second of a 10 s region should end playback near length / 20.
  v.time_max = v.time_min + 0.5;  // a twentieth of the data
  sink.apply_shown_bounds(v);
  EXPECT_NEAR(static_cast<double>(sink.end_frame), sink.audio_length / 20.0, 1.0);
  sink.play();
  ASSERT_TRUE(wait_until([&] { return sink.cursor() >= sink.end_frame; }));
  // poll_playback is what notices that the cursor has reached end_frame and stops the device.
  sink.poll_playback();
  EXPECT_FALSE(sink.playing);
  EXPECT_FALSE(sink.device.is_started());
  EXPECT_GT(sink.progress, 0.0f);
  const uint64_t stopped_at = sink.cursor();
  const auto file = disk_audio_files(*disk_).at(0);
  const uintmax_t frames = disk_audio_frames(file);
  ASSERT_TRUE(wait_until([&] { return disk_audio_frames(file) >= frames + 4096; }));
  // Further device writes do not move the cursor once playback has ended.
  EXPECT_EQ(sink.cursor(), stopped_at);
}

TEST_F(AudioPlayback, SeeksOutsideTheDataAreRefusedAndKeepTheCursor) {
  AudioSink sink;
  sink.ingest(AudioOutput{{noise(6000, 10), noise(6000, 11)}}, region(4.0));
  ASSERT_EQ(sink.state, 2);
  const uint64_t length = sink.audio_length;
  const PortalBounds data = shown_bounds(sink);
  PortalBounds v = data;
  v.time_min += 1.0;
  sink.apply_shown_bounds(v);
  const uint64_t kept = sink.cursor();
  // One second into a 4 s region is a quarter of the buffer.
  ASSERT_EQ(kept, length / 4);
  const double huge = std::numeric_limits<double>::max();
  struct Case {
    double time_min, time_max;
    uint64_t end_frame;
  } cases[] = {
      {data.time_max + 1.0, data.time_max + 2.0, length},      // the arrows moved past the end
      {data.time_min - 1.0, data.time_min + 1.0, length / 4},  // a negative frame
      {-huge, huge, length},
      {std::nan(""), data.time_min - 1.0, 0},
  };
  // Each seek is refused with one error and the cursor stays, but end_frame still changes: length
  // for a range past the end or for an unbounded one, length / 4 for a range ending 1 s in, and 0
  // for a NaN start.
  for (const Case& c : cases) {
    const int before = log_count("error Failed to seek_audio_cursor: invalid argument");
    v.time_min = c.time_min;
    v.time_max = c.time_max;
    sink.apply_shown_bounds(v);
    EXPECT_EQ(log_count("error Failed to seek_audio_cursor: invalid argument"), before + 1);
    EXPECT_EQ(sink.cursor(), kept);
    EXPECT_EQ(sink.end_frame, c.end_frame);
    sink.play();  // seeks again: refused again, the cursor stays
    sink.stop();
    // play and stop each seek once more and each is refused, so every case adds three errors in
    // all.
    EXPECT_EQ(log_count("error Failed to seek_audio_cursor: invalid argument"), before + 3);
    EXPECT_EQ(sink.cursor(), kept);
  }
}

TEST_F(AudioPlayback, TimeTextAndProgressBeforeAndAfterData) {
  AudioSink sink;
  // With no buffer the progress is 0 rather than a division by zero.
  EXPECT_EQ(sink.progress_fraction(), 0.0f);  // no buffer yet
  EXPECT_EQ(sink.time_text(), "0:00:00.000 / 0:00:00.000");
  sink.audio_length = 48000ull * 7200;
  sink.cursor_frame = 178728000;
  // 178728000 / 48000 = 3723.5 s = 1 h 2 min 3.5 s; 48000 * 7200 frames make 2 h.
  EXPECT_EQ(sink.time_text(), "1:02:03.500 / 2:00:00.000");
  EXPECT_NEAR(sink.progress_fraction(), 178728000.0 / (48000.0 * 7200), 1e-6);
  sink.cursor_frame = 48000ull * 8000;
  // A cursor past the buffer's end clamps the progress to 1.
  EXPECT_EQ(sink.progress_fraction(), 1.0f);
}

// No device (a driver that cannot open one), or SDL's dummy driver (what a machine without a sound
// card offers): the sink says nothing can be heard, and still draws the samples' picture.
TEST_F(AudioPlayback, WithoutASoundDeviceTheSinkIngestsAndDrawsButCannotBeHeard) {
  // The driver is set before the sink is made; the error count stays at 1 through both passes, so
  // the dummy driver opens without logging a failure.
  for (const char* driver : {"no_such_driver", "dummy"}) {
    SCOPED_TRACE(driver);
    ::setenv("SDL_AUDIODRIVER", driver, 1);
    AudioSink sink;
    sink.reload_config("");
    const bool opens = std::string(driver) == "dummy";
    EXPECT_EQ(sink.device_ready, opens);
    // Even the dummy device reports that no sound can be heard.
    EXPECT_FALSE(sink.plays_sound());
    // The one failure is the first driver's: the dummy opens.
    EXPECT_EQ(log_count("error Failed to open audio playback device"), 1);
    sink.ingest(AudioOutput{{noise(3000, 24), noise(3000, 25)}}, region(1.0));
    EXPECT_EQ(sink.state, 2);
    EXPECT_GT(sink.audio_length, 0u);
    sink.play();
    EXPECT_EQ(sink.device.is_started(), opens);
    sink.stop();
    ASSERT_TRUE(show_room(sink, 400, 300, 20));
    EXPECT_TRUE(has_data(sink));
    std::lock_guard lock(sink.vis_mutex);
    EXPECT_LT(sink.display->bounds.power_min, sink.display->bounds.power_max);
  }
}

// --- Visualisation ---

using AudioVisSink = AudioSinkFixture;

TEST_F(AudioVisSink, ImagesShareTheRoomByTheTimeDirection) {
  AudioSink sink;
  sink.reload_config("");
  sink.ingest(AudioOutput{{noise(20000, 12), noise(20000, 13)}}, region(3.0));
  ASSERT_TRUE(show_room(sink, 800, 600, 30));
  ASSERT_TRUE(has_data(sink));
  // 800 x 600 with the default direction gives 800 x 285 per picture; with time_direction 1 the
  // sizes below are 400 x 570, so the room is split across the other axis.
  EXPECT_EQ(sink.display_size, cv::Size(800, 285));
  {
    std::lock_guard lock(sink.images_mutex);
    EXPECT_EQ(sink.canvas.size(), cv::Size(800, 285));
    EXPECT_EQ(sink.images.psd_image.size(), cv::Size(800, 285));
    EXPECT_EQ(sink.canvas.type(), CV_8UC4);
  }
  {
    std::lock_guard lock(sink.vis_mutex);
    sink.display->time_direction = 1;
  }
  ASSERT_TRUE(recalc_and_wait(sink));
  EXPECT_EQ(sink.display_size, cv::Size(400, 570));
  std::lock_guard lock(sink.images_mutex);
  EXPECT_EQ(sink.images.psd_image.size(), cv::Size(400, 570));
}

TEST_F(AudioVisSink, TooFewSamplesForTheFftAreDroppedUntilTheOrderIsLowered) {
  AudioSink sink;
  sink.reload_config("");
  // 196607 samples hold two whole 65536-sample windows, and that picture is dropped; at 32768 they
  // hold five, which gives the 5 rows of vis_power expected below.
  sink.ingest(AudioOutput{{noise(3 * 65536 - 1, 14), noise(3 * 65536 - 1, 15)}}, region(3.0));
  {
    std::lock_guard lock(sink.vis_mutex);
    sink.fft_order = 16;
  }
  ASSERT_TRUE(show_room(sink, 400, 300, 20));
  EXPECT_FALSE(has_data(sink));
  EXPECT_EQ(log_count("debug NOT enough samples. Use smaller FFT size"), 1);
  {
    std::lock_guard lock(sink.vis_mutex);
    sink.fft_order = 15;
  }
  ASSERT_TRUE(recalc_and_wait(sink));
  EXPECT_TRUE(has_data(sink));
  EXPECT_EQ(sink.vis_power.size(), cv::Size(32768, 5));
  // The count stays at 1: the request at order 15 logs nothing.
  EXPECT_EQ(log_count("NOT enough samples"), 1);
}

TEST_F(AudioVisSink, ZeroSamplesDrawWithATwoDecibelRange) {
  AudioSink sink;
  sink.reload_config("");
  sink.ingest(AudioOutput{{Samples(4096), Samples(4096)}}, region(1.0));
  ASSERT_TRUE(show_room(sink, 400, 300, 20));
  ASSERT_TRUE(has_data(sink));
  std::lock_guard lock(sink.vis_mutex);
  // Zero samples have no power range, so the range becomes -1 to 1 in both the data and the shown
  // bounds.
  EXPECT_EQ(sink.data_bounds.power_min, -1.0);
  EXPECT_EQ(sink.data_bounds.power_max, 1.0);
  EXPECT_EQ(sink.display->bounds.power_min, -1.0);
  EXPECT_EQ(sink.display->bounds.power_max, 1.0);
}

TEST_F(AudioVisSink, RequestsWithoutDataOrThatThrowAreDroppedAndTheWorkerGoesOn) {
  AudioSink sink;
  sink.reload_config("");
  // A request before any ingest is dropped with one log line, and the worker keeps serving the
  // requests that follow.
  ASSERT_TRUE(show_room(sink, 400, 300, 20));  // nothing ingested yet
  EXPECT_FALSE(has_data(sink));
  EXPECT_EQ(log_count("NOT enough samples"), 1);

  sink.ingest(AudioOutput{{noise(4096, 16), noise(4096, 17)}}, region(1.0));
  PortalBounds v = shown_bounds(sink);
  // A zero-width time range makes the picture fail with a logged error; the next valid range still
  // gets a picture.
  v.time_max = v.time_min;  // no time range: the warp refuses it
  ASSERT_TRUE(show_bounds(sink, v));
  EXPECT_FALSE(has_data(sink));
  EXPECT_EQ(log_count("error Audio visualisation failed"), 1);

  v.time_max = v.time_min + 1.0;
  ASSERT_TRUE(show_bounds(sink, v));
  EXPECT_TRUE(has_data(sink));
}

TEST_F(AudioVisSink, ABoundsChangeDuringAPictureGetsAPictureOfItsOwn) {
  // The worker stops at this hold point while it computes, so the bounds change below lands during
  // the first picture.
  testing::HoldPoint computing("audio_sink.picture");
  AudioSink sink;
  sink.reload_config("");
  sink.ingest(AudioOutput{{noise(20000, 12), noise(20000, 13)}}, region(3.0));
  const uint64_t before = sink.requests_done;
  sink.set_content_size(800, 600, 30);
  ASSERT_TRUE(computing.wait_reached());
  // The user lets go of a bounds slider while the first picture is computed.
  PortalBounds later = shown_bounds(sink);
  later.time_max = later.time_min + 1.0;
  sink.apply_shown_bounds(later);
  computing.release();
  // Two finished requests show that the change mid-picture got a request of its own instead of
  // being lost.
  ASSERT_TRUE(testing::wait_until([&] { return sink.requests_done >= before + 2; }));
  EXPECT_TRUE(has_data(sink));
}

TEST_F(AudioVisSink, OneChannelIsShownAsStokesI) {
  AudioSink sink;
  sink.reload_config("");
  sink.ingest(AudioOutput{{noise(4096, 18)}}, region(1.0));
  {
    std::lock_guard lock(sink.vis_mutex);
    // Stokes 3 with a single channel is switched back to 0, logs once, and takes the name of
    // Stokes I.
    sink.stokes = 3;
    sink.stokes_name = stokes_parameter_names[3];
  }
  ASSERT_TRUE(show_room(sink, 400, 300, 20));
  EXPECT_TRUE(has_data(sink));
  EXPECT_EQ(log_count("Unexpected number of channels. Switching to Stokes I"), 1);
  std::lock_guard lock(sink.vis_mutex);
  EXPECT_EQ(sink.stokes, 0u);
  EXPECT_EQ(sink.stokes_name, "I - Total Intensity");
}

// The row (time vertical) or column holding the most pixels near `colour` (the anti-aliased line
// blends a little of its neighbours into its own pixels).
int line_position(const cv::Mat& canvas, const cv::Scalar& colour, bool rows) {
  // A pixel is near when each of its four channels lies within 40 of the colour.
  const auto near = [&](const cv::Vec4b& p) {
    for (int k = 0; k < 4; ++k) {
      if (std::abs(p[k] - colour[k]) > 40) return false;
    }
    return true;
  };
  const int lines = rows ? canvas.rows : canvas.cols;
  int best = -1, best_count = 0;
  // rows picks rows and counts along columns, otherwise the reverse; ties keep the earliest line,
  // and -1 means no pixel was near.
  for (int i = 0; i < lines; ++i) {
    int count = 0;
    const int along = rows ? canvas.cols : canvas.rows;
    for (int j = 0; j < along; ++j) {
      count += near(rows ? canvas.at<cv::Vec4b>(i, j) : canvas.at<cv::Vec4b>(j, i));
    }
    if (count > best_count) best = i, best_count = count;
  }
  return best;
}

TEST_F(AudioVisSink, CursorLineCrossesTheMiddleAtHalfTheShownTime) {
  tolvane_test::write_file(disk_->file("sink.yaml"),
                           "audible_range: {min: 10, max: 6000}\ndirection: 0\ncolormap: 0\n"
                           "cursor_color: \"#FF00FFFF\"\ncursor_linewidth: 1\n");
  AudioSink sink;
  sink.reload_config(disk_->file("sink.yaml"));
  sink.ingest(AudioOutput{{noise(8192, 19), noise(8192, 20)}}, region(2.0));
  ASSERT_TRUE(show_room(sink, 600, 430, 30));
  const cv::Scalar magenta(255, 0, 255, 255);
  // Directions 0 and 2 run time down the rows, 1 and 3 across the columns, as the vertical test
  // below picks.
  for (const int direction : {0, 2, 1, 3}) {
    {
      std::lock_guard lock(sink.vis_mutex);
      sink.display->time_direction = direction;
      EXPECT_EQ(sink.cursor_colour, magenta);
    }
    ASSERT_TRUE(recalc_and_wait(sink));
    ASSERT_TRUE(has_data(sink));
    // Half of audio_length should put the cursor line at half the canvas extent along time, to
    // within one pixel.
    sink.source.cursor = sink.audio_length / 2;
    std::lock_guard lock(sink.images_mutex);
    sink.draw_vis();
    const bool vertical = direction % 2 == 0;
    const int extent = vertical ? sink.canvas.rows : sink.canvas.cols;
    EXPECT_NEAR(line_position(sink.canvas, magenta, vertical), extent / 2.0, 1.0) << direction;
  }
}

TEST_F(AudioVisSink, BadSettingsFilesGiveTheirWarningAndTheDefaults) {
  // Each case first reloads this file and checks audible_max 3000, so the defaults seen afterwards
  // come from the bad file alone.
  const std::string good =
      "audible_range:\n  min: 30\n  max: 3000\ndirection: 3\ncolormap: 5\n"
      "cursor_color: \"#11223344\"\ncursor_linewidth: 2\n";
  // 200 bytes from a fixed seed, so the garbage case is the same on every run.
  std::string random_bytes(200, '\0');
  std::mt19937 rng(7);
  for (char& c : random_bytes) c = static_cast<char>(rng());
  struct Case {
    std::string text;
    std::string warning;
  } cases[] = {
      {"audible_range: {min: 30, max: 3000}\ndirection: 3\ncolormap: 30\n"
       "cursor_color: \"#11223344\"\ncursor_linewidth: 2\n",
       "warning Invalid colormap: 30. Must be in [0, 21]. Using 21=DEEPGREEN"},
      {"audible_range: {min: 30, max: 3000}\ndirection: 3\ncolormap: -1\n"
       "cursor_color: \"#11223344\"\ncursor_linewidth: 2\n",
       "warning Invalid colormap: -1. Must be in [0, 21]. Using 21=DEEPGREEN"},
      {good.substr(0, good.find("colormap") + 4), "warning Failed to reload config: "},
      {"audible_range: {min: 30, max: 3000\n", "warning Failed to reload config: "},
      {random_bytes, "warning Failed to reload config: "},
  };
  AudioSink sink;
  const std::string path = disk_->file("sink.yaml");
  for (const Case& c : cases) {
    tolvane_test::write_file(path, good);
    sink.reload_config(path);
    {
      std::lock_guard lock(sink.range_mutex);
      ASSERT_EQ(sink.audible_max, 3000.0);
    }
    tolvane_test::write_file(path, c.text);
    const int before = log_count(c.warning);
    sink.reload_config(path);
    EXPECT_EQ(log_count(c.warning), before + 1) << c.warning;
    std::lock_guard lock(sink.vis_mutex);
    // Both kinds of failure leave colormap 21: the out-of-range value is replaced by 21, and a
    // file that cannot be read gives the defaults, which hold 21 too.
    EXPECT_EQ(sink.colormap, 21);
    const bool defaults = c.warning.find("Failed") != std::string::npos;
    std::lock_guard range(sink.range_mutex);
    // A file that cannot be read resets the range, the line width and the direction to defaults; a
    // bad colormap alone keeps the rest of the file.
    EXPECT_EQ(sink.audible_max, defaults ? 10000.0 : 3000.0);
    EXPECT_EQ(sink.cursor_linewidth, defaults ? 1 : 2);
    EXPECT_EQ(sink.display->time_direction, defaults ? config_->time_direction : 3);
  }
}

TEST_F(AudioVisSink, SettingsReadBackAsSaved) {
  const std::string path = disk_->file("sink.yaml");
  tolvane_test::write_file(path,
                           "audible_range:\n  min: 30\n  max: 3000\ndirection: 3\ncolormap: 5\n"
                           "cursor_color: \"#11223344\"\ncursor_linewidth: 2\n");
  AudioSink sink;
  sink.reload_config(path);
  {
    std::lock_guard lock(sink.vis_mutex);
    // The first pair of digits is the scalar's third component.
    EXPECT_EQ(sink.cursor_colour, cv::Scalar(0x33, 0x22, 0x11, 0x44));
    EXPECT_EQ(sink.colormap, 5);
  }
  const std::string saved = disk_->file("saved.yaml");
  // Saving writes back the same values and the same colour text that were read.
  sink.save_config(saved);
  const YAML::Node root = YAML::LoadFile(saved);
  EXPECT_EQ(root["audible_range"]["min"].as<double>(), 30.0);
  EXPECT_EQ(root["audible_range"]["max"].as<double>(), 3000.0);
  EXPECT_EQ(root["direction"].as<int>(), 3);
  EXPECT_EQ(root["colormap"].as<int>(), 5);
  EXPECT_EQ(root["cursor_color"].as<std::string>(), "#11223344");
  EXPECT_EQ(root["cursor_linewidth"].as<int>(), 2);
  // A null colour reads as the text "null": opaque black.
  tolvane_test::write_file(path,
                           "audible_range:\n  min: 30\n  max: 3000\ndirection: 3\ncolormap: 5\n"
                           "cursor_color:\ncursor_linewidth: 2\n");
  sink.reload_config(path);
  std::lock_guard lock(sink.vis_mutex);
  EXPECT_EQ(sink.cursor_colour, cv::Scalar(0, 0, 0, 255));
  EXPECT_EQ(sink.cursor_linewidth, 2);
}

// --- Threads (also run in the ThreadSanitizer build) ---

using AudioSinkThreads = AudioSinkFixture;

// The processing thread ingests two channels at i = 0 and 3, one channel at 1 and 4, and nothing
// at 2 and 5, while the loop below plays, seeks, redraws and reloads.
TEST_F(AudioSinkThreads, IngestPanelAndWorkerRunTogether) {
  AudioSink sink;
  sink.reload_config("");
  sink.set_content_size(300, 240, 20);
  std::atomic<bool> done{false};
  std::thread processing([&] {
    const IQChannels two = {noise(4096, 21), noise(4096, 22)};
    const IQChannels one = {noise(2048, 23)};
    for (int i = 0; i < 6; ++i) {
      if (i % 3 == 2) {
        sink.ingest(AudioOutput{}, region(1.0));
      } else {
        sink.ingest(AudioOutput{i % 3 == 0 ? two : one}, region(1.0 + i));
      }
    }
    done = true;
  });
  // The loop runs at least 40 frames and keeps going until the processing thread has finished.
  for (int frame = 0; !done || frame < 40; ++frame) {
    sink.play();
    sink.poll_playback();
    (void)sink.time_text();
    PortalBounds v = shown_bounds(sink);
    v.time_min += 0.01 * (frame % 3);
    sink.apply_shown_bounds(v);
    {
      std::lock_guard lock(sink.vis_mutex);
      sink.fft_order = 4 + frame % 4;
      sink.stokes = frame % 4;
    }
    sink.request_vis_recalc();
    {
      std::lock_guard lock(sink.images_mutex);
      sink.draw_vis();
    }
    if (frame % 5 == 4) sink.reload_config("");
    sink.stop();
  }
  processing.join();
  // The final ingest, at i = 5, had no channels, so the sink ends in state 3.
  EXPECT_EQ(sink.state, 3);  // the last ingest had no channels
  ASSERT_TRUE(recalc_and_wait(sink));
}

}  // namespace
}  // namespace tolvane::test
