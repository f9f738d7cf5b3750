#include "collection_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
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

// A range that any value widens.
ValueRange empty_range() { return ValueRange{DBL_MAX, DBL_MIN}; }
void widen(ValueRange& r, double low, double high) {
  r.min = std::min(r.min, low);
  r.max = std::max(r.max, high);
}

// --- Key file ---

bool read_key_file(const std::string& path, crypto::Key& key, crypto::Iv& iv) {
  std::ifstream in(path);
  std::string key_hex, iv_hex;
  if (!(in >> key_hex >> iv_hex)) return false;
  if (!crypto::hex_to_bytes32(key_hex, key) || !crypto::hex_to_bytes16(iv_hex, iv)) {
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
  metadata.bounds.power_min = DBL_MAX;
  metadata.bounds.power_max = DBL_MIN;
  metadata.maxTimeZoom = 0;
  metadata.maxFreqZoom = 0;
  metadata.frontEndSettings = std::move(settings);
  const double hzPerPixel = metadata.hz_per_pixel();
  metadata.uiFreqSpanHz = ValueRange{5.0 * hzPerPixel, freq.max - freq.min};
  metadata.uiTimeSpanSec = ValueRange{5.0 / hzPerPixel, dataTime.max - dataTime.min};
}

// --- Opening the collection ---

Collection open_collection(const JobOptions& options, const std::shared_ptr<spdlog::logger>& logger,
                           bool create) {
  Collection c;
  c.metadata = make_job_metadata(options, logger);
  TDCMetadata& m = *c.metadata;

  // Finalising moves the UUID file to the public folder. A UUID file that is there but cannot be
  // read stops the run: starting afresh would overwrite the collection it belongs to.
  auto uuid = read_uuid_file(uuid_path(options.prepDir, m.basename));
  if (!uuid && uuid.error().kind == StoreErrorKind::ABSENT && !options.publicDir.empty()) {
    uuid = read_uuid_file(uuid_path(options.publicDir, m.basename));
  }
  if (!uuid && uuid.error().kind != StoreErrorKind::ABSENT) throw_store_error(logger, uuid.error());
  const bool haveKey = read_key_file(options.keyFile, m.encryption_key, m.encryption_iv);
  if (uuid && haveKey) {
    std::vector<uint8_t> plain;
    const auto read = readCheckpoint(options.prepDir, m, plain, logger);
    if (!read) {
      if (read.error().kind == StoreErrorKind::UNDECRYPTABLE) {
        throw_store_error(logger, read.error());
      }
      log_store_error(logger, spdlog::level::warn, read.error());
    } else {
      const fb::Checkpoint* root = *read;
      // Once finalising has written the collection file in clear into the public folder, that
      // copy holds the rewritten index digests.
      const bool in_clear =
          root->stage() == static_cast<int8_t>(CheckpointStage::FINALIZE) &&
          root->finalize() != nullptr &&
          root->finalize()->step() >= static_cast<uint8_t>(FinalizeStep::IN_CLEAR);
      const auto loaded = in_clear ? loadTDC(tdc_path(options.publicDir, m.basename), logger)
                                   : loadTDC(tdc_path(options.prepDir, m.basename), logger,
                                             m.encryption_key, m.encryption_iv);
      if (!loaded) log_store_error(logger, spdlog::level::warn, loaded.error());
      const auto stored = loaded.value_or(nullptr);
      if (!stored || !stored->metadata) {
        throw std::runtime_error(fmt::format("Failed to load .tdc file of {}", m.basename));
      }
      if (stored->metadata->basename != m.basename) {
        throw std::runtime_error("Collection ID mismatch: chkpt vs new");
      }
      stored->metadata->encryption_key = m.encryption_key;
      stored->metadata->encryption_iv = m.encryption_iv;
      // `m` is the record this assignment releases: nothing below may use it.
      c.metadata = stored->metadata;
      c.stage = root->stage();
      c.resumed = true;
      logger->info("Resuming collection {} at checkpoint stage {}", c.metadata->basename, c.stage);
      return c;
    }
    logger->info("No chkpt found. Starting from beginning");
  }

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
