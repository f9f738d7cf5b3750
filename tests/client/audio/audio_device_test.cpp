// The SDL playback layer under SDL's headless drivers. ctest runs each case in its own process;
// each picks its driver before its first opening (SDL reads SDL_AUDIODRIVER when the audio
// subsystem starts, and every case closes its devices, so the binary also runs whole).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/audio/audio_device.hpp"
#include "tolvane/client/audio/playback_callbacks.hpp"
#include "tolvane/client/audio/sine_waveform.hpp"
#include "tolvane/common/platform.hpp"

using namespace tolvane::audio;
using namespace std::chrono_literals;
using tolvane::testing::CapturingLogger;
using tolvane::testing::ScratchDir;

namespace {

// Overwrites any earlier value, and must run before the first device opens, because SDL reads the
// driver when the audio subsystem starts. Without a directory the disk variable is left as it was.
void use_driver(const char* driver, const ScratchDir* disk_dir = nullptr) {
  ::setenv("SDL_AUDIODRIVER", driver, 1);
  if (disk_dir != nullptr) ::setenv("TOLVANE_AUDIO_DISK_DIR", disk_dir->str().c_str(), 1);
}

// Only the callback, the tone as user data and the logger are set; every other field keeps its
// default.
AudioDeviceConfig tone_device(SineWaveform* tone, std::shared_ptr<spdlog::logger> logger = {}) {
  return {.data_callback = test_tone_callback, .user_data = tone, .logger = std::move(logger)};
}

// Amplitude 0.5 is the peak that expect_tone checks. EXPECT rather than ASSERT, because gtest's
// ASSERT cannot be used in a function that returns a value.
SineWaveform make_tone(double frequency_hz) {
  SineWaveform tone;
  EXPECT_EQ(tone.init({.amplitude = 0.5, .frequency_hz = frequency_hz}), AudioResult::success);
  return tone;
}

// Polls every 5 ms and gives up with false once the limit has passed; the 60 s default only guards
// against a hang.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The disk driver's files audio-<n>.f32 in the order the devices were opened.
std::vector<std::filesystem::path> disk_files(const ScratchDir& dir) {
  // Pairs of (n, path) sort by the number first, so audio-10 comes after audio-2, where a string
  // sort would put it before. substr(6) skips "audio-", and stoi stops at ".f32".
  std::vector<std::pair<int, std::filesystem::path>> numbered;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("audio-") && name.ends_with(".f32")) {
      numbered.emplace_back(std::stoi(name.substr(6)), entry.path());
    }
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::filesystem::path> paths;
  for (auto& [n, path] : numbered) paths.push_back(path);
  return paths;
}

// Lets the disk devices write at least `seconds` of stereo float32 each (real-time pace).
void play_for(const ScratchDir& dir, size_t devices, double seconds) {
  // Assumes 48000 Hz stereo float32: 0.3 s gives 14400 frames × 2 channels × 4 bytes = 115200
  // bytes.
  const auto bytes = static_cast<uintmax_t>(seconds * 48000) * 2 * sizeof(float);
  // Succeeds only once exactly `devices` files exist and each has reached the size; a missing or
  // extra file keeps it waiting.
  ASSERT_TRUE(wait_until([&] {
    const auto files = disk_files(dir);
    return files.size() == devices && std::all_of(files.begin(), files.end(), [&](auto& f) {
             return std::filesystem::file_size(f) >= bytes;
           });
  }));
}

