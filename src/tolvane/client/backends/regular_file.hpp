#pragma once
// Files of a data folder opened as outside input: a name in the folder may be a FIFO (whose open or
// read blocks for ever), a device, a symbolic link planted there, or a huge sparse file. Every open
// here is non-blocking and does not follow a final symbolic link, and keeps only a regular file;
// every whole-file read is bounded before a byte is allocated. Any thread; nothing is logged.
#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace tolvane {

class RegularFile {
 public:
  // Opens `path` read-only. On failure the object is empty and error() says why: the file
  // system's text, or "{path} is not a regular file".
  static RegularFile open(const std::string& path);

  RegularFile() = default;
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  const std::string& error() const { return error_; }

  // Reads exactly `count` bytes at `offset` into `out`; false on an error or a short read.
  bool read_at(uint64_t offset, uint64_t count, uint8_t* out) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string error_;
};

// The whole of the regular file `path` when it holds at most `max_bytes`. False with `error` set
// ("{path} holds {n} bytes, more than the {max} it may hold", or RegularFile's texts).
bool read_regular_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>& out,
                       std::string& error);

// The largest settings file of the viewer (the YAML files of its overlays and IQ components in the
// share directory): a hundred times any it writes, and parsed in well under a second (yaml-cpp
// takes seconds for a MiB, on the window's thread).
inline constexpr uint64_t kMaxSettingsFileBytes = uint64_t{64} << 10;

// A settings file of the viewer, read as outside input: the share directory may hold a FIFO
// (whose open would block the window for ever), a device, a folder, a link or a huge file under
// a settings file's name.
struct SettingsFile {
  enum class State {
    read,     // `text` holds the file
    absent,   // nothing is there
    refused,  // something that is no regular file of at most kMaxSettingsFileBytes; see `why`.
              // Callers treat it as absent, with a warning
    unknown,  // the file system cannot tell whether it is there (`error`, and `why`)
  };
  State state = State::absent;
  std::string text;
  std::string why;
  std::error_code error;
};

// Reads `path` when it is a regular file (opened as RegularFile opens: non-blocking, not through
// a final symbolic link) of at most kMaxSettingsFileBytes. Nothing is logged.
SettingsFile read_settings_file(const std::string& path);

// The BLAKE3 hex of the regular file `path` of at most `max_bytes`, read in blocks; `stop` (may
// be null) is checked between blocks ("stop requested"). The empty text with `error` set.
std::string regular_file_digest(const std::string& path, uint64_t max_bytes,
                                const std::atomic<bool>* stop, std::string& error);

// The whole of the regular file `path` of at most `max_bytes` in `out`, read once in blocks (`stop`
// checked between them, as above), and the BLAKE3 hex of exactly those bytes: what a caller parses
// from `out` is what was digested. The empty text with `error` set and `out` empty.
std::string read_regular_file_digest(const std::string& path, uint64_t max_bytes,
                                     const std::atomic<bool>* stop, std::vector<uint8_t>& out,
                                     std::string& error);

}  // namespace tolvane
