// The test tone generator and the data-source read that playback callbacks go through.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tolvane/client/audio/audio_data_source.hpp"
#include "tolvane/client/audio/sine_waveform.hpp"

using namespace tolvane::audio;

TEST(Audio, SineWaveformReadInPiecesEqualsOneRead) {
  const SineWaveformConfig config{.amplitude = 0.5, .frequency_hz = 440};
  SineWaveform whole, pieces;
  ASSERT_EQ(whole.init(config), AudioResult::success);
  ASSERT_EQ(pieces.init(config), AudioResult::success);
  std::vector<float> expected(48000 * 2), got(48000 * 2);
  whole.read(expected.data(), 48000);
  // Sizes cycle 1, 511, 1024 (1536 frames per cycle), and the last piece is cut by min to reach
  // exactly 48000. Stereo, so frame `done` starts at float 2 * done.
  const uint64_t sizes[] = {1, 511, 1024};
  for (uint64_t done = 0, i = 0; done < 48000; ++i) {
    const uint64_t n = std::min<uint64_t>(sizes[i % 3], 48000 - done);
    pieces.read(got.data() + 2 * done, n);
    done += n;
  }
  for (size_t k = 0; k < expected.size(); ++k) ASSERT_NEAR(got[k], expected[k], 1e-6) << k;
  // Both channels carry 0.5 sin(2 pi 440 t), the phase carried over a whole second.
  for (size_t frame : {0, 1, 109, 24000, 47999}) {
    const double t = frame / 48000.0;
    EXPECT_NEAR(expected[2 * frame], 0.5 * std::sin(2 * std::numbers::pi * 440 * t), 1e-6);
    EXPECT_EQ(expected[2 * frame], expected[2 * frame + 1]);
  }
}

TEST(Audio, SineWaveformRefusesAnUnplayableTone) {
  SineWaveform tone;
  // Each invalid config is refused on its own: zero channels, zero sample rate, NaN frequency.
  EXPECT_EQ(tone.init({.amplitude = 0.5, .frequency_hz = 440, .channels = 0}),
            AudioResult::invalid_args);
  EXPECT_EQ(tone.init({.amplitude = 0.5, .frequency_hz = 440, .sample_rate = 0}),
            AudioResult::invalid_args);
  EXPECT_EQ(tone.init({.amplitude = 0.5, .frequency_hz = NAN}), AudioResult::invalid_args);
  // Until a tone is set, nothing is written.
  std::vector<float> out(4, 7.0f);
  // After only failed inits, read leaves the buffer untouched.
  tone.read(out.data(), 2);
  EXPECT_EQ(out, std::vector<float>(4, 7.0f));
}

namespace {

// Claims to deliver `claims` frames whatever is asked, writing none.
struct Boastful : AudioDataSource {
  uint64_t claims = 0;
  uint64_t asked = 0;
  AudioResult read(void*, uint64_t frame_count, uint64_t* frames_read) override {
    asked = frame_count;
    *frames_read = claims;
    return AudioResult::success;
  }
  AudioResult seek(uint64_t) override { return AudioResult::success; }
  AudioResult get_data_format(SampleFormat*, uint32_t*, uint32_t*) override {
    return AudioResult::success;
  }
  AudioResult get_cursor(uint64_t*) override { return AudioResult::success; }
  AudioResult get_length(uint64_t*) override { return AudioResult::success; }
};

}  // namespace

// data_source_read clamps the source's count to the frames asked: a claim of 3 gives 3 and a claim
// of 9 gives 4. A null count pointer is accepted; a null source fails with invalid_args and sets
// the count to 0.
TEST(Audio, DataSourceReadReportsAtMostTheFramesAsked) {
  Boastful source;
  float out[8];
  uint64_t frames = 99;
  source.claims = 3;
  EXPECT_EQ(data_source_read(&source, out, 4, &frames), AudioResult::success);
  EXPECT_EQ(source.asked, 4u);
  EXPECT_EQ(frames, 3u);
  source.claims = 9;
  EXPECT_EQ(data_source_read(&source, out, 4, &frames), AudioResult::success);
  EXPECT_EQ(frames, 4u);
  EXPECT_EQ(data_source_read(&source, out, 4, nullptr), AudioResult::success);
  EXPECT_EQ(data_source_read(nullptr, out, 4, &frames), AudioResult::invalid_args);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(data_source_read(&source, nullptr, 4, &frames), AudioResult::invalid_args);
}
