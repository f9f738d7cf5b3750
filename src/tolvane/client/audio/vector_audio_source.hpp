#pragma once
// The audio sink's sound in memory: interleaved stereo 32-bit float frames at 48 kHz (sample 2j
// the left, 2j + 1 the right of frame j) and the playback cursor, read by the sink's device.
//
// Threads: read runs on the device's audio thread; seek, get_cursor and get_length on the sink's
// threads, also while the device runs, so the cursor is atomic. `samples` is replaced only while
// the device is stopped (AudioDevice::stop returns after a running callback has finished).
#include <atomic>
#include <cstdint>
#include <vector>

#include "tolvane/client/audio/audio_data_source.hpp"

namespace tolvane::audio {

struct VectorAudioSource : AudioDataSource {
  std::vector<float> samples;
  std::atomic<uint64_t> cursor{0};  // the next frame to play

  // Puts the cursor on frame 0. Always success.
  AudioResult init();

  // Whole frames only: an odd last float is not part of any frame.
  uint64_t frames() const { return samples.size() / 2; }

  // Copies min(frame_count, frames - cursor) frames; success also when that is 0.
  AudioResult read(void* output, uint64_t frame_count, uint64_t* frames_read) override;
  // The end itself is a valid place; beyond it invalid_args and the cursor stays.
  AudioResult seek(uint64_t frame) override;
  // f32, 2 channels, 48000 Hz.
  AudioResult get_data_format(SampleFormat* format, uint32_t* channels,
                              uint32_t* sample_rate) override;
  AudioResult get_cursor(uint64_t* cursor_out) override;
  AudioResult get_length(uint64_t* length) override;
};

}  // namespace tolvane::audio
