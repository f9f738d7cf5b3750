#include "collection_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/server/job/collection_preparation.hpp"
#include "tolvane/server/job/oda_file_list.hpp"
#include "tolvane/server/job/resume_point.hpp"
#include "tolvane/server/level_0/tiler0.hpp"

namespace tolvane::stages {

namespace {

// --- Key file ---

// Reads the key file. False when there is none; a file that is there but cannot be read, or does
// not hold exactly a key and an IV in hex, throws: replacing it would lose the only key that
// opens its collection.
bool read_key_file(const std::string& path, crypto::Key& key, crypto::Iv& iv) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) {
    throw std::runtime_error(fmt::format("Key file {} cannot be read: {}", path, ec.message()));
  }
  std::ifstream in(path);
  if (!std::filesystem::is_regular_file(status) || !in) {
    throw std::runtime_error(fmt::format("Key file {} cannot be read", path));
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error(fmt::format("Key file {} cannot be read", path));
  std::istringstream fields(text);
  std::string key_hex, iv_hex, more;
  if (!(fields >> key_hex >> iv_hex) || (fields >> more) || !crypto::hex_to_bytes32(key_hex, key) ||
      !crypto::hex_to_bytes16(iv_hex, iv)) {
    throw std::runtime_error(fmt::format("Key file {} does not hold a key and an IV", path));
  }
  return true;
}

void write_key_file(const std::string& path, const crypto::Key& key, const crypto::Iv& iv) {
  const std::string tmp = path + ".tmp";
  {
    // The key opens the collection: readable by its owner only.
    std::filesystem::remove(tmp);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) throw std::runtime_error(fmt::format("Failed to create key file {}", tmp));
    ::close(fd);
    std::ofstream out(tmp, std::ios::trunc);
    out << crypto::bytes32_to_hex(key) << "\n" << crypto::bytes16_to_hex(iv) << "\n";
    if (!out.flush()) throw std::runtime_error(fmt::format("Failed to write key file {}", path));
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace

// --- The job's recordings ---

ODAFileSet records_of_raw_files(const std::string& rawDir, const std::vector<std::string>& names,
                                CheckedRawFiles& checked) {
  ODAFileSet records;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = Tiler0::rawFilePath(rawDir, names[i]);
    RawFileIdentity identity;
    auto record = std::make_shared<OpenDataArchiveFile>(
        oda_record_from_guppi(path, local_file_link(path), &identity));
    checked[names[i]] = identity;
    record->index = i;
    records.insert(std::move(record));
  }
  return records;
}

ODAFileSet records_of_archive_list(const std::string& listPath, const std::string& object,
                                   const std::vector<std::string>& names, const std::string& rawDir,
                                   CheckedRawFiles& checked) {
  auto list = load_oda_file_list(listPath);
  if (!list) throw std::runtime_error(list.error().message);
  std::set<std::string> wanted(names.begin(), names.end());
  ODAFileSet records;
  for (auto& record : *list) {
    if (record->object != object) continue;
    if (!wanted.empty() && wanted.erase(link_file_name(record->download_link)) == 0) continue;
    // Refuses, naming the link, a list entry whose link names no GUPPI file.
    const std::string name = iq_file_entry(*record).filename;
    const std::string path = Tiler0::rawFilePath(rawDir, name);
    const RawFileMd5 md5 = raw_file_md5(path);
    if (md5.md5 != record->md5_sum) {
      throw std::runtime_error(
          fmt::format("MD5 of {} is {}, the archive list says {}", path, md5.md5, record->md5_sum));
    }
    checked[name] = md5.identity;
    records.insert(record);
  }
  if (!wanted.empty()) {
    throw std::runtime_error(
        fmt::format("{} lists no file {} of object {}", listPath, *wanted.begin(), object));
  }
  if (records.empty()) {
    throw std::runtime_error(fmt::format("{} lists no file of object {}", listPath, object));
  }
  return records;
}

// --- Opening the collection ---

namespace {

// The UUID file of a collection that has a checkpoint: in prep, or in public once finalising has
// moved it. Its text, which must be there.
std::pair<std::string, std::string> stored_uuid(const JobOptions& options,
                                                const std::string& basename,
                                                const std::shared_ptr<spdlog::logger>& logger) {
  std::string path = uuid_path(options.prepDir, basename);
  auto uuid = read_uuid_file(path);
  if (!uuid && uuid.error().kind == StoreErrorKind::ABSENT && !options.publicDir.empty()) {
    const std::string public_path = uuid_path(options.publicDir, basename);
    auto moved = read_uuid_file(public_path);
    if (moved || moved.error().kind != StoreErrorKind::ABSENT) {
      path = public_path;
      uuid = std::move(moved);
    }
  }
  if (!uuid && uuid.error().kind == StoreErrorKind::ABSENT) {
    throw std::runtime_error(fmt::format("UUID file {} is missing beside checkpoint {}", path,
                                         checkpoint_path(options.prepDir, basename)));
  }
  if (!uuid) throw_store_error(logger, uuid.error());
  // The file holds the UUID text and nothing else (no line end).
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) != uuid->size() || ec) {
    throw std::runtime_error(fmt::format("UUID file {} holds more than one line", path));
  }
  return {path, *uuid};
}

