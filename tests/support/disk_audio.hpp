#pragma once
// Reading what playback devices wrote under SDL's "disk" driver: each opening writes raw stereo
// float32 frames at real-time pace to TOLVANE_AUDIO_DISK_DIR/audio-<n>.f32 (AudioDevice).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/scratch_dir.hpp"

namespace tolvane::testing {

// Picks the disk driver writing into `dir`; call before the process's first device opening.
inline void use_disk_audio(const ScratchDir& dir) {
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("TOLVANE_AUDIO_DISK_DIR", dir.str().c_str(), 1);
}

// Waits for `done`; false after `limit` (only a guard against a hang).
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The files audio-<n>.f32 of `dir` in the order the devices were opened.
inline std::vector<std::filesystem::path> disk_audio_files(const ScratchDir& dir) {
  std::vector<std::pair<int, std::filesystem::path>> numbered;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("audio-") && name.ends_with(".f32")) {
      numbered.emplace_back(std::stoi(name.substr(6)), entry.path());
    }
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::filesystem::path> paths;
  for (auto& entry : numbered) paths.push_back(entry.second);
  return paths;
}

inline std::vector<float> read_f32_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The frames (float pairs) written so far to `path`.
inline uintmax_t disk_audio_frames(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(path, ec);
  return ec ? 0 : bytes / (2 * sizeof(float));
}

}  // namespace tolvane::testing
