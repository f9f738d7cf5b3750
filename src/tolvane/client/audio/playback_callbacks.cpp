#include "tolvane/client/audio/playback_callbacks.hpp"

#include <stdexcept>

#include "tolvane/client/audio/audio_data_source.hpp"
#include "tolvane/client/audio/sine_waveform.hpp"

namespace tolvane::audio {

void test_tone_callback(AudioDevice& device, void* output, const void* /*input*/,
                        uint32_t frame_count) {
  if (device.format() != SampleFormat::f32) throw std::runtime_error("Unexpected format");
  if (device.channels() != playback_channels) {
    throw std::runtime_error("Unexpected number of channels");
  }
  auto* tone = static_cast<SineWaveform*>(device.user_data());
  if (tone == nullptr) throw std::runtime_error("Unexpected null user data");
  // A tone of more channels than the buffer has frames for would write past its end.
  if (tone->channels() != device.channels()) {
    throw std::runtime_error("Unexpected number of channels");
  }
  tone->read(static_cast<float*>(output), frame_count);
}

void sink_playback_callback(AudioDevice& device, void* output, const void* /*input*/,
                            uint32_t frame_count) {
  if (device.channels() != playback_channels) {
    throw std::runtime_error("Unexpected number of channels");
  }
  auto* source = static_cast<AudioDataSource*>(device.user_data());
  if (source == nullptr) throw std::runtime_error("Unexpected null user data");
  // The buffer arrives zeroed: what the source does not deliver plays as silence, so neither the
  // result nor the count matters here.
  data_source_read(source, output, frame_count, nullptr);
}

}  // namespace tolvane::audio
