#pragma once
// What stage 1 holds a raw file to for a whole run: the device and inode it lies on, its size and
// its modification time. A file that is cut, grown, written to or replaced by another (a copy, a
// new download) differs in at least one of them; stage 1 reads each file once per frequency pass,
// so a file that changed between two reads would give a collection that matches neither version.
// Across a resume the identity is only a shortcut: a file whose identity is not the one recorded
// with the checkpoint (another folder, a copy, a remount, a touch) may still hold the same bytes,
// which its MD5 then decides (require_same_raw_bytes).
//
// Values and free functions; any thread.
#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tolvane {

struct RawFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the Unix epoch

  bool operator==(const RawFileIdentity&) const = default;

  static RawFileIdentity of(const struct stat& st);
};

// The identity of the file at `path` now. Throws RawFileRefused naming the file when it cannot be
// examined.
RawFileIdentity raw_file_identity(const std::string& path);

// What in `found` differs from `expected`, for an error text ("size 1024 bytes instead of
// 2048, ..."); empty when nothing does.
std::string identity_differences(const RawFileIdentity& expected, const RawFileIdentity& found);

// A raw file that stage 1 cannot use: missing or unreadable, or not the file the run (or the
// checkpoint it resumes from) began with. Its text names the file and is meant for the user as it
// stands.
class RawFileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A raw file that is not the one the run (or the checkpoint it resumes from) began with.
class RawFileChanged : public RawFileRefused {
 public:
  using RawFileRefused::RawFileRefused;
};

// Throws RawFileChanged for `path` when `found` differs from `expected`; `when` says where the
// difference was found ("while stage 1 was reading it", "since the checkpoint was saved").
void require_same_raw_file(const std::string& path, const RawFileIdentity& expected,
                           const RawFileIdentity& found, const char* when);

// For a resume: throws RawFileChanged unless the file at `path`, whose identity `found` the run
// has just taken, holds the bytes of the file recorded as `recorded` when the checkpoint was
// saved. The same identity is taken for the same file; another size for another file; otherwise
// the file's MD5 must be `md5` (the collection's, which names the bytes the job was made from), and
// the file must still have the identity `found` once it has been read.
void require_same_raw_bytes(const std::string& path, const RawFileIdentity& recorded,
                            const RawFileIdentity& found, const std::string& md5);

}  // namespace tolvane
