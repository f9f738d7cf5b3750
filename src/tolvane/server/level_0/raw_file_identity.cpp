/*
 * Builds the identity stage 1 holds a raw file to (device, inode, size and modification time in
 * nanoseconds) and the errors raised when that identity differs. raw_file_identity stats a path,
 * and identity_differences lists each field that differs for the error text. require_same_raw_file
 * and require_unchanged_while_read throw RawFileChanged on any difference. raw_file_md5 takes the
 * identity before and after hashing, so the MD5 belongs to one unchanged file.
 * require_same_raw_bytes accepts an equal identity at once, refuses a new size without reading,
 * and otherwise hashes the file again and compares the result with the collection's MD5.
 */
#include "tolvane/server/level_0/raw_file_identity.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/formatting.hpp"

namespace tolvane {

namespace {

// A modification time to the nanosecond: two writes within one second must read apart.
std::string modification_text(int64_t ns) {
  // Floor division keeps the fraction in [0, 1e9) before the epoch: ns = -1 gives seconds = -1 and
  // fraction = 999999999.
  const int64_t seconds = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  const int64_t fraction = ns - seconds * 1000000000;
  std::string text = format_utc_datetime(static_cast<double>(seconds));
  // "2023-03-14 13:02:03 UTC": the fraction goes after the seconds.
  const size_t utc = text.rfind(" UTC");
  // When the text has no " UTC" suffix, the fraction goes at the end.
  text.insert(utc == std::string::npos ? text.size() : utc, fmt::format(".{:09}", fraction));
  return text;
}

}  // namespace

// Seconds and nanoseconds of st_mtim are joined into a single count, so two writes within one
// second give different values.
RawFileIdentity RawFileIdentity::of(const struct stat& st) {
  return RawFileIdentity{
      .device = static_cast<uint64_t>(st.st_dev),
      .inode = static_cast<uint64_t>(st.st_ino),
      .size = static_cast<int64_t>(st.st_size),
      .mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                 static_cast<int64_t>(st.st_mtim.tv_nsec),
  };
}

RawFileIdentity raw_file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw RawFileRefused(fmt::format("Cannot examine raw file {}: {}", path, std::strerror(errno)));
  }
  return RawFileIdentity::of(st);
}

std::string identity_differences(const RawFileIdentity& expected, const RawFileIdentity& found) {
  std::string d;
  // The separator goes only between entries, so a single difference has no leading comma.
  const auto add = [&d](const std::string& what) { d += (d.empty() ? "" : ", ") + what; };
  if (found.size != expected.size) {
    add(fmt::format("{} bytes instead of {}", found.size, expected.size));
  }
  if (found.mtimeNs != expected.mtimeNs) {
    add(fmt::format("modified {} instead of {}", modification_text(found.mtimeNs),
                    modification_text(expected.mtimeNs)));
  }
  // Device and inode together make up one "another file" entry.
  if (found.device != expected.device || found.inode != expected.inode) {
    add(fmt::format("another file (device {} inode {} instead of device {} inode {})", found.device,
                    found.inode, expected.device, expected.inode));
  }
  // Empty only when size, modification time, device and inode all match.
  return d;
}

namespace {

[[noreturn]] void throw_changed(const std::string& path, const char* when, const std::string& how) {
  throw RawFileChanged(fmt::format(
      "Raw file {} changed {} ({}). Stage 1 stops, as its tiles would match neither version of "
      "the file; start the job again with a forced clean to make the collection from the file as "
      "it is now.",
      path, when, how));
}

}  // namespace

void require_same_raw_file(const std::string& path, const RawFileIdentity& expected,
                           const RawFileIdentity& found, const char* when) {
  if (found == expected) return;
  throw_changed(path, when, identity_differences(expected, found));
}

void require_unchanged_while_read(const std::string& path, const RawFileIdentity& before,
                                  const RawFileIdentity& after) {
  if (after == before) return;
  throw RawFileChanged(
      fmt::format("Raw file {} changed while its MD5 was read ({}). The job stops, as the MD5 "
                  "names neither version of the file; start it again to check the file anew.",
                  path, identity_differences(before, after)));
}

RawFileMd5 raw_file_md5(const std::string& path) {
  // Taken before the first byte is hashed, so that a write during the read shows up in the second
  // identity.
  const RawFileIdentity before = raw_file_identity(path);
  auto md5 = crypto::md5_file_hex(path);
  if (!md5) throw RawFileRefused(md5.error().message);
  require_unchanged_while_read(path, before, raw_file_identity(path));
  // Returns the identity from before the read, which the check has just shown equals the one
  // after.
  return RawFileMd5{.md5 = std::move(*md5), .identity = before};
}

void require_same_raw_bytes(const std::string& path, const RawFileIdentity& recorded,
                            const RawFileIdentity& found, const std::string& md5,
                            const char* since) {
  if (found == recorded) return;
  // Bytes of another length are other bytes: no need to read them.
  if (found.size != recorded.size) require_same_raw_file(path, recorded, found, since);
  // Reached only with equal sizes and another differing field (a copy, a remount, a touch), so the
  // bytes decide.
  const RawFileMd5 computed = raw_file_md5(path);
  if (!crypto::md5_matches(computed.md5, md5)) {
    throw_changed(path, since,
                  fmt::format("its MD5 is {}, the collection's {}", computed.md5, md5));
  }
  // The bytes just read must be those of the file the run holds: it may not change while read.
  require_same_raw_file(path, found, computed.identity, "while stage 1 was using it");
}

}  // namespace tolvane
