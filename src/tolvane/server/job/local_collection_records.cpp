/*
 * Keeps each collection item as one JSON file in a directory and answers the CollectionRecords
 * calls from those files. register_collection and replace_collection both first call
 * write_temporary, which checks the item's uuid and collection_id, encodes it, then writes and
 * syncs a hidden mkstemp file beside the target. Registration hard-links that file to the item's
 * name and replacement renames it over the existing one, and every path removes the temporary
 * name. get_collection reads through read_collection_record and maps an absent file to NOT_FOUND.
 * put_progress stores nothing; its mutex guards only the last uuid it logged.
 */
#include "tolvane/server/job/local_collection_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "tolvane/common/settings/config.hpp"

namespace tolvane {

namespace {

// Returned with REFUSED in two cases: registering an item that already exists, and replacing one
// that does not.
constexpr const char* kRefused = "The conditional request failed";

std::string errno_text(int err) { return std::strerror(err); }

// Makes `dir` (and its parents) when missing; the directory itself gets mode 0700.
bool ensure_directory(const std::filesystem::path& dir, std::string& error) {
  std::error_code ec;
  // create_directories leaves ec clear when the parents already exist, so only a real failure
  // stops here.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) {
    error = fmt::format("Failed to create {}: {}", dir.parent_path().string(), ec.message());
    return false;
  }
  // The last component is made by mkdir, not create_directories, so it gets mode 0700, still
  // reduced by the umask. An existing directory is accepted with whatever mode it has.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = fmt::format("Failed to create {}: {}", dir.string(), errno_text(errno));
    return false;
  }
  return true;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A write interrupted by a signal is retried. A return of 0 falls to the next line and counts
    // as failure, so the loop cannot spin without progress.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

LocalCollectionRecords::LocalCollectionRecords(std::filesystem::path dir,
                                               std::shared_ptr<spdlog::logger> logger)
    : dir_(std::move(dir)), logger_(std::move(logger)) {}

std::filesystem::path LocalCollectionRecords::default_directory() {
  return Config::share_path() / kCollectionRecordsFolder;
}

RecordOutcome LocalCollectionRecords::put_progress(const cloud::AttributeMap& item) {
  const std::string* uuid = item_text(item, "uuid");
  std::lock_guard lock(progress_mutex_);
  // The debug line is logged only when the uuid differs from the previous put. Repeated puts for
  // one job log once; alternating between two jobs logs on every switch.
  if (uuid && *uuid != last_progress_uuid_) {
    last_progress_uuid_ = *uuid;
    if (logger_) logger_->debug("Local-only mode: no progress record is kept for job {}", *uuid);
  }
  return RecordOutcome::success();
}

RecordOutcome LocalCollectionRecords::write_temporary(const cloud::AttributeMap& item,
                                                      std::filesystem::path& temporary,
                                                      std::filesystem::path& final_path) const {
  const std::string* uuid = item_text(item, "uuid");
  const std::string* collection_id = item_text(item, "collection_id");
  // Both names are checked here, before item_path turns them into a path.
  if (!uuid || !is_canonical_uuid(*uuid)) {
    return RecordOutcome::failure(RecordStatus::FAILED, "the item's uuid is not a UUID");
  }
  if (!collection_id || !is_collection_id(*collection_id)) {
    return RecordOutcome::failure(RecordStatus::FAILED,
                                  "the item's collection_id is not a collection id");
  }
  std::string error;
  if (!ensure_directory(dir_, error)) return RecordOutcome::failure(RecordStatus::FAILED, error);
  // final_path is filled before encoding, but the caller only uses it after a success.
  final_path = item_path(*uuid, *collection_id);
  // Encoded before the file is made: text that is not UTF-8 throws here, with nothing to undo.
  std::string text;
  try {
    text = cloud::to_json(item).dump();
  } catch (const std::exception& e) {
    return RecordOutcome::failure(RecordStatus::FAILED,
                                  fmt::format("Failed to encode the item: {}", e.what()));
  }

  // For an item file named F this makes ".F.XXXXXX" in the same directory, which mkstemp
  // completes. The file is hidden and sits on the same file system as its target, as link and
  // rename require.
  std::string name = (dir_ / ("." + final_path.filename().string() + ".XXXXXX")).string();
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  const int fd = ::mkstemp(templ.data());  // mode 0600
  if (fd < 0) {
    return RecordOutcome::failure(
        RecordStatus::FAILED,
        fmt::format("Failed to create a file in {}: {}", dir_.string(), errno_text(errno)));
  }
  // mkstemp wrote the real name into templ, so temporary now names the created file and is what
  // must be unlinked on failure.
  temporary = templ.data();
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  // errno is captured before close, which could overwrite it.
  const int write_errno = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(temporary.c_str());
    return RecordOutcome::failure(
        RecordStatus::FAILED,
        fmt::format("Failed to write {}: {}", temporary.string(), errno_text(write_errno)));
  }
  return RecordOutcome::success();
}

RecordOutcome LocalCollectionRecords::register_collection(const cloud::AttributeMap& item) {
  std::filesystem::path temporary, final_path;
  if (auto r = write_temporary(item, temporary, final_path); !r.ok()) return r;
  // link() never replaces: of two registrations of one item exactly one succeeds.
  const int rc = ::link(temporary.c_str(), final_path.c_str());
  // errno is saved before the unlink below can change it.
  const int err = errno;
  ::unlink(temporary.c_str());
  // The temporary name was removed in every case; on success the data stays reachable through the
  // item's own name.
  if (rc == 0) return RecordOutcome::success();
  // EEXIST means another registration of the same item won the link, which is the expected
  // refusal.
  if (err == EEXIST) return RecordOutcome::failure(RecordStatus::REFUSED, kRefused);
  return RecordOutcome::failure(
      RecordStatus::FAILED,
      fmt::format("Failed to create {}: {}", final_path.string(), errno_text(err)));
}

RecordOutcome LocalCollectionRecords::replace_collection(const cloud::AttributeMap& item) {
  std::filesystem::path temporary, final_path;
  if (auto r = write_temporary(item, temporary, final_path); !r.ok()) return r;
  // Items are never removed, so an item seen here is still there at the rename.
  struct stat st {};
  // rename would create a missing target, so existence is checked first: replacing an item that
  // was never registered is REFUSED, not created.
  if (::stat(final_path.c_str(), &st) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    if (err == ENOENT) return RecordOutcome::failure(RecordStatus::REFUSED, kRefused);
    return RecordOutcome::failure(
        RecordStatus::FAILED,
        fmt::format("Failed to look up {}: {}", final_path.string(), errno_text(err)));
  }
  // rename replaces the old file in one step, so a reader sees either the old item or the new one.
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return RecordOutcome::failure(RecordStatus::FAILED,
                                  fmt::format("Failed to rename {} to {}: {}", temporary.string(),
                                              final_path.string(), errno_text(err)));
  }
  return RecordOutcome::success();
}

ItemOutcome LocalCollectionRecords::get_collection(const std::string& uuid,
                                                   const std::string& collection_id) {
  ItemOutcome out;
  auto read = read_collection_record(dir_, uuid, collection_id);
  if (read) {
    out.item = std::move(read).value();
    return out;
  }
  // Only ABSENT becomes NOT_FOUND with the fixed text "not found"; every other read error is
  // FAILED and keeps the reader's own message.
  const bool absent = read.error().kind == StoreErrorKind::ABSENT;
  out.status = absent ? RecordStatus::NOT_FOUND : RecordStatus::FAILED;
  out.message = absent ? std::string("not found") : read.error().message;
  return out;
}

}  // namespace tolvane
