#pragma once
// The test tone: a sine wave as interleaved 32-bit floats, the same sample on every channel.
// The phase is a double in [0, 1) that carries on from one read to the next, so a tone read in
// pieces is the tone read at once. Not locked: the owner re-initialises it only while the device
// that reads it is stopped.
#include <cstdint>

#include "tolvane/client/audio/audio_format.hpp"

namespace tolvane::audio {

struct SineWaveformConfig {
  double amplitude = 0.0;
  double frequency_hz = 0.0;
  uint32_t channels = playback_channels;
  uint32_t sample_rate = playback_sample_rate;
};

class SineWaveform {
 public:
  // Restarts the tone at phase 0. invalid_args (and the tone unchanged) for no channels, no rate,
  // or a non-finite amplitude or frequency.
  AudioResult init(const SineWaveformConfig& config);

  // Writes `frames` frames of channels() samples each to `output`; until init, nothing.
  void read(float* output, uint64_t frames);

  uint32_t channels() const { return config_.channels; }
  uint32_t sample_rate() const { return config_.sample_rate; }

 private:
  SineWaveformConfig config_{.channels = 0, .sample_rate = 0};
  double phase_ = 0.0;      // in cycles, [0, 1)
  double increment_ = 0.0;  // cycles per frame, [0, 1)
};

}  // namespace tolvane::audio
