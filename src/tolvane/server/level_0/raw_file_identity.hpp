#pragma once
// What stage 1 holds a raw file to for a whole run, and across its resumes: the device and inode
// it lies on, its size and its modification time. A file that is cut, grown, written to or
// replaced by another (a copy, a new download) differs in at least one of them; stage 1 reads
// each file once per frequency pass, so a file that changed between two reads would give a
// collection that matches neither version.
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

// The identity of the file at `path` now. Throws std::runtime_error naming the file when it
// cannot be examined.
RawFileIdentity raw_file_identity(const std::string& path);

// What in `found` differs from `expected`, for an error text ("size 1024 bytes instead of
// 2048, ..."); empty when nothing does.
std::string identity_differences(const RawFileIdentity& expected, const RawFileIdentity& found);

// A raw file that is not the one the run (or the checkpoint it resumes from) began with. Its
// text names the file and is meant for the user as it stands.
class RawFileChanged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws RawFileChanged for `path` when `found` differs from `expected`; `when` says where the
// difference was found ("while stage 1 was reading it", "since the checkpoint was saved").
void require_same_raw_file(const std::string& path, const RawFileIdentity& expected,
                           const RawFileIdentity& found, const char* when);

}  // namespace tolvane
