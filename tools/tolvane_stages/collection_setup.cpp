#include "collection_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/collection_geometry.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/server/level_0/guppi_reader.hpp"
#include "tolvane/server/level_0/tiler0.hpp"

namespace tolvane::stages {

namespace {

// A range that any value widens: from the largest double down to the lowest (DBL_MIN, the
// smallest positive double, is no start for a maximum that may lie below zero).
ValueRange empty_range() {
  return ValueRange{std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()};
}
void widen(ValueRange& r, double low, double high) {
  r.min = std::min(r.min, low);
  r.max = std::max(r.max, high);
}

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

// --- Metadata of the job ---

std::shared_ptr<TDCMetadata> make_job_metadata(const JobOptions& options,
                                               const std::shared_ptr<spdlog::logger>& logger) {
  if (options.rawFiles.empty()) throw std::runtime_error("No raw files given");
  std::vector<IQFileEntry> entries;
  for (const auto& name : options.rawFiles) {
    const std::string path = Tiler0::rawFilePath(options.rawDir, name);
    const auto md5 = crypto::md5_file_hex(path);
    if (!md5) throw std::runtime_error(fmt::format("Cannot read {}", path));
    entries.push_back(IQFileEntry{name, *md5});
  }
  GuppiReader reader(Tiler0::rawFilePath(options.rawDir, options.rawFiles.front()), options.swapIQ,
                     options.invChanOrder);
  auto block = reader.get_block_ptr();
  if (!reader.advance_block(false, 0, 0, nullptr)) {
    throw std::runtime_error("Failed to read block during initialize_tdc_metadata()");
  }
  const double rate = block->header.channel_rate;
  const CollectionGeometry g = make_collection_geometry(rate, options.binSizeHz);
  const TileSize tile{CollectionGeometry::kTilePixels, CollectionGeometry::kTilePixels};
  auto metadata = std::make_shared<TDCMetadata>(entries, options.enableIQ, options.swapIQ,
                                                options.invChanOrder, options.limitNumFFTs, g.nfft,
                                                g.overlap, tile, g.gridHz, g.gridSec);
  metadata->version = kCollectionFormatVersion;
  logger->info("Collection {}: nfft {}, {} Hz x {} s tiles", metadata->basename, g.nfft, g.gridHz,
               g.gridSec);
  return metadata;
}

void initialize_tdc_metadata(const JobOptions& options, TDCMetadata& metadata,
                             const std::shared_ptr<spdlog::logger>& logger) {
  ValueRange time = empty_range();
  ValueRange freq = empty_range();
  ValueRange dataTime = empty_range();  // the whole data's, before any FFT limit
  double jobRate = 0.0;
  std::string description;
  std::vector<FrontEndSettings> settings;
  for (const auto& name : options.rawFiles) {
    GuppiReader reader(Tiler0::rawFilePath(options.rawDir, name), options.swapIQ,
                       options.invChanOrder);
    auto block = reader.get_block_ptr();
    if (!reader.advance_block(false, 0, 0, nullptr)) {
      throw std::runtime_error("Failed to read block during initialize_tdc_metadata()");
    }
    if (jobRate == 0.0) {
      jobRate = block->header.channel_rate;
      description = block->header.SRC_NAME;
    }
    FrontEndSettings fes;
    fes.timeSec = empty_range();
    fes.freqHz = empty_range();
    for (int64_t i = 0; i < block->header.OBSNCHAN; ++i) {
      const double centre = block->channel_frequency(i) * 1e6;
      fes.channelsHz.push_back(ValueRange{centre - block->header.channel_rate / 2.0,
                                          centre + block->header.channel_rate / 2.0});
    }
    reader.rewind();
    while (reader.advance_block(false, 0, 0, nullptr)) {
      const GuppiHeader& h = block->header;
      const double start = h.start_time.to_double();
      const double end = h.sample_time(h.samples_per_block).to_double();
      const double bandwidth = static_cast<double>(h.OBSNCHAN) * h.channel_rate;
      const double centre = h.OBSFREQ * 1e6;
      logger->debug("File {}={} block {} has {} samples from {} to {}, fc={} fs={}",
                    reader.get_file_index(), name, h.block_index, h.samples_per_block, start, end,
                    h.OBSFREQ, bandwidth);
      if (std::abs(h.channel_rate - jobRate) > 1e-5) {
        throw std::runtime_error(
            fmt::format("Sample rate is inconsistent! {} vs {}", jobRate, h.channel_rate));
      }
      if (h.NPOL != 2) throw std::runtime_error("NPOLS != 2");
      widen(fes.timeSec, start, end);
      widen(fes.freqHz, centre - bandwidth / 2.0, centre + bandwidth / 2.0);
    }
    widen(time, fes.timeSec.min, fes.timeSec.max);
    widen(freq, fes.freqHz.min, fes.freqHz.max);
    settings.push_back(std::move(fes));
  }
  dataTime = time;
  if (metadata.limitNumFFTs != 0) {
    const double end = time.min + static_cast<double>(metadata.limitNumFFTs) *
                                      static_cast<double>(metadata.nfft - metadata.overlap) /
                                      jobRate;
    if (end > time.max) {
      logger->warn("Limiting number of FFTs to {} exceeds the available data",
                   metadata.limitNumFFTs);
    } else {
      time.max = end;
    }
  }
  metadata.provider = Provider::LOCAL;
  metadata.description = description;
  metadata.timestamp = static_cast<int64_t>(time.min);
  metadata.bounds.time_min = time.min;
  metadata.bounds.time_max = time.max;
  metadata.bounds.freq_min = freq.min;
  metadata.bounds.freq_max = freq.max;
  // Stage 1 widens them by every plane's range; a collection whose strongest pixel is below
  // 0 dB keeps that maximum.
  const ValueRange power = empty_range();
  metadata.bounds.power_min = power.min;
  metadata.bounds.power_max = power.max;
  metadata.maxTimeZoom = 0;
  metadata.maxFreqZoom = 0;
  metadata.frontEndSettings = std::move(settings);
  const double hzPerPixel = metadata.hz_per_pixel();
  metadata.uiFreqSpanHz = ValueRange{5.0 * hzPerPixel, freq.max - freq.min};
  metadata.uiTimeSpanSec = ValueRange{5.0 / hzPerPixel, dataTime.max - dataTime.min};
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
  std::vector<uint8_t> plain;
  const fb::Checkpoint* root =
      or_throw(readCheckpoint(options.prepDir, job, plain, logger), logger);
  const auto [uuidPath, uuid] = stored_uuid(options, job.basename, logger);
  // Once finalising has written the collection file in clear into the public folder, that copy
  // holds the rewritten index digests.
  const bool in_clear = root->stage() == static_cast<int8_t>(CheckpointStage::FINALIZE) &&
                        root->finalize() != nullptr &&
                        root->finalize()->step() >= static_cast<uint8_t>(FinalizeStep::IN_CLEAR);
  const std::string tdc = in_clear ? tdc_path(options.publicDir, job.basename)
                                   : tdc_path(options.prepDir, job.basename);
  const auto loaded =
      in_clear ? loadTDC(tdc, logger) : loadTDC(tdc, logger, job.encryption_key, job.encryption_iv);
  if (!loaded) log_store_error(logger, spdlog::level::err, loaded.error());
  const auto stored = loaded.value_or(nullptr);
  if (!stored || !stored->metadata) {
    throw std::runtime_error(fmt::format("Failed to load .tdc file of {}", job.basename));
  }
  auto metadata = stored->metadata;
  if (metadata->basename != job.basename) {
    throw std::runtime_error("Collection ID mismatch: chkpt vs new");
  }
  if (uuid.size() != 36 || uuid != metadata->uuid) {
    throw std::runtime_error(
        fmt::format("UUID file {} holds \"{}\", not the UUID {} of collection file {}", uuidPath,
                    uuid, metadata->uuid, tdc));
  }
  metadata->encryption_key = job.encryption_key;
  metadata->encryption_iv = job.encryption_iv;
  return Collection{.metadata = metadata, .stage = root->stage(), .resumed = true};
}

}  // namespace

Collection open_collection(const JobOptions& options, const std::shared_ptr<spdlog::logger>& logger,
                           bool create) {
  Collection c;
  c.metadata = make_job_metadata(options, logger);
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
  m.uuid = generate_uuid();
  initialize_tdc_metadata(options, m, logger);
  if (auto saved = saveTDC(options.prepDir, c.metadata, logger, true); !saved) {
    log_store_error(logger, spdlog::level::err, saved.error());
    throw std::runtime_error("Failed to save the collection file");
  }
  flatbuffers::FlatBufferBuilder fbb(1024);
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::PREPARING));
  or_throw(writeCheckpoint(options.prepDir, m, fbb), logger);
  // The UUID file last: with it a later run resumes, and everything it needs is then in place.
  if (auto written = write_uuid_file(uuid_path(options.prepDir, m.basename), m.uuid); !written) {
    log_store_error(logger, spdlog::level::err, written.error());
    throw std::runtime_error("Failed to write the UUID file");
  }
  c.stage = static_cast<int>(CheckpointStage::PREPARING);
  return c;
}

}  // namespace tolvane::stages
