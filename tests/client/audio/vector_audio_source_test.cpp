// The audio sink's in-memory source and the sink's playback callback: frame arithmetic at the
// end of the buffer, seeks, and what the device plays through the callback (disk driver).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "support/disk_audio.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/audio/audio_device.hpp"
#include "tolvane/client/audio/playback_callbacks.hpp"
#include "tolvane/client/audio/vector_audio_source.hpp"

using namespace tolvane::audio;
using tolvane::testing::CapturingLogger;
using tolvane::testing::ScratchDir;

namespace {

// Sample i holds i.
void fill_ramp(VectorAudioSource& source, size_t floats) {
  source.samples.resize(floats);
  std::iota(source.samples.begin(), source.samples.end(), 0.0f);
  EXPECT_EQ(source.init(), AudioResult::success);
}

uint64_t cursor_of(VectorAudioSource& source) {
  uint64_t cursor = 99;
  EXPECT_EQ(source.get_cursor(&cursor), AudioResult::success);
  return cursor;
}

}  // namespace

TEST(VectorAudioSource, ReadsStopAtTheEndAndStillSucceed) {
  VectorAudioSource source;
  fill_ramp(source, 10);
  uint64_t length = 0;
  EXPECT_EQ(source.get_length(&length), AudioResult::success);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(cursor_of(source), 0u);

  ASSERT_EQ(source.seek(3), AudioResult::success);
  std::vector<float> out(8, -1.0f);
  uint64_t frames = 99;
  EXPECT_EQ(source.read(out.data(), 4, &frames), AudioResult::success);
  EXPECT_EQ(frames, 2u);
  EXPECT_EQ(out, (std::vector<float>{6, 7, 8, 9, -1, -1, -1, -1}));
  EXPECT_EQ(cursor_of(source), 5u);
  EXPECT_EQ(source.read(out.data(), 4, &frames), AudioResult::success);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(cursor_of(source), 5u);
  // Through the generic read the callback uses, and without a count.
  ASSERT_EQ(source.seek(1), AudioResult::success);
  EXPECT_EQ(data_source_read(&source, out.data(), 1, &frames), AudioResult::success);
  EXPECT_EQ(frames, 1u);
  EXPECT_EQ(out[0], 2.0f);
  EXPECT_EQ(source.read(out.data(), 1, nullptr), AudioResult::success);
  EXPECT_EQ(cursor_of(source), 3u);
}

TEST(VectorAudioSource, SeekAllowsTheEndAndRefusesBeyondIt) {
  VectorAudioSource source;
  fill_ramp(source, 10);
  EXPECT_EQ(source.seek(5), AudioResult::success);
  EXPECT_EQ(cursor_of(source), 5u);
  ASSERT_EQ(source.seek(2), AudioResult::success);
  EXPECT_EQ(source.seek(6), AudioResult::invalid_args);
  EXPECT_EQ(static_cast<int>(source.seek(UINT64_MAX)), -2);
  EXPECT_EQ(cursor_of(source), 2u);
  EXPECT_STREQ(audio_result_text(source.seek(6)), "invalid argument");
}

TEST(VectorAudioSource, OddLastFloatIsNoFrameAndFormatIsFixed) {
  VectorAudioSource source;
  fill_ramp(source, 7);
  uint64_t length = 0;
  source.get_length(&length);
  EXPECT_EQ(length, 3u);
  std::vector<float> out(8, -1.0f);
  uint64_t frames = 0;
  source.read(out.data(), 4, &frames);
  EXPECT_EQ(frames, 3u);
  EXPECT_EQ(out[5], 5.0f);
  EXPECT_EQ(out[6], -1.0f);  // float 6 is not played
  EXPECT_EQ(source.seek(4), AudioResult::invalid_args);

  SampleFormat format = SampleFormat::unknown;
  uint32_t channels = 0, rate = 0;
  EXPECT_EQ(source.get_data_format(&format, &channels, &rate), AudioResult::success);
  EXPECT_EQ(format, SampleFormat::f32);
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(source.get_data_format(nullptr, nullptr, nullptr), AudioResult::success);
}

TEST(VectorAudioSource, SinkCallbackPlaysTheBufferThenSilenceAndSurvivesNoSource) {
  ScratchDir dir;
  tolvane::testing::use_disk_audio(dir);
  // 3000 frames of distinct non-zero values, then the device keeps asking.
  VectorAudioSource source;
  source.samples.resize(6000);
  for (size_t i = 0; i < source.samples.size(); ++i) source.samples[i] = 1.0f + i;
  ASSERT_EQ(source.init(), AudioResult::success);
  CapturingLogger log;
  AudioDevice playing, empty;
  ASSERT_EQ(playing.init({.data_callback = sink_playback_callback,
                          .user_data = static_cast<AudioDataSource*>(&source)}),
            AudioResult::success)
      << playing.error_text();
  ASSERT_EQ(empty.init({.data_callback = sink_playback_callback, .logger = log.get()}),
            AudioResult::success);
  ASSERT_EQ(playing.start(), AudioResult::success);
  ASSERT_EQ(empty.start(), AudioResult::success);
  const auto files = tolvane::testing::disk_audio_files(dir);
  ASSERT_EQ(files.size(), 2u);
  // The device writes silence until started, for as long as the machine takes to get there: wait
  // until the file holds, from its first sound on, the buffer and 1024 frames after it.
  const auto first_sound = [](const std::vector<float>& samples) {
    return std::find_if(samples.begin(), samples.end(), [](float s) { return s != 0; });
  };
  ASSERT_TRUE(tolvane::testing::wait_until([&] {
    const auto written = tolvane::testing::read_f32_file(files[0]);
    return written.size() >= 10000 && written.end() - first_sound(written) >= 6000 + 2 * 1024 &&
           tolvane::testing::disk_audio_frames(files[1]) >= 2048;
  }));
  playing.uninit();
  empty.uninit();

  const auto played = tolvane::testing::read_f32_file(files[0]);
  ASSERT_GE(played.size(), 10000u);
  // Silence until the start; the buffer follows in order, then silence again.
  const auto first = first_sound(played);
  ASSERT_LE(played.end() - first, static_cast<std::ptrdiff_t>(played.size()));
  ASSERT_GE(played.end() - first, 6000 + 2 * 1024);
  EXPECT_TRUE(std::equal(source.samples.begin(), source.samples.end(), first));
  EXPECT_TRUE(std::all_of(first + 6000, played.end(), [](float s) { return s == 0; }));
  EXPECT_EQ(cursor_of(source), 3000u);

  const auto silent = tolvane::testing::read_f32_file(files[1]);
  EXPECT_FALSE(silent.empty());
  EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float s) { return s == 0; }));
  // One line for the whole run (besides the disk driver's debug line).
  const std::string text = log.text();
  EXPECT_EQ(text.find("error Unexpected null user data\n"), text.rfind("error"));
  EXPECT_NE(text.find("error Unexpected null user data\n"), std::string::npos);
}
