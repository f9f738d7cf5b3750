#include "tolvane/server/job/finalize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/collection_record_file.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/server/job/job_records.hpp"

namespace tolvane::finalize {

namespace fs = std::filesystem;

namespace {

// The data file `n`: in prep, or in public when an earlier finalize moved it.
template <typename PathOf>
std::string chunk_file(const PathOf& path_of, const std::string& prep_dir,
                       const std::string& public_dir, uint64_t n) {
  const std::string prep = path_of(prep_dir, n);
  if (fs::exists(prep)) return prep;
  const std::string pub = path_of(public_dir, n);
  return fs::exists(pub) ? pub : prep;
}

// The open data files of one validation, closed on every way out.
class OpenFiles {
 public:
  OpenFiles() = default;
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;
  ~OpenFiles() {
    for (auto& [n, f] : files_) std::fclose(f.file);
  }
  struct File {
    std::FILE* file;
    uint64_t size;
  };
  File* find(uint64_t n) {
    auto it = files_.find(n);
    return it == files_.end() ? nullptr : &it->second;
  }
  File* add(uint64_t n, std::FILE* f, uint64_t size) {
    return &files_.emplace(n, File{f, size}).first->second;
  }

 private:
  std::map<uint64_t, File> files_;
};

template <typename Set, typename PathOf>
bool validate_chunks(const Set& set, const PathOf& path_of, const std::string& prep_dir,
                     const std::string& public_dir, const char* kind,
                     const std::shared_ptr<spdlog::logger>& logger) {
  OpenFiles open;
  std::vector<uint8_t> buffer;
  for (const auto& e : set) {
    OpenFiles::File* file = open.find(e->file);
    if (file == nullptr) {
      const std::string path = chunk_file(path_of, prep_dir, public_dir, e->file);
      std::FILE* f = std::fopen(path.c_str(), "rb");
      struct stat st {};
      if (f != nullptr && ::fstat(::fileno(f), &st) != 0) {
        std::fclose(f);
        f = nullptr;
      }
      if (f == nullptr) {
        logger->error("Failed to open file in validate {}: {}", kind, path);
        return false;
      }
      file = open.add(e->file, f, static_cast<uint64_t>(st.st_size));
    }
    const int status = ::fseeko(file->file, static_cast<off_t>(e->startByte), SEEK_SET);
    if (status != 0) {
      logger->error("Failed to seek in file in validate {}: status {}", kind, status);
      return false;
    }
    if (const int err = std::ferror(file->file); err != 0) {
      logger->error("Failed to seek in file in validate {}: ferror {}", kind, err);
      return false;
    }
    // A damaged or hostile record may name gigabytes: never ask for more than the file holds.
    const uint64_t available = e->startByte < file->size ? file->size - e->startByte : 0;
    const uint64_t wanted = std::min<uint64_t>(e->sizeBytes, available);
    buffer.resize(wanted);
    const size_t got = wanted == 0 ? 0 : std::fread(buffer.data(), 1, wanted, file->file);
    if (got != e->sizeBytes) {
      logger->error("Failed to read file in validate {}: bytes_read {} vs {}", kind, got,
                    e->sizeBytes);
      return false;
    }
    crypto::Digest digest{};
    crypto::blake3_digest(buffer.data(), buffer.size(), digest);
    if (digest != e->hash) {
      logger->error("Hash mismatch in validate {}", kind);
      return false;
    }
  }
  return true;
}

// --- Moving into public ---

[[noreturn]] void throw_errno(const char* what, const std::string& a, const std::string& b,
                              int err) {
  if (b.empty()) throw fs::filesystem_error(what, a, std::error_code(err, std::generic_category()));
  throw fs::filesystem_error(what, a, b, std::error_code(err, std::generic_category()));
}

// A descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, for the caller to see the error a deferred write reports at close.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The temporary a copy across file systems is written to: a fixed name beside the target, so that
// a copy cut short is found and started again by the next finalize instead of left behind.
std::string copy_temporary(const std::string& to) { return to + ".moving"; }

// `from` copied whole into a fresh `temporary` (a file left there by an earlier attempt, or
// anything planted at the name, is unlinked first, never followed) and flushed to the disk. The
// temporary is removed again when the copy fails.
void copy_flushed(const std::string& from, const std::string& temporary) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) throw_errno("cannot open", from, "", errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw_errno("cannot stat", from, "", errno);
  if (!S_ISREG(st.st_mode)) throw_errno("cannot copy", from, "", EINVAL);
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    throw_errno("cannot remove", temporary, "", errno);
  }
  Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                st.st_mode & 0777));
  if (out.get() < 0) throw_errno("cannot create", temporary, "", errno);
  const auto fail = [&](const char* what, int err) {
    ::unlink(temporary.c_str());
    throw_errno(what, from, temporary, err);
  };
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("cannot read", errno);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fail("cannot write", errno);
      done += put;
    }
  }
  if (::fsync(out.get()) != 0) fail("cannot flush", errno);
  if (out.close() != 0) fail("cannot close", errno);
}

