#pragma once
// A playback device on SDL2's audio subsystem. The owner (the Client's test tone, each audio sink)
// opens it with a data callback; SDL then calls that callback on the device's own audio thread
// whenever it needs frames, with the output buffer already zeroed, so frames the callback leaves
// alone play as silence.
//
// Threads: init, start, stop and uninit belong to the owner's thread (one at a time per device);
// the callback runs on the audio thread. stop() returns only after a running callback has
// returned, and no callback runs between stop() and the next start(), so the owner may replace
// the callback's data while the device is stopped. A callback that throws is caught on the audio
// thread: that buffer stays silent and the first failure of each opening is logged at error level.
//
// Locks: one process-wide mutex around SDL's subsystem start/stop and the opening and closing of
// devices (SDL's bookkeeping is not thread-safe there); SDL's per-device lock between stop() and
// the callback.
//
// Drivers: SDL picks PipeWire, PulseAudio or ALSA unless SDL_AUDIODRIVER names one. With the
// "disk" driver each opening writes its own file audio-<n>.f32 (n counts the openings of the
// process) in TOLVANE_AUDIO_DISK_DIR, else in the current directory; "dummy" plays nothing and
// allows one device at a time. Both are for headless tests.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/client/audio/audio_format.hpp"

namespace tolvane::audio {

class AudioDevice;

// Fills `output` with `frame_count` interleaved frames in the device's format and channels.
// `input` is null for playback.
using AudioDataCallback = void (*)(AudioDevice& device, void* output, const void* input,
                                   uint32_t frame_count);

struct AudioDeviceConfig {
  SampleFormat format = SampleFormat::f32;
  uint32_t channels = playback_channels;
  uint32_t sample_rate = playback_sample_rate;
  AudioDataCallback data_callback = nullptr;
  void* user_data = nullptr;
  // Receives the callback's failures; null means spdlog's default logger.
  std::shared_ptr<spdlog::logger> logger = nullptr;
};

class AudioDevice {
 public:
  AudioDevice() = default;
  ~AudioDevice();  // uninit()
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;

  // Opens the default playback device, stopped. The device plays exactly the configured format,
  // channels and rate (SDL converts to the hardware's). Returns invalid_args for a bad
  // configuration, invalid_operation when already open, error when SDL cannot open a device
  // (error_text() then says why). Never throws for a missing sound card.
  AudioResult init(const AudioDeviceConfig& config);

  // Lets the audio thread call the callback. invalid_operation (and nothing else) when not open.
  AudioResult start();

  // Stops calling the callback; returns once a callback in progress has returned.
  // invalid_operation when not open.
  AudioResult stop();

  // Stops and closes the device. Does nothing when not open; the device can be opened again.
  void uninit();

  bool is_open() const { return device_id_ != 0; }
  bool is_started() const { return started_; }

  // What the device plays; unknown, 0 and 0 while it is not open.
  SampleFormat format() const { return format_; }
  uint32_t channels() const { return channels_; }
  uint32_t sample_rate() const { return sample_rate_; }
  void* user_data() const { return user_data_; }

  // Why the last init failed (SDL's text), empty after a successful one.
  const std::string& error_text() const { return error_text_; }

  // SDL's driver at the last init ("pulseaudio", "alsa", "disk", "dummy", ...; empty when the
  // subsystem did not start). The dummy driver opens one device and calls it back in real time,
  // but nothing is heard: plays_sound() is false for it as for a device that did not open.
  const std::string& driver() const { return driver_; }
  bool plays_sound() const { return is_open() && driver_ != "dummy"; }

 private:
  // SDL's audio callback (userdata is this device).
  static void sdl_callback(void* userdata, uint8_t* stream, int len);
  void run_callback(uint8_t* stream, int len);

  uint32_t device_id_ = 0;  // SDL_AudioDeviceID; 0 = not open
  bool started_ = false;
  SampleFormat format_ = SampleFormat::unknown;
  uint32_t channels_ = 0;
  uint32_t sample_rate_ = 0;
  uint32_t bytes_per_frame_ = 0;
  AudioDataCallback callback_ = nullptr;
  void* user_data_ = nullptr;
  std::shared_ptr<spdlog::logger> logger_;
  std::string error_text_;
  std::string driver_;
  // Set by the audio thread after it has logged a callback failure; cleared at each init.
  std::atomic<bool> failure_logged_{false};
};

}  // namespace tolvane::audio
