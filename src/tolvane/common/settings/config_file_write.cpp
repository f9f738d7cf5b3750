#include "tolvane/common/settings/config_file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tolvane {

namespace fs = std::filesystem;

namespace {

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The process's umask, read from /proc (umask() itself would change it for every thread for a
// moment); 022 when it cannot be read.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 022;
}

}  // namespace

bool write_file_replacing(const fs::path& target, std::string_view bytes, spdlog::logger& logger,
                          FileAccess access, std::string* why) {
  // mkstemp makes a new file of its own (O_CREAT | O_EXCL, mode 0600): a name planted beside the
  // target, a symbolic link above all, is never opened, so nothing is written through it.
  std::string name = target.string() + ".tmp.XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = ::mkstemp(buffer.data());
  if (fd < 0) {
    const char* reason = std::strerror(errno);
    logger.warn("Unable to write a temporary file beside {}: {}", target.string(), reason);
    if (why != nullptr) {
      *why = fmt::format("cannot create a file in {}: {}", target.parent_path().string(), reason);
    }
    return false;
  }
  const fs::path temporary(buffer.data());
  int error = 0;
  if (access == FileAccess::as_created && ::fchmod(fd, 0666 & ~current_umask()) != 0) {
    error = errno;
  }
  errno = 0;
  if (error == 0 && !write_all(fd, bytes)) error = errno != 0 ? errno : EIO;
  // A failed flush at close (a full disk, a network file system) shows only here.
  if (::close(fd) != 0 && error == 0) error = errno;
  std::error_code ec;
  if (error == 0) {
    fs::rename(temporary, target, ec);
    if (!ec) {
      return true;
    }
    logger.warn("Unable to replace {}: {}", target.string(), ec.message());
    if (why != nullptr) *why = fmt::format("cannot replace {}: {}", target.string(), ec.message());
  } else {
    logger.warn("Unable to write {}", temporary.string());
    if (why != nullptr) {
      *why = fmt::format("cannot write {}: {}", target.string(), std::strerror(error));
    }
  }
  fs::remove(temporary, ec);
  return false;
}

}  // namespace tolvane