// Flushes the directory entry changes of `dir` (the rename of a copy) to the disk.
void flush_directory(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) throw_errno("cannot open", dir, "", errno);
  if (::fsync(d.get()) != 0) throw_errno("cannot flush", dir, "", errno);
}

// Renames `from` (in prep) to `to` (in public), replacing a file that is there. When the two lie
// on different file systems the rename fails with EXDEV: then the file is copied to a temporary in
// public, flushed, renamed over `to`, and only then removed from prep. A kill at any step leaves
// the prep file whole, so the next finalize moves it again.
void move_into_public(const FinalizeJob& job, const std::string& from, const std::string& to,
                      const std::shared_ptr<spdlog::logger>& logger) {
  if (job.rename_into_public(from.c_str(), to.c_str()) == 0) return;
  const int err = errno;
  if (err != EXDEV) throw_errno("cannot rename", from, to, err);
  logger->debug("{} is on another file system than {}: copying", to, from);
  const std::string temporary = copy_temporary(to);
  copy_flushed(from, temporary);
  hook_points::hit("finalize.copy_flushed");
  if (::rename(temporary.c_str(), to.c_str()) != 0) {
    const int rename_err = errno;
    ::unlink(temporary.c_str());
    throw_errno("cannot rename", temporary, to, rename_err);
  }
  flush_directory(fs::path(to).parent_path().string());
  hook_points::hit("finalize.copy_renamed");
  if (::unlink(from.c_str()) != 0) throw_errno("cannot remove", from, "", errno);
}

// Moves data files 0..last from prep to public: a public copy is replaced, a file already moved is
// skipped, and a file in neither place fails (the rename's error).
template <typename PathOf>
void move_data_files(const FinalizeJob& job, const PathOf& path_of, uint64_t last,
                     const char* prefix, std::atomic<uint64_t>* files_done,
                     const std::shared_ptr<spdlog::logger>& logger) {
  const std::string& prep_dir = job.prep_dir;
  const std::string& public_dir = job.public_dir;
  for (uint64_t i = 0; i <= last; ++i) {
    if (files_done != nullptr) files_done->store(i);
    const std::string from = path_of(prep_dir, i);
    const std::string to = path_of(public_dir, i);
    const bool in_public = fs::exists(to);
    const bool in_prep = fs::exists(from);
    if (in_public && in_prep) {
      logger->debug("{}public and prep {} exists. Overwrite", prefix, i);
    } else if (in_public) {
      logger->debug("{}pub {} exists and prep does not exist. Skip", prefix, i);
      continue;
    } else if (in_prep) {
      logger->debug("{}prep {} exists. Move to public", prefix, i);
    }
    move_into_public(job, from, to, logger);
    hook_points::hit("finalize.data_file_moved");
  }
}

template <typename Entries>
uint64_t last_file(const Entries& set) {
  uint64_t last = 0;
  for (const auto& e : set) last = std::max(last, e->file);
  return last;
}

template <typename Array>
bool all_zero(const Array& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// The index file to read: the prep one, unless it does not match the metadata's digest and the
// public one does. Once finalize has written the collection file in clear, a resumed job reads
// its metadata from there, whose digest is that of the index rewritten into public. Empty when
// neither exists.
std::string index_source(const std::string& prep_path, const std::string& public_path,
                         const std::string& expected) {
  const bool in_prep = fs::exists(prep_path);
  if (in_prep) {
    const auto digest = crypto::blake3_file_hex(prep_path);
    if (digest && *digest == expected) return prep_path;
  }
  if (fs::exists(public_path)) {
    const auto digest = crypto::blake3_file_hex(public_path);
    if ((digest && *digest == expected) || !in_prep) return public_path;
  }
  return in_prep ? prep_path : std::string();
}

void checkpoint(const std::string& prep_dir, const TDCMetadata& metadata, FinalizeStep step,
                const std::shared_ptr<spdlog::logger>& logger) {
  save_finalize_checkpoint(prep_dir, metadata, step, logger);
  hook_points::hit("finalize.checkpoint_saved");
}

}  // namespace

int finalize_state(const std::string& prep_dir, const TDCMetadata& metadata,
                   const std::shared_ptr<spdlog::logger>& logger) {
  std::vector<uint8_t> plain;
  const auto read = readCheckpoint(prep_dir, metadata, plain, logger);
  if (!read) {
    if (read.error().kind != StoreErrorKind::ABSENT) throw_store_error(logger, read.error());
    log_store_error(logger, spdlog::level::warn, read.error());
    return -1;
  }
  const fb::Checkpoint* root = *read;
  if (root->stage() != static_cast<int8_t>(CheckpointStage::FINALIZE)) return -1;
  return root->finalize() ? root->finalize()->step() : 0;
}