// The metadata of a collection that has a checkpoint, from its collection file (encrypted in
// prep, or in clear in public once finalising has written it there), checked against the job and
// its UUID file. `job` holds the job's metadata with the key and IV.
Collection resume_collection(const JobOptions& options, const TDCMetadata& job,
                             const std::shared_ptr<spdlog::logger>& logger) {
  // The Engine's reading of the checkpoint; here a checkpoint that is there but cannot be used is
  // an error (the runner never starts over beside one).
  CheckpointRead read = read_resume_point(options.prepDir, options.publicDir, job, logger);
  if (read.status == CheckpointReadStatus::UNUSABLE) {
    throw std::runtime_error(read.error ? read.error->message : "Unusable checkpoint");
  }
  if (read.status == CheckpointReadStatus::ABSENT) {
    throw std::runtime_error(fmt::format("Checkpoint file {} does not exist",
                                         checkpoint_path(options.prepDir, job.basename)));
  }
  if (!read.found()) {
    throw std::runtime_error(fmt::format("Failed to load .tdc file of {}", job.basename));
  }
  const auto [uuidPath, uuid] = stored_uuid(options, job.basename, logger);
  const std::string& tdc = read.tdc_path;
  auto metadata = read.metadata;
  // A damaged collection file (CBC has no integrity check) must not steer the stages.
  check_stored_metadata(options.params, options.rawDir, job, *metadata, tdc, logger);
  if (uuid.size() != 36 || uuid != metadata->uuid) {
    throw std::runtime_error(
        fmt::format("UUID file {} holds \"{}\", not the UUID {} of collection file {}", uuidPath,
                    uuid, metadata->uuid, tdc));
  }
  return Collection{.metadata = metadata, .stage = read.stage, .resumed = true};
}

}  // namespace

Collection open_collection(JobOptions& options, const std::shared_ptr<spdlog::logger>& logger,
                           bool create) {
  JobParams& params = options.params;
  init_job_params(params);
  Collection c;
  c.metadata = make_tdc_metadata(params);
  TDCMetadata& m = *c.metadata;

  // Only a missing checkpoint means a new collection. Beside a checkpoint, a key file, a UUID file
  // or a checkpoint that is missing, cannot be read or does not fit is an error that touches
  // nothing: starting afresh would overwrite the collection (and its only key) instead.
  const std::string checkpoint = checkpoint_path(options.prepDir, m.basename);
  std::error_code ec;
  const bool haveCheckpoint = std::filesystem::exists(checkpoint, ec);
  if (ec) {
    throw std::runtime_error(
        fmt::format("Checkpoint file {} cannot be read: {}", checkpoint, ec.message()));
  }
  const bool haveKey = read_key_file(options.keyFile, m.encryption_key, m.encryption_iv);
  if (haveCheckpoint) {
    if (!haveKey) {
      throw std::runtime_error(fmt::format(
          "Key file {} is missing: the collection of checkpoint {} cannot be opened without it",
          options.keyFile, checkpoint));
    }
    // `m` is the record this assignment releases: nothing below may use it.
    c = resume_collection(options, m, logger);
    logger->info("Resuming collection {} at checkpoint stage {}", c.metadata->basename, c.stage);
    return c;
  }
  logger->info("No chkpt found. Starting from beginning");

  if (!create) {
    throw std::runtime_error(
        fmt::format("No collection {} to resume in {}", m.basename, options.prepDir));
  }
  // A new collection: key, UUID, prepared metadata, and the first checkpoint.
  std::filesystem::create_directories(options.prepDir);
  if (!haveKey) {
    if (auto generated = crypto::generate_key_iv(m.encryption_key, m.encryption_iv); !generated) {
      std::cerr << generated.error().message << std::endl;
      throw std::runtime_error("Failed to generate the collection key");
    }
    write_key_file(options.keyFile, m.encryption_key, m.encryption_iv);
  }
  PrepProgress prep;
  initialize_tdc_metadata(params, options.rawDir, prep, m, logger, MetadataOrigin::FRESH);
  log_collection_information(m, logger);
  if (auto saved = saveTDC(options.prepDir, c.metadata, logger, true); !saved) {
    log_store_error(logger, spdlog::level::err, saved.error());
    throw std::runtime_error("Failed to save the collection file");
  }
  if (auto written = write_uuid_file(uuid_path(options.prepDir, m.basename), m.uuid); !written) {
    log_store_error(logger, spdlog::level::err, written.error());
    throw std::runtime_error("Failed to write the UUID file");
  }
  // The checkpoint last: with it a later run resumes, and everything it needs is then in place.
  flatbuffers::FlatBufferBuilder fbb(1024);
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::PREPARING));
  or_throw(writeCheckpoint(options.prepDir, m, fbb), logger);
  c.stage = static_cast<int>(CheckpointStage::PREPARING);
  return c;
}

}  // namespace tolvane::stages
