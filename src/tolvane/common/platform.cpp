/*
 * Backs the platform functions with environment variables, /proc/meminfo, sysinfo and a spawned
 * xdg-open. Each function stands alone and keeps no state between calls. The share path is chosen
 * from the first usable variable in a fixed order. open_link checks the link first, then starts
 * xdg-open without a shell and leaves the child to a detached thread that waits for it.
 */
#include "tolvane/common/platform.hpp"

#include <spawn.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <spdlog/spdlog.h>

extern char** environ;

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so "HOME=" falls through to the next choice instead of giving
// a relative path.
const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

}  // namespace

// --- Share directory ---

fs::path get_default_share_path() {
  if (const char* share = env_or_null("TOLVANE_SHARE")) {
    return fs::path(share);
  }
  fs::path result;
  // APPDATA is checked first, so it wins over XDG_DATA_HOME and HOME when several are set.
  if (const char* appdata = env_or_null("APPDATA")) {
    result = fs::path(appdata) / "tolvane";
  } else if (const char* xdg = env_or_null("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) {
    result = fs::path(xdg) / "tolvane";
  } else if (const char* home = env_or_null("HOME")) {
    result = fs::path(home) / ".local" / "share" / "tolvane";
  } else {
    throw std::runtime_error(
        "Cannot determine the share directory: set TOLVANE_SHARE, XDG_DATA_HOME or HOME");
  }
  // absolute resolves against the current directory, and lexically_normal drops "." and ".."
  // without touching the disk: HOME=/home/u/../v gives /home/v/.local/share/tolvane.
  return fs::absolute(result).lexically_normal();
}

// --- Memory ---

double get_available_memory_gb() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    // A prefix test. 13 is the length of "MemAvailable:", and the stream skips the spaces and
    // stops before the "kB" unit.
    if (line.rfind("MemAvailable:", 0) == 0) {
      std::istringstream in(line.substr(13));
      unsigned long long kib = 0;
      if (in >> kib) {
        // 8000000 kiB * 1024 * 1e-9 gives 8.192.
        return static_cast<double>(kib) * 1024.0 * 1e-9;
      }
    }
  }
  // Used when the file cannot be read or has no readable MemAvailable line. freeram plus bufferram
  // is scaled by mem_unit, and 0.0 is returned when both sources fail.
  struct sysinfo info {};
  if (sysinfo(&info) == 0) {
    return static_cast<double>(info.freeram + info.bufferram) * info.mem_unit * 1e-9;
  }
  return 0.0;
}

// --- Links ---

bool is_openable_link(const std::string& url) {
  std::string lower;
  lower.reserve(std::min<size_t>(url.size(), 8));
  for (size_t i = 0; i < url.size() && i < 8; ++i) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))));
  }
  const bool scheme_ok = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 ||
                         lower.rfind("mailto:", 0) == 0;
  if (!scheme_ok) return false;
  // Control characters have no place in a link and could confuse the opener.
  return std::none_of(url.begin(), url.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool open_link(const std::string& url) {
  // Everything runs inside the try, so a throwing allocation or thread start becomes a logged
  // false.
  try {
    if (!is_openable_link(url)) {
      spdlog::warn("open_link: refusing to open '{}'", url);
      return false;
    }
    std::string program = "xdg-open";
    std::string arg = url;
    // posix_spawnp wants non-const char* arguments, so the strings are copied into writable
    // buffers. The link reaches xdg-open as a single argument that no shell interprets.
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (rc != 0) {
      spdlog::error("open_link: cannot start xdg-open: {}", std::strerror(rc));
      return false;
    }
    // Reaps the child so it does not stay a zombie, and retries the wait after EINTR. The thread
    // is detached, so open_link returns without waiting for the opener to finish.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  } catch (const std::exception& e) {
    spdlog::error("open_link: {}", e.what());
    return false;
  }
}

// --- Signals ---

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace tolvane