// Reads the whole file; a trailing partial float is dropped by the integer division.
std::vector<float> read_floats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The stretch of a stereo file between its first and last non-zero frame (the device writes
// silence while it is stopped).
struct Played {
  size_t frames = 0;
  float peak = 0;
  int crossings = 0;  // sign changes of the left channel
  bool channels_equal = true;
};

// A frame counts as sound if either channel is non-zero. If no frame does, first stays at total
// and an empty Played is returned; otherwise, e.g. sound in frames 10..19 gives frames = 10.
Played played(const std::vector<float>& samples) {
  const size_t total = samples.size() / 2;
  size_t first = total, last = 0;
  for (size_t i = 0; i < total; ++i) {
    if (samples[2 * i] != 0.0f || samples[2 * i + 1] != 0.0f) {
      first = std::min(first, i);
      last = i;
    }
  }
  Played p;
  if (first == total) return p;
  p.frames = last - first + 1;
  for (size_t i = first; i <= last; ++i) {
    const float left = samples[2 * i];
    p.peak = std::max(p.peak, std::abs(left));
    p.channels_equal = p.channels_equal && left == samples[2 * i + 1];
    // Compares each left sample with the previous frame's left sample (two floats back); zero
    // counts as non-negative.
    if (i > first && (left < 0) != (samples[2 * i - 2] < 0)) ++p.crossings;
  }
  return p;
}

// A sine crosses zero twice per period, so over frames/48000 seconds it makes 2·f·frames/48000
// crossings: 440 Hz over 14400 frames gives 264, within ±2.
void expect_tone(const Played& p, double frequency_hz) {
  ASSERT_GE(p.frames, 4096u);
  EXPECT_TRUE(p.channels_equal);
  EXPECT_NEAR(p.peak, 0.5, 1e-3);
  EXPECT_NEAR(p.crossings, 2 * frequency_hz * p.frames / 48000.0, 2.0) << frequency_hz << " Hz";
}

}  // namespace

TEST(Audio, DiskToneIsASineOfItsAmplitudeAndFrequencyOnBothChannels) {
  ScratchDir dir;
  use_driver("disk", &dir);
  SineWaveform tone = make_tone(440);
  AudioDevice device;
  ASSERT_EQ(device.init(tone_device(&tone)), AudioResult::success) << device.error_text();
  ASSERT_EQ(device.start(), AudioResult::success);
  play_for(dir, 1, 0.3);
  // Closing the device before reading lets the driver finish writing its file.
  device.uninit();
  const auto files = disk_files(dir);
  ASSERT_EQ(files.size(), 1u);
  expect_tone(played(read_floats(files[0])), 440);
}

// Keeps only the lines that start with "error ", so lines at other levels do not change the
// comparison.
std::string error_lines(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("error ")) out += line + "\n";
  }
  return out;
}

// Scribbles over its buffer, then fails as the tone callback does without a tone.
void scribbling_thrower(AudioDevice& device, void* output, const void* input, uint32_t frames) {
  // Assumes float output. This device is given no user data, so the tone callback throws after the
  // buffer is already filled with ones.
  std::fill_n(static_cast<float*>(output), frames * device.channels(), 1.0f);
  test_tone_callback(device, output, input, frames);
}

// Writes a buffer of ones on its first call and nothing afterwards.
void writes_once(AudioDevice& device, void* output, const void*, uint32_t frames) {
  // exchange returns the earlier value, so only the first call fills the buffer; frames * 2
  // assumes stereo.
  auto* done = static_cast<std::atomic<bool>*>(device.user_data());
  if (!done->exchange(true)) std::fill_n(static_cast<float*>(output), frames * 2, 1.0f);
}

TEST(Audio, DiskDevicesEachWriteOnlyWhatTheirCallbackProduced) {
  ScratchDir dir;
  use_driver("disk", &dir);
  SineWaveform low = make_tone(440);
  SineWaveform high = make_tone(660);
  CapturingLogger log;
  std::atomic<bool> wrote{false};
  // The disk driver lets all four devices be open at once, and opening them in index order makes
  // files[i] the output of devices[i].
  AudioDevice devices[4];
  ASSERT_EQ(devices[0].init(tone_device(&low)), AudioResult::success);
  ASSERT_EQ(devices[1].init(tone_device(&high)), AudioResult::success);
  ASSERT_EQ(devices[2].init({.data_callback = scribbling_thrower, .logger = log.get()}),
            AudioResult::success);
  ASSERT_EQ(devices[3].init({.data_callback = writes_once, .user_data = &wrote}),
            AudioResult::success);
  for (auto& device : devices) ASSERT_EQ(device.start(), AudioResult::success);
  play_for(dir, 4, 0.3);
  for (auto& device : devices) device.uninit();

  const auto files = disk_files(dir);
  ASSERT_EQ(files.size(), 4u);
  expect_tone(played(read_floats(files[0])), 440);
  expect_tone(played(read_floats(files[1])), 660);
  // The exception stayed on the audio thread: silence instead of the scribbles, one log line.
  const auto thrown = read_floats(files[2]);
  EXPECT_FALSE(thrown.empty());
  EXPECT_TRUE(std::all_of(thrown.begin(), thrown.end(), [](float s) { return s == 0.0f; }));
  EXPECT_EQ(error_lines(log.text()), "error Unexpected null user data\n");
  // SDL hands the callback the same buffer again: what it does not write must not replay.
  EXPECT_TRUE(wrote);
  // Exactly one callback's worth of ones: the 1024 frames written on the first call, with the
  // later untouched buffers written as silence.
  EXPECT_EQ(played(read_floats(files[3])).frames, 1024u);
}

