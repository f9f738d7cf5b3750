#pragma once
// Data callbacks of the Explorer's playback devices. They run on a device's audio thread; what
// they throw is caught and logged there by AudioDevice (the buffer then stays silent).
#include <cstdint>

#include "tolvane/client/audio/audio_device.hpp"

namespace tolvane::audio {

// The test tone of the audible-range editor: fills the buffer from the SineWaveform that is the
// device's user data. Throws std::runtime_error "Unexpected format" unless the device plays
// 32-bit floats, "Unexpected number of channels" unless it (and the tone) has two channels, and
// "Unexpected null user data" without a tone.
void test_tone_callback(AudioDevice& device, void* output, const void* input, uint32_t frame_count);

// An audio sink's device: reads up to `frame_count` frames from the device's user data, which
// must be an AudioDataSource* (converted to void* from that type); frames it does not deliver (at
// the end of the buffer) stay silent. Throws std::runtime_error "Unexpected number of channels"
// unless the device plays two channels, and "Unexpected null user data" without a source.
void sink_playback_callback(AudioDevice& device, void* output, const void* input,
                            uint32_t frame_count);

}  // namespace tolvane::audio
