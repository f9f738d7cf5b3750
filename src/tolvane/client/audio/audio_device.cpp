#include "tolvane/client/audio/audio_device.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include <SDL.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace tolvane::audio {

namespace {

// Frames per SDL buffer: about 21 ms at 48 kHz.
constexpr Uint16 buffer_frames = 1024;

// Guards SDL's subsystem reference counts, its table of open devices, SDL_DISKAUDIOFILE and
// disk_opens.
std::mutex& sdl_mutex() {
  static std::mutex mutex;
  return mutex;
}

uint64_t disk_opens = 0;

// The disk driver writes every device to SDL_DISKAUDIOFILE as it stands at the opening; without
// a name of its own per opening, all devices of a process would write one file.
std::string use_next_disk_file() {
  const char* dir = std::getenv("TOLVANE_AUDIO_DISK_DIR");
  std::filesystem::path path = (dir != nullptr && dir[0] != '\0') ? dir : ".";
  path /= fmt::format("audio-{}.f32", disk_opens++);
  ::setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  return path.string();
}

}  // namespace

AudioDevice::~AudioDevice() { uninit(); }

AudioResult AudioDevice::init(const AudioDeviceConfig& config) {
  if (is_open()) {
    error_text_ = "The audio device is already open";
    return AudioResult::invalid_operation;
  }
  if (config.format != SampleFormat::f32 || config.channels == 0 || config.channels > UINT8_MAX ||
      config.sample_rate == 0 || config.sample_rate > INT_MAX) {
    error_text_ = fmt::format("Unsupported audio stream: {} channels at {} Hz", config.channels,
                              config.sample_rate);
    return AudioResult::invalid_args;
  }
  error_text_.clear();
  driver_.clear();
  logger_ = config.logger ? config.logger : spdlog::default_logger();
  callback_ = config.data_callback;
  user_data_ = config.user_data;
  failure_logged_ = false;

  std::lock_guard lock(sdl_mutex());
  // Audio brings up SDL's event subsystem, which would otherwise take over SIGINT and SIGTERM.
  // Nothing here reads SDL's events, and the programs keep their own signal dispositions.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    error_text_ = SDL_GetError();
    logger_->debug("SDL audio is not available: {}", error_text_);
    return AudioResult::error;
  }
  const char* driver = SDL_GetCurrentAudioDriver();
  const std::string_view driver_name = driver != nullptr ? driver : "";
  driver_ = driver_name;
  if (driver_name == "disk") {
    logger_->debug("Audio device writes {}", use_next_disk_file());
  }

  SDL_AudioSpec wanted{};
  wanted.freq = static_cast<int>(config.sample_rate);
  wanted.format = AUDIO_F32SYS;
  wanted.channels = static_cast<Uint8>(config.channels);
  wanted.samples = buffer_frames;
  wanted.callback = &AudioDevice::sdl_callback;
  wanted.userdata = this;
  SDL_AudioSpec obtained{};
  // No allowed changes: SDL converts to whatever the hardware takes, so the callback always sees
  // the stream asked for here.
  const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
  if (id == 0) {
    error_text_ = SDL_GetError();
    logger_->debug("SDL could not open an audio device (driver \"{}\"): {}", driver_name,
                   error_text_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return AudioResult::error;
  }
  device_id_ = id;
  started_ = false;
  format_ = obtained.format == AUDIO_F32SYS ? SampleFormat::f32 : SampleFormat::unknown;
  channels_ = obtained.channels;
  sample_rate_ = static_cast<uint32_t>(obtained.freq);
  bytes_per_frame_ = channels_ * static_cast<uint32_t>(SDL_AUDIO_BITSIZE(obtained.format) / 8);
  return AudioResult::success;
}

AudioResult AudioDevice::start() {
  if (!is_open()) return AudioResult::invalid_operation;
  SDL_PauseAudioDevice(device_id_, 0);
  started_ = true;
  return AudioResult::success;
}

AudioResult AudioDevice::stop() {
  if (!is_open()) return AudioResult::invalid_operation;
  // Pausing takes the device lock that the audio thread holds around each callback, so this
  // returns only after a running callback has finished, and the thread sees the pause before it
  // calls again.
  SDL_PauseAudioDevice(device_id_, 1);
  started_ = false;
  return AudioResult::success;
}

void AudioDevice::uninit() {
  if (!is_open()) return;
  stop();
  {
    std::lock_guard lock(sdl_mutex());
    SDL_CloseAudioDevice(device_id_);  // joins the audio thread
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  device_id_ = 0;
  format_ = SampleFormat::unknown;
  channels_ = 0;
  sample_rate_ = 0;
  bytes_per_frame_ = 0;
}

void AudioDevice::sdl_callback(void* userdata, uint8_t* stream, int len) {
  static_cast<AudioDevice*>(userdata)->run_callback(stream, len);
}

void AudioDevice::run_callback(uint8_t* stream, int len) {
  // SDL does not clear its buffer between calls; frames the callback does not write must be
  // silence, not the previous buffer played again.
  std::memset(stream, 0, static_cast<size_t>(len));
  if (callback_ == nullptr || bytes_per_frame_ == 0) return;
  const auto frames = static_cast<uint32_t>(len) / bytes_per_frame_;
  // An exception leaving this thread would end the process.
  std::optional<std::string> failure;
  try {
    callback_(*this, stream, nullptr, frames);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown exception in the audio callback";
  }
  if (failure) {
    std::memset(stream, 0, static_cast<size_t>(len));
    if (!failure_logged_.exchange(true)) logger_->error("{}", *failure);
  }
}

}  // namespace tolvane::audio
