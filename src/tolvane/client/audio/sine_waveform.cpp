/*
 * Produces the test tone. init checks the config and precomputes the phase step per frame. read
 * computes one sine sample per frame, copies it to every channel and advances the phase.
 */
#include "tolvane/client/audio/sine_waveform.hpp"

#include <cmath>
#include <numbers>

namespace tolvane::audio {

AudioResult SineWaveform::init(const SineWaveformConfig& config) {
  if (config.channels == 0 || config.sample_rate == 0 || !std::isfinite(config.amplitude) ||
      !std::isfinite(config.frequency_hz)) {
    return AudioResult::invalid_args;
  }
  config_ = config;
  phase_ = 0.0;
  const double cycles = config.frequency_hz / config.sample_rate;
  // A sine depends only on the fractional cycles per frame, so the step stays in [0, 1). For
  // example, 1000 Hz at 48000 Hz gives 0.0208…, and 50000 Hz gives 1.0416…, which becomes 0.0416….
  increment_ = cycles - std::floor(cycles);
  return AudioResult::success;
}

void SineWaveform::read(float* output, uint64_t frames) {
  const uint32_t channels = config_.channels;
  for (uint64_t i = 0; i < frames; ++i) {
    const auto sample =
        static_cast<float>(config_.amplitude * std::sin(2.0 * std::numbers::pi * phase_));
    for (uint32_t c = 0; c < channels; ++c) *output++ = sample;
    phase_ += increment_;
    // One subtraction is enough because both the phase and the step are below 1, so their sum is
    // below 2.
    if (phase_ >= 1.0) phase_ -= 1.0;
  }
}

}  // namespace tolvane::audio