namespace {

// Atomic because the callback writes on the audio thread while the test thread reads.
struct Counting {
  std::atomic<int> calls{0};
  std::atomic<bool> stream_as_asked{true};
};

// Any call with a different stream clears the flag for good; nothing sets it back.
void counting_callback(AudioDevice& device, void*, const void*, uint32_t frames) {
  auto* c = static_cast<Counting*>(device.user_data());
  if (device.format() != SampleFormat::f32 || device.channels() != 2 ||
      device.sample_rate() != 48000 || frames != 1024) {
    c->stream_as_asked = false;
  }
  ++c->calls;
}

}  // namespace

TEST(Audio, DummyOpensTheStreamAskedForAndRefusesASecondDevice) {
  use_driver("dummy");
  Counting counting;
  AudioDevice first;
  ASSERT_EQ(first.init({.data_callback = counting_callback, .user_data = &counting}),
            AudioResult::success)
      << first.error_text();
  EXPECT_EQ(first.format(), SampleFormat::f32);
  EXPECT_EQ(first.channels(), 2u);
  EXPECT_EQ(first.sample_rate(), 48000u);
  ASSERT_EQ(first.start(), AudioResult::success);
  // At least one callback must have run, so the first device is playing before the second opening
  // is tried.
  ASSERT_TRUE(wait_until([&] { return counting.calls > 0; }));

  AudioDevice second;
  EXPECT_EQ(second.init({.data_callback = counting_callback, .user_data = &counting}),
            AudioResult::error);
  EXPECT_EQ(second.error_text(), "Audio device already open");
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(second.start(), AudioResult::invalid_operation);

  // After the refused opening the first device must still be called back: more than two further
  // calls.
  const int before = counting.calls;
  EXPECT_TRUE(wait_until([&] { return counting.calls > before + 2; })) << "first device stalled";
  EXPECT_TRUE(counting.stream_as_asked);
}

namespace {

// A callback that stays inside until the test lets it go (the limit only guards against a hang).
struct HeldCallback {
  // inside and finished are read by the test thread; released is guarded by mutex and waited on
  // through cv.
  std::atomic<bool> inside{false};
  std::atomic<int> finished{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;

  // Setting the flag under the lock means a callback cannot check the predicate and then miss the
  // notification before it waits.
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

void held_callback(AudioDevice& device, void*, const void*, uint32_t) {
  auto* held = static_cast<HeldCallback*>(device.user_data());
  held->inside = true;
  {
    std::unique_lock lock(held->mutex);
    // Once released stays true, every later callback passes straight through.
    held->cv.wait_for(lock, 60s, [held] { return held->released; });
  }
  held->inside = false;
  ++held->finished;
}

}  // namespace

TEST(Audio, StopReturnsAfterTheRunningCallbackAndNoneRunsAfter) {
  use_driver("dummy");
  HeldCallback held;
  AudioDevice device;
  ASSERT_EQ(device.init({.data_callback = held_callback, .user_data = &held}),
            AudioResult::success);
  ASSERT_EQ(device.start(), AudioResult::success);
  ASSERT_TRUE(wait_until([&] { return held.inside.load(); }));
  const int finished_before = held.finished;
  // Run on another thread because stop blocks for as long as the callback is held.
  auto stopping = std::async(std::launch::async, [&] { return device.stop(); });
  // While the callback is inside, the stop cannot return.
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
  held.release();
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(stopping.get(), AudioResult::success);
  EXPECT_FALSE(held.inside);
  // Stop waited for the held callback to finish; over the next 500 ms the count must not grow, so
  // no callback runs after stop.
  EXPECT_GT(held.finished, finished_before);
  const int finished_at_stop = held.finished;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(held.finished, finished_at_stop);
  EXPECT_FALSE(held.inside);
}

TEST(Audio, CallsOnADeviceThatIsNotOpenAreHarmless) {
  use_driver("dummy");
  AudioDevice device;
  EXPECT_EQ(device.start(), AudioResult::invalid_operation);
  EXPECT_EQ(device.stop(), AudioResult::invalid_operation);
  EXPECT_FALSE(device.is_started());
  device.uninit();
  // No callback and zero channels: refused with invalid_args, and the device stays closed.
  EXPECT_EQ(device.init({.channels = 0}), AudioResult::invalid_args);
  EXPECT_FALSE(device.is_open());

  // Open, started, closed twice, then opened again: the subsystem counts stay paired.
  Counting counting;
  // The second round shows that a device closed twice can open again. Opening an open device is an
  // invalid_operation, and closing resets channels to 0.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(device.init({.data_callback = counting_callback, .user_data = &counting}),
              AudioResult::success)
        << device.error_text();
    EXPECT_EQ(device.init({}), AudioResult::invalid_operation);
    ASSERT_EQ(device.start(), AudioResult::success);
    device.uninit();
    device.uninit();
    EXPECT_FALSE(device.is_open());
    EXPECT_EQ(device.channels(), 0u);
    EXPECT_EQ(device.start(), AudioResult::invalid_operation);
  }
}

