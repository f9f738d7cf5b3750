/*
 * Opens only regular files, without following a final symbolic link, and reads them fully at given
 * offsets. On top of that it reads or BLAKE3-hashes whole files under a size bound, in 1 MiB
 * blocks, with an optional stop flag. open_bounded combines opening with the size check for
 * read_regular_file, regular_file_digest and read_regular_file_digest. read_settings_file
 * distinguishes an absent file, one that cannot be checked, one that is refused, and one that is
 * read.
 */
#include "tolvane/client/backends/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tolvane/common/collection/crypto.hpp"

namespace tolvane {

namespace {

// A stop is noticed between blocks, so at most one 1 MiB block is read after it.
constexpr size_t kDigestBlockBytes = size_t{1} << 20;

// `path` opened as RegularFile when it holds at most `max_bytes`; else empty, with `error` set.
RegularFile open_bounded(const std::string& path, uint64_t max_bytes, std::string& error) {
  RegularFile file = RegularFile::open(path);
  if (!file) {
    error = file.error();
    return {};
  }
  if (file.size() > max_bytes) {
    error = fmt::format("{} holds {} bytes, more than the {} it may hold", path, file.size(),
                        max_bytes);
    return {};
  }
  return file;
}

}  // namespace

RegularFile RegularFile::open(const std::string& path) {
  RegularFile file;
  // O_NOFOLLOW makes a symbolic link in the last path component fail to open. O_NONBLOCK keeps the
  // open of a FIFO from waiting for a writer, and S_ISREG below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    file.error_ = fmt::format("Failed to open {}: {}", path, std::strerror(errno));
    return file;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    file.error_ = fmt::format("Failed to get size of {}: {}", path, std::strerror(errno));
    ::close(fd);
    return file;
  }
  if (!S_ISREG(st.st_mode)) {
    file.error_ = fmt::format("{} is not a regular file", path);
    ::close(fd);
    return file;
  }
  // Reads of a regular file never block; the flag only kept the open from waiting.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file.fd_ = fd;
  // The size is taken once, from fstat at open. Every bound and every whole-file read uses this
  // value.
  file.size_ = static_cast<uint64_t>(st.st_size);
  return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), error_(std::move(other.error_)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    // The descriptor this object holds is closed before the other's is taken, so it is not leaked.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    error_ = std::move(other.error_);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// pread may return fewer bytes than asked, so the loop continues from done. EINTR is retried. A
// zero return, meaning the file ended before count bytes, fails the read.
bool RegularFile::read_at(uint64_t offset, uint64_t count, uint8_t* out) const {
  if (fd_ < 0) return false;
  uint64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(count - done),
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

bool read_regular_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>& out,
                       std::string& error) {
  out.clear();
  const RegularFile file = open_bounded(path, max_bytes, error);
  if (!file) return false;
  out.resize(file.size());
  if (!file.read_at(0, file.size(), out.data())) {
    error = fmt::format("Failed to read {}", path);
    out.clear();
    return false;
  }
  return true;
}

SettingsFile read_settings_file(const std::string& path) {
  SettingsFile out;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at path is found here. read_regular_file then
  // refuses it through O_NOFOLLOW, and the state is refused.
  if (::lstat(path.c_str(), &st) != 0) {
    // An absent path, or one with a missing folder in it, returns the default-constructed result.
    if (errno == ENOENT || errno == ENOTDIR) return out;  // absent
    out.error = std::error_code(errno, std::generic_category());
    out.state = SettingsFile::State::unknown;
    out.why = fmt::format("Failed to check {}: {}", path, out.error.message());
    return out;
  }
  std::vector<uint8_t> bytes;
  if (!read_regular_file(path, kMaxSettingsFileBytes, bytes, out.why)) {
    out.state = SettingsFile::State::refused;
    return out;
  }
  out.text.assign(bytes.begin(), bytes.end());
  out.state = SettingsFile::State::read;
  return out;
}

namespace {

// Reads the whole of `file` in blocks, block k into `destination(offset, count)`, and adds each
// block to `hasher`; `stop` (may be null) is checked between blocks. False with `error` set.
template <typename Destination>
bool read_blocks(const RegularFile& file, const std::string& path, const std::atomic<bool>* stop,
                 blake3_hasher& hasher, Destination destination, std::string& error) {
  // Example: a 2.5 MiB file is read as blocks of 1 MiB, 1 MiB and 0.5 MiB. An empty file reads no
  // block and still yields the digest of no bytes, so an empty return always means failure.
  for (uint64_t at = 0; at < file.size();) {
    if (stop != nullptr && stop->load()) {
      error = "stop requested";
      return false;
    }
    const uint64_t n = std::min<uint64_t>(kDigestBlockBytes, file.size() - at);
    uint8_t* block = destination(at, n);
    if (!file.read_at(at, n, block)) {
      error = fmt::format("Failed to read {}", path);
      return false;
    }
    blake3_hasher_update(&hasher, block, static_cast<size_t>(n));
    at += n;
  }
  return true;
}

}  // namespace

std::string regular_file_digest(const std::string& path, uint64_t max_bytes,
                                const std::atomic<bool>* stop, std::string& error) {
  const RegularFile file = open_bounded(path, max_bytes, error);
  if (!file) return {};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // The destination ignores the offset, so every block lands in this one buffer and memory stays
  // at one block whatever the file's size.
  std::vector<uint8_t> block(kDigestBlockBytes);
  if (!read_blocks(
          file, path, stop, hasher, [&](uint64_t, uint64_t) { return block.data(); }, error)) {
    return {};
  }
  return crypto::blake3_hasher_hex(hasher);
}

std::string read_regular_file_digest(const std::string& path, uint64_t max_bytes,
                                     const std::atomic<bool>* stop, std::vector<uint8_t>& out,
                                     std::string& error) {
  out.clear();
  const RegularFile file = open_bounded(path, max_bytes, error);
  if (!file) return {};
  // Each block is read straight into out at its offset, so the bytes hashed are exactly the bytes
  // returned. On failure out is cleared.
  out.resize(file.size());
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  if (!read_blocks(
          file, path, stop, hasher, [&](uint64_t at, uint64_t) { return out.data() + at; },
          error)) {
    out.clear();
    return {};
  }
  return crypto::blake3_hasher_hex(hasher);
}

}  // namespace tolvane
