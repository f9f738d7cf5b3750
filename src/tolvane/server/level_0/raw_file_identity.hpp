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
#include <map>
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

// A raw file's MD5 and the identity the file had while it was read: taken just before the first
// byte and compared just after the last, so the MD5 names the bytes of exactly that file.
struct RawFileMd5 {
  std::string md5;  // lower-case hex
  RawFileIdentity identity;
};

// Throws RawFileChanged naming the file at `path` when `after` differs from `before`, its
// identities just before and just after its MD5 was read.
void require_unchanged_while_read(const std::string& path, const RawFileIdentity& before,
                                  const RawFileIdentity& after);

// Reads the file at `path` for its MD5. Throws RawFileRefused naming the file when it cannot be
// examined or read, RawFileChanged when it changed while it was read.
RawFileMd5 raw_file_md5(const std::string& path);

// The identities that raw files had when their MD5s were checked (the job's download stage, the
// stage runner's records), by file name. Stage 1 holds each file to its identity, or reads its MD5
// again when the file it finds has another: a file changed between the check and stage 1 must not
// pass under the checked bytes' MD5, which names the collection.
using CheckedRawFiles = std::map<std::string, RawFileIdentity>;

// Throws RawFileChanged unless the file at `path`, whose identity `found` the run has just taken,
// holds the bytes of the file recorded as `recorded` (when a checkpoint was saved, or when the
// file's MD5 was checked; `since` says which, "since the job's last checkpoint"). The same
// identity is taken for the same file; another size for another file; otherwise the file's MD5
// must be `md5` (the collection's, which names the bytes the job was made from), and the file
// must still have the identity `found` once it has been read.
void require_same_raw_bytes(const std::string& path, const RawFileIdentity& recorded,
                            const RawFileIdentity& found, const std::string& md5,
                            const char* since);

}  // namespace tolvane