TEST(Audio, TestToneCallbackRefusesAnUnexpectedDevice) {
  use_driver("dummy");
  SineWaveform stereo = make_tone(440);
  SineWaveform mono;
  ASSERT_EQ(mono.init({.amplitude = 0.5, .frequency_hz = 440, .channels = 1}),
            AudioResult::success);
  struct Case {
    const char* name;
    bool open;
    uint32_t channels;
    SineWaveform* tone;
    const char* message;
  };
  const Case cases[] = {
      {"not open", false, 2, &stereo, "Unexpected format"},
      {"mono device", true, 1, &mono, "Unexpected number of channels"},
      {"no tone", true, 2, nullptr, "Unexpected null user data"},
      {"mono tone on stereo device", true, 2, &mono, "Unexpected number of channels"},
  };
  // 2048 floats: room for 1024 stereo frames. The callback is called directly on the test thread,
  // not through a started device.
  std::vector<float> buffer(2048);
  for (const auto& c : cases) {
    AudioDevice device;
    if (c.open) {
      // Opens with no data callback; the device is never started.
      ASSERT_EQ(device.init({.channels = c.channels, .user_data = c.tone}), AudioResult::success)
          << c.name << ": " << device.error_text();
    }
    try {
      test_tone_callback(device, buffer.data(), nullptr, 1024);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(Audio, DefaultDriverWithoutSoundCardFailsWithATextNotAnException) {
  ::unsetenv("SDL_AUDIODRIVER");
  AudioDevice device;
  AudioResult result = AudioResult::success;
  EXPECT_NO_THROW(result = device.init({}));
  // Where a sound card exists the opening may succeed.
  if (result != AudioResult::success) {
    EXPECT_EQ(result, AudioResult::error);
    EXPECT_FALSE(device.error_text().empty());
    EXPECT_FALSE(device.is_open());
    EXPECT_EQ(device.start(), AudioResult::invalid_operation);
  }
}

TEST(Audio, OpeningADeviceKeepsTheProcessSignalDispositions) {
  use_driver("dummy");
  // Sets known dispositions before opening: SIGPIPE ignored, SIGTERM and SIGINT at their defaults.
  tolvane::ignore_broken_pipe_signal();
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  AudioDevice device;
  ASSERT_EQ(device.init({}), AudioResult::success) << device.error_text();
  const auto handler = [](int sig) {
    struct sigaction action {};
    // Passing a null new action reads the current disposition without changing it.
    sigaction(sig, nullptr, &action);
    return action.sa_handler;
  };
  EXPECT_EQ(handler(SIGTERM), SIG_DFL);
  EXPECT_EQ(handler(SIGINT), SIG_DFL);
  EXPECT_EQ(handler(SIGPIPE), SIG_IGN);
}
