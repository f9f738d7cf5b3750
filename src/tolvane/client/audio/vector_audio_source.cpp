/*
 * Serves stereo float frames from memory. read copies from `samples` at the atomic cursor and
 * advances it, and seek moves the cursor within [0, frames()]. The getters report the fixed f32,
 * two-channel, 48000 Hz layout and a length in whole frames.
 */
#include "tolvane/client/audio/vector_audio_source.hpp"

#include <algorithm>
#include <cstring>

namespace tolvane::audio {

AudioResult VectorAudioSource::init() {
  cursor = 0;
  return AudioResult::success;
}

AudioResult VectorAudioSource::read(void* output, uint64_t frame_count, uint64_t* frames_read) {
  const uint64_t total = frames();
  uint64_t seen = cursor.load();
  // A cursor beyond the end, for example after `samples` shrank, is treated as the end. That keeps
  // total - at from underflowing, and n is then 0.
  const uint64_t at = std::min(seen, total);
  const uint64_t n = std::min(frame_count, total - at);
  if (n > 0) {
    // Each frame is two floats, so frame `at` starts at float 2*at. Copying 3 frames from frame 5
    // moves floats 10 to 15.
    std::memcpy(output, samples.data() + 2 * at, static_cast<size_t>(n) * 2 * sizeof(float));
  }
  // A seek from the owner's thread during the copy wins: the next read starts where it asked.
  cursor.compare_exchange_strong(seen, at + n);
  if (frames_read != nullptr) *frames_read = n;
  return AudioResult::success;
}

AudioResult VectorAudioSource::seek(uint64_t frame) {
  if (frame > frames()) return AudioResult::invalid_args;
  cursor = frame;
  return AudioResult::success;
}

AudioResult VectorAudioSource::get_data_format(SampleFormat* format, uint32_t* channels,
                                               uint32_t* sample_rate) {
  if (format != nullptr) *format = SampleFormat::f32;
  if (channels != nullptr) *channels = playback_channels;
  if (sample_rate != nullptr) *sample_rate = playback_sample_rate;
  return AudioResult::success;
}

AudioResult VectorAudioSource::get_cursor(uint64_t* cursor_out) {
  if (cursor_out != nullptr) *cursor_out = cursor.load();
  return AudioResult::success;
}

AudioResult VectorAudioSource::get_length(uint64_t* length) {
  if (length != nullptr) *length = frames();
  return AudioResult::success;
}

}  // namespace tolvane::audio