bool validate_tds(const TolMetadatumSet& set, const std::string& basename,
                  const std::string& prep_dir, const std::string& public_dir,
                  const std::shared_ptr<spdlog::logger>& logger) {
  const auto path_of = [&](const std::string& dir, uint64_t n) {
    return tds_path(dir, basename, n, false);
  };
  return validate_chunks(set, path_of, prep_dir, public_dir, "tds", logger);
}

bool validate_iqs(const IQMetadatumSet& set, const std::string& basename,
                  const std::string& prep_dir, const std::string& public_dir,
                  const std::shared_ptr<spdlog::logger>& logger) {
  const auto path_of = [&](const std::string& dir, uint64_t n) {
    return iqs_path(dir, basename, n, false);
  };
  return validate_chunks(set, path_of, prep_dir, public_dir, "iqs", logger);
}

void finalize_and_cleanup(const FinalizeJob& job, const std::shared_ptr<TDCMetadata>& metadata,
                          CollectionRecords& records, FinalizeProgress& progress,
                          const std::shared_ptr<spdlog::logger>& logger) {
  logger->debug("Engine::finalize_and_cleanup()");
  progress.start_time.store(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  // The final record replaces the stored one, key and IV included: metadata that lost them (a
  // resume that never got them back) would leave a collection nobody can open again.
  if (all_zero(metadata->encryption_key) || all_zero(metadata->encryption_iv)) {
    logger->error("Refusing to finalize {}: the metadata holds no encryption key",
                  metadata->basename);
    throw std::runtime_error("Finalize refused: the collection's encryption key is missing");
  }
  const std::string& base = metadata->basename;
  const std::string& prep = job.prep_dir;
  const std::string& pub = job.public_dir;
  checkpoint(prep, *metadata, FinalizeStep::BEGUN, logger);
  fs::create_directories(pub);

  // Level index: checked whole against the collection file, then chunk by chunk.
  const std::string prep_tdm = tdm_path(prep, base, false);
  std::string tdm_source = index_source(prep_tdm, tdm_path(pub, base, false), metadata->tdmHash);
  if (tdm_source.empty()) tdm_source = prep_tdm;  // fails as missing
  logger->debug("finalize_and_cleanup loading {}", tdm_source);
  or_throw(require_index_digest(tdm_source, metadata->tdmHash), logger);
  const auto tdm = or_throw(loadTDM(tdm_source, false, 0, metadata->tdmHash), logger);
  if (!tdm || tdm->empty()) {
    logger->error("Failed to load .tdm metadata during finalize_and_cleanup: {}", prep_tdm);
    throw std::runtime_error("Failed to load metadata");
  }
  logger->debug("finalize_and_cleanup validating tds hashes");
  if (!validate_tds(*tdm, base, prep, pub, logger)) {
    throw std::runtime_error(".tds hashes failed validation");
  }

  // The IQ index is loaded and checked before anything is written, so that a damaged one leaves
  // public as it was.
  std::shared_ptr<IQMetadatumSet> iqm;
  if (job.enable_iq) {
    const std::string prep_iqm = iqm_path(prep, base, false);
    const std::string public_iqm = iqm_path(pub, base, false);
    const std::string source = index_source(prep_iqm, public_iqm, metadata->iqmHash);
    if (source.empty()) {
      logger->error("IQ metadata does not exist: {}", prep_iqm);
      throw std::runtime_error("IQ metadata does not exist");
    }
    or_throw(require_index_digest(source, metadata->iqmHash), logger);
    iqm = or_throw(loadIQM(source, false, 0, metadata->iqmHash), logger);
    if (!iqm || iqm->empty()) {
      logger->error("Failed to load .iqm metadata during finalize_and_cleanup: {}", prep_iqm);
      throw std::runtime_error("Failed to load .iqm metadata");
    }
    if (!validate_iqs(*iqm, base, prep, pub, logger)) {
      throw std::runtime_error(".iqs hashes failed validation");
    }
  }

  auto saved = saveTDM(tdm_path(pub, base, false), *tdm);
  if (!saved) {
    log_store_error(logger, spdlog::level::err, saved.error());
    throw std::runtime_error("Failed to write the public .tdm");
  }
  hook_points::hit("finalize.public_tdm_saved");
  metadata->tdmHash = *saved;
  const auto& greatest = *tdm->rbegin();
  metadata->maxTimeZoom = greatest->tz;
  metadata->maxFreqZoom = greatest->fz;
  // Every data file a record names is moved: the greatest key need not lie in the last file.
  const uint64_t last_tds = last_file(*tdm);
  progress.files_total.store(last_tds + 1);
  move_data_files(
      job, [&](const std::string& dir, uint64_t n) { return tds_path(dir, base, n, false); },
      last_tds, "", &progress.files_done, logger);

  if (iqm) {
    auto saved_iqm = saveTDM(iqm_path(pub, base, false), *iqm);
    if (!saved_iqm) {
      log_store_error(logger, spdlog::level::err, saved_iqm.error());
      throw std::runtime_error("Failed to write the public .iqm");
    }
    hook_points::hit("finalize.public_iqm_saved");
    metadata->iqmHash = *saved_iqm;
    move_data_files(
        job, [&](const std::string& dir, uint64_t n) { return iqs_path(dir, base, n, false); },
        last_file(*iqm), "iq ", nullptr, logger);
  }

  // The final record, then the collection file in clear and the UUID file: public from here on.
  const RecordOutcome put = update_collection_item(records, *metadata);
  if (!put.ok()) {
    if (put.status == RecordStatus::REFUSED) {
      logger->error("Failed to put {} in {} during finalize: Conditional check failed", base,
                    records.collection_table());
    } else {
      logger->error("Failed to put {} in {} during finalize: {}", base, records.collection_table(),
                    put.message);
    }
    throw std::runtime_error("Failed to save .tdc details to DynamoDB in finalize");
  }
  logger->debug("Saved .tdc metadata to DynamoDB in finalize");
  hook_points::hit("finalize.record_saved");
  if (auto written = saveTDC(pub, metadata, logger, false); !written) {
    log_store_error(logger, spdlog::level::err, written.error());
    throw std::runtime_error("Failed to write the public collection file");
  }
  hook_points::hit("finalize.public_tdc_saved");
  const std::string prep_uuid = uuid_path(prep, base);
  const std::string public_uuid = uuid_path(pub, base);
  if (fs::exists(prep_uuid)) {
    move_into_public(job, prep_uuid, public_uuid, logger);
    hook_points::hit("finalize.uuid_moved");
  } else if (!fs::exists(public_uuid)) {
    logger->error("UUID file does not exist: {}", prep_uuid);
    throw std::runtime_error("UUID file does not exist");
  }
  checkpoint(prep, *metadata, FinalizeStep::IN_CLEAR, logger);

  const fs::path fragmented = fs::path(prep) / kFragmentedDir;
  if (fs::exists(fragmented)) {
    std::vector<fs::path> doomed;
    for (const auto& e : fs::directory_iterator(fragmented)) {
      if (e.path().filename().string().rfind(base, 0) == 0) doomed.push_back(e.path());
    }
    std::sort(doomed.begin(), doomed.end());
    for (const auto& p : doomed) {
      logger->debug("deleting {}", p.string());
      fs::remove(p);
      hook_points::hit("finalize.fragment_removed");
    }
  }
  checkpoint(prep, *metadata, FinalizeStep::COMPLETE, logger);
}

namespace {

void remove_matching(const fs::path& dir, const std::string& basename,
                     const std::shared_ptr<spdlog::logger>& logger) {
  std::vector<fs::path> doomed;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (e.path().filename().string().find(basename) != std::string::npos) {
      doomed.push_back(e.path());
    }
  }
  for (const auto& p : doomed) {
    logger->info("Removing {}", p.string());
    fs::remove(p);
    hook_points::hit("force_clean.removed");
  }
}

}  // namespace

void force_clean(const std::string& prep_dir, const std::string& basename,
                 const std::shared_ptr<spdlog::logger>& logger) {
  logger->debug("Engine::force_clean()");
  // A name that is not a collection id would match files of other collections (all of them,
  // when empty).
  if (!is_collection_id(basename)) {
    logger->error("Refusing to force clean: \"{}\" is not a collection id", basename);
    throw std::invalid_argument("Force clean wants a collection id, not \"" + basename + "\"");
  }
  // The UUID file first: without it nothing left is resumed, wherever a kill stops the rest.
  const std::string uuid_file = uuid_path(prep_dir, basename);
  if (fs::exists(fs::symlink_status(uuid_file))) {
    logger->info("Removing {}", uuid_file);
    fs::remove(uuid_file);
    hook_points::hit("force_clean.removed");
  }
  remove_matching(prep_dir, basename, logger);
  const fs::path fragmented = fs::path(prep_dir) / kFragmentedDir;
  if (fs::exists(fragmented)) remove_matching(fragmented, basename, logger);
  logger->debug("Engine::force_clean() complete");
}

}  // namespace tolvane::finalize
