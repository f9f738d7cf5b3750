#pragma once
// Vocabulary of the playback layer: result codes, sample formats and the one stream layout the
// Explorer plays (stereo 32-bit float at 48 kHz), shared by devices, data sources and waveforms.
#include <cstdint>

namespace tolvane::audio {

// Result of a playback call. The numbers are stable: callers log them beside the text.
enum class AudioResult : int {
  success = 0,
  error = -1,
  invalid_args = -2,       // e.g. a seek beyond the end of a source
  invalid_operation = -3,  // e.g. starting a device that is not open
};

// A short description of `result` for log lines ("invalid argument").
const char* audio_result_text(AudioResult result);

enum class SampleFormat {
  unknown,  // a device that is not open
  f32,      // 32-bit float, native byte order
};

// The stream every Explorer device and source uses.
inline constexpr uint32_t playback_channels = 2;
inline constexpr uint32_t playback_sample_rate = 48000;

}  // namespace tolvane::audio
