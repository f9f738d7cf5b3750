#include "tolvane/server/job/collection_preparation.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "tolvane/common/collection/collection_geometry.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/guppi_file_name.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/server/level_0/guppi_reader.hpp"

namespace tolvane {

namespace {

constexpr TileSize kTile{CollectionGeometry::kTilePixels, CollectionGeometry::kTilePixels};

// A range that any value widens.
ValueRange empty_range() { return ValueRange{DBL_MAX, std::numeric_limits<double>::lowest()}; }

void widen(ValueRange& r, double low, double high) {
  r.min = std::min(r.min, low);
  r.max = std::max(r.max, high);
}

// What the three steps derive alike from the job's recordings and bin size.
struct JobGeometry {
  double sample_rate_hz = 0.0;  // 1 / tbin of the first recording
  CollectionGeometry grid;
  std::vector<IQFileEntry> entries;
};

// Checks the recordings and the bin size and derives the geometry; see init_job_params.
JobGeometry job_geometry(const JobParams& params) {
  if (params.files.empty()) throw std::runtime_error("No recordings chosen for the job");
  JobGeometry g;
  for (const auto& record : params.files) {
    // Written so that NaN fails: every comparison with NaN is false.
    if (!(std::isfinite(record->tbin) && record->tbin > 0.0)) {
      throw std::runtime_error(
          fmt::format("Sample time (tbin) {} of {:?} is not a positive number of seconds",
                      record->tbin, record->download_link));
    }
    const double rate = 1.0 / record->tbin;
    if (g.entries.empty()) g.sample_rate_hz = rate;
    if (!(std::abs(rate - g.sample_rate_hz) <= kSampleRateToleranceHz)) {
      throw std::runtime_error("Sample rate is inconsistent!");
    }
    g.entries.push_back(iq_file_entry(*record));
  }
  try {
    g.grid = make_collection_geometry(g.sample_rate_hz, params.desired_bin_size);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(e.what());
  }
  return g;
}

}  // namespace

// --- The job's identity ---

std::string link_file_name(const std::string& link) {
  const auto slash = link.find_last_of("/\\");
  return slash == std::string::npos ? link : link.substr(slash + 1);
}

IQFileEntry iq_file_entry(const OpenDataArchiveFile& record) {
  std::string name = link_file_name(record.download_link);
  if (!is_guppi_file_name(name)) {
    throw std::runtime_error(
        fmt::format("Download link {:?} does not name a GUPPI raw file", record.download_link));
  }
  return IQFileEntry{std::move(name), record.md5_sum};
}

void init_job_params(JobParams& params) {
  const JobGeometry g = job_geometry(params);
  std::string basename = compute_collection_basename(g.entries, params.enable_iq, params.swap_iq,
                                                     params.inv_chan_order, params.limit_num_ffts,
                                                     g.grid.nfft, g.grid.overlap, kTile);
  params.uuid = generate_uuid();
  params.basename = std::move(basename);
}

std::shared_ptr<TDCMetadata> make_tdc_metadata(JobParams& params) {
  if (params.tdc_metadata) return params.tdc_metadata;
  const JobGeometry g = job_geometry(params);
  auto metadata = std::make_shared<TDCMetadata>(
      g.entries, params.enable_iq, params.swap_iq, params.inv_chan_order, params.limit_num_ffts,
      g.grid.nfft, g.grid.overlap, kTile, g.grid.gridHz, g.grid.gridSec);
  metadata->provider = Provider::UNKNOWN;
  metadata->version = kCollectionFormatVersion;
  metadata->uuid = generate_uuid();
  params.tdc_metadata = metadata;
  return metadata;
}

// --- Preparation from the block headers ---

namespace {

// Stage 1 reads the recordings of one frequency group (consecutive in the job's order, with the
// same OBSFREQ in their first headers) as one stream and drops every block that starts before the
// end of the stream so far: its gap to that end, rounded to samples, is negative ("Negative sample
// gap"). The preparation follows the same rule over the same headers, so that a job whose
// recordings are listed in another order than their headers' (a start time or centre frequency in
// the archive list that is not the header's), or that overlap, is refused before stage 1 silently
// drops whole recordings; and the blocks it will drop within a recording are known beforehand.
class StageOneStreams {
 public:
  explicit StageOneStreams(double rate_hz) : rate_hz_(rate_hz) {}

  // Called with a recording's first header before its blocks. Throws std::runtime_error naming
  // both recordings when it starts before the end of the one before it in its group.
  void begin_recording(const std::string& name, const GuppiHeader& first, bool starts_group) {
    if (!open_ || starts_group) {
      open_ = true;
      obsfreq_ = first.OBSFREQ;
      end_ = first.start_time;
    } else if (gap_samples(first.start_time) < 0) {
      throw std::runtime_error(fmt::format(
          "Recording {} starts at {} s, before the end ({} s) of recording {}, which comes before "
          "it at {} MHz: the archive list's order of the recordings does not match their headers "
          "(or they overlap), and stage 1 would drop the overlapping blocks",
          name, first.start_time.to_double(), end_.to_double(), previous_, obsfreq_));
    }
    previous_ = name;
  }

  // Every block of the recording, in file order; true when stage 1 drops it.
  bool drops(const GuppiHeader& h) {
    if (gap_samples(h.start_time) < 0) return true;
    end_ = h.sample_time(h.samples_per_block);
    return false;
  }

 private:
  // As stage 1 rounds a gap: to the nearest sample, halves away from zero.
  int64_t gap_samples(const PrecTime& start) const {
    return static_cast<int64_t>(std::llround((start - end_).to_double() * rate_hz_));
  }

  double rate_hz_;
  bool open_ = false;
  double obsfreq_ = 0.0;  // MHz, of the group's first header
  PrecTime end_;          // end of the group's last block that stage 1 keeps
  std::string previous_;  // the recording that block belongs to
};

}  // namespace

uint64_t initialize_tdc_metadata(const JobParams& params,
                                 const std::filesystem::path& downloads_dir, PrepProgress& prep,
                                 TDCMetadata& metadata,
                                 const std::shared_ptr<spdlog::logger>& logger,
                                 MetadataOrigin origin) {
  logger->debug("Engine::initialize_tdc_metadata()");
  const JobGeometry g = job_geometry(params);
  const double list_rate = g.sample_rate_hz;
  double rate = 0.0;  // the first recording's first header's; stage 1 reads at this rate
  std::optional<StageOneStreams> streams;
  uint64_t dropped = 0;
  ValueRange time = empty_range();
  ValueRange freq = empty_range();
  std::vector<FrontEndSettings> settings;
  prep.total = 0.0;
  prep.files_done = std::numeric_limits<uint64_t>::max();  // one below 0: no recording yet
  // The entries are the file set's recordings in its order; each is read as stage 1 reads it,
  // over the last header of the recording before it in its frequency group.
  GuppiJobFiles files(params.swap_iq, params.inv_chan_order);
  auto record = params.files.begin();
  for (const IQFileEntry& entry : g.entries) {
    const OpenDataArchiveFile& listed = **record++;
    prep.files_done = prep.files_done + 1;
    // One reader per recording; leaving the loop by an exception closes it too.
    bool starts_group = false;
    const auto opened = files.open((downloads_dir / entry.filename).string(), starts_group);
    if (!opened) throw std::runtime_error("Failed to read block during initialize_tdc_metadata()");
    GuppiReader& reader = *opened;
    const auto block = reader.get_block_ptr();
    FrontEndSettings fes;
    fes.timeSec = empty_range();
    fes.freqHz = empty_range();
    const GuppiHeader& first = block->header;
    // The file set is ordered by the listed centre frequency and stage 1 groups by the headers'
    // (exactly, as doubles): with another value the two orders part.
    if (!(listed.center_frequency == first.OBSFREQ)) {
      throw std::runtime_error(fmt::format(
          "Recording {} is listed at {} MHz, but its header says OBSFREQ {} MHz: the archive "
          "list does not match the recording",
          entry.filename, listed.center_frequency, first.OBSFREQ));
    }
    if (!streams) {
      rate = first.channel_rate;
      streams.emplace(rate);
    }
    streams->begin_recording(entry.filename, first, starts_group);
    for (int64_t i = 0; i < first.OBSNCHAN; ++i) {
      const double centre = block->channel_frequency(i) * 1e6;
      fes.channelsHz.push_back(
          ValueRange{centre - first.channel_rate / 2.0, centre + first.channel_rate / 2.0});
    }
    // Every block's header, the first one included; a header or block cut short at the end of
    // the file ends it (the reader warns), as it does for stage 1.
    uint64_t dropped_here = 0;
    do {
      const GuppiHeader& h = block->header;
      const double start = h.start_time.to_double();
      const double end = h.sample_time(h.samples_per_block).to_double();
      const double bandwidth = static_cast<double>(h.OBSNCHAN) * h.channel_rate;
      const double centre = h.OBSFREQ * 1e6;
      logger->debug("File {}={} block {} has {} samples from {} to {}, fc={} fs={}",
                    reader.get_file_index(), entry.filename, h.block_index, h.samples_per_block,
                    start, end, h.OBSFREQ, bandwidth);
      widen(fes.timeSec, start, end);
      widen(fes.freqHz, centre - bandwidth / 2.0, centre + bandwidth / 2.0);
      if (!(std::abs(h.channel_rate - list_rate) <= kSampleRateToleranceHz)) {
        throw std::runtime_error(
            fmt::format("Sample rate is inconsistent! {} vs {}", list_rate, h.channel_rate));
      }
      if (h.NPOL != 2) throw std::runtime_error("NPOLS != 2");
      if (streams->drops(h)) ++dropped_here;
    } while (reader.advance_block(false, 0, 0, nullptr));
    files.finish(reader);
    if (dropped_here != 0) {
      logger->warn(
          "{} blocks of recording {} start before the end of the data before them: stage 1 will "
          "drop them",
          dropped_here, entry.filename);
      dropped += dropped_here;
    }
    prep.total =
        prep.total + (fes.timeSec.max - fes.timeSec.min) * (fes.freqHz.max - fes.freqHz.min);
    widen(freq, fes.freqHz.min, fes.freqHz.max);
    widen(time, fes.timeSec.min, fes.timeSec.max);
    settings.push_back(std::move(fes));
  }

  if (metadata.basename != params.basename) {
    throw std::runtime_error(
        fmt::format("Collection ID mismatch: {} vs {}", metadata.basename, params.basename));
  }
  // The list's rate chose the FFT length (and so the collection ID) before any recording was
  // read; the tiles lie on the grid of the rate that stage 1 reads the samples at. Within the
  // tolerance above, the list's rate may still differ from it in its last digits, and would move
  // every tile edge.
  CollectionGeometry grid;
  try {
    grid = collection_geometry_for_nfft(rate, g.grid.nfft);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(e.what());
  }
  if (origin == MetadataOrigin::STAGE_CHECKPOINT &&
      (metadata.gridHz != grid.gridHz || metadata.gridSec != grid.gridSec)) {
    // Tiles already made lie on the stored grid; the rest of the collection cannot join them.
    throw std::runtime_error(fmt::format(
        "The collection's tile grid ({} Hz x {} s) is not the one its recordings' headers give "
        "({} Hz x {} s): clean the collection and run the job again",
        metadata.gridHz, metadata.gridSec, grid.gridHz, grid.gridSec));
  }
  metadata.gridHz = grid.gridHz;
  metadata.gridSec = grid.gridSec;
  const double hop = static_cast<double>(grid.hop_samples());
  const TDCMetadata& m = metadata;
  metadata.provider = Provider::LOCAL;
  metadata.description = (*params.files.begin())->object;
  metadata.timestamp = static_cast<int64_t>(time.min);
  metadata.bounds.time_min = time.min;
  metadata.bounds.time_max = time.max;
  metadata.bounds.freq_min = freq.min;
  metadata.bounds.freq_max = freq.max;
  if (params.limit_num_ffts != 0) {
    const double end = time.min + static_cast<double>(params.limit_num_ffts) * hop / rate;
    if (end > time.max) {
      logger->warn("Limiting number of FFTs to {} exceeds the available data",
                   params.limit_num_ffts);
    } else {
      metadata.bounds.time_max = end;
    }
  }
  if (origin == MetadataOrigin::FRESH) {
    // Stage 1 widens these by every plane's power range; power is in dB, so below 0 too.
    metadata.bounds.power_min = DBL_MAX;
    metadata.bounds.power_max = std::numeric_limits<double>::lowest();
  }
  metadata.maxTimeZoom = 0;
  metadata.maxFreqZoom = 0;
  metadata.frontEndSettings = std::move(settings);
  // The display spans cover the whole data, before any limit on the FFTs.
  const double hz_per_pixel = m.hz_per_pixel();
  metadata.uiFreqSpanHz = ValueRange{5.0 * hz_per_pixel, freq.max - freq.min};
  metadata.uiTimeSpanSec = ValueRange{5.0 / hz_per_pixel, time.max - time.min};

  logger->info("Collection ID: {}", m.basename);
  logger->debug("{} raw FFT freq bins are averaged into each tile freq pixel",
                m.gridHz / 1024.0 / (rate / static_cast<double>(grid.nfft)));
  logger->debug("and {} raw FFT time bins are averaged into each tile time pixel",
                m.gridSec / 1024.0 / (hop / rate));
  logger->debug("Engine::initialize_tdc_metadata() complete");
  return dropped;
}

void check_stored_metadata(const JobParams& params, const std::filesystem::path& downloads_dir,
                           const TDCMetadata& job, const TDCMetadata& stored,
                           const std::string& path, const std::shared_ptr<spdlog::logger>& logger) {
  std::vector<std::string> differences;
  const auto compare = [&](const char* what, const auto& a, const auto& b) {
    if (!(a == b)) differences.emplace_back(what);
  };
  compare("collection ID", stored.basename, job.basename);
  compare("recordings", stored.iqFiles, job.iqFiles);
  compare("processing options",
          std::make_tuple(stored.enableIQ, stored.swapIQ, stored.invChanOrder, stored.limitNumFFTs),
          std::make_tuple(job.enableIQ, job.swapIQ, job.invChanOrder, job.limitNumFFTs));
  compare("FFT length and overlap", std::make_pair(stored.nfft, stored.overlap),
          std::make_pair(job.nfft, job.overlap));
  compare("tile size", stored.tileSize, job.tileSize);
  if (differences.empty()) {
    // The same computation on the same headers: the stored values must be these exactly. The
    // power bounds and zoom levels are the stages' own and are not compared; the copy is
    // prepared as fresh metadata so that it takes the headers' grid instead of refusing it.
    TDCMetadata fresh = stored;
    PrepProgress prep;
    initialize_tdc_metadata(params, downloads_dir, prep, fresh, logger, MetadataOrigin::FRESH);
    compare("tile spans", std::make_pair(stored.gridHz, stored.gridSec),
            std::make_pair(fresh.gridHz, fresh.gridSec));
    compare("description", stored.description, fresh.description);
    compare("start time", stored.timestamp, fresh.timestamp);
    compare("time bounds", std::make_pair(stored.bounds.time_min, stored.bounds.time_max),
            std::make_pair(fresh.bounds.time_min, fresh.bounds.time_max));
    compare("frequency bounds", std::make_pair(stored.bounds.freq_min, stored.bounds.freq_max),
            std::make_pair(fresh.bounds.freq_min, fresh.bounds.freq_max));
    compare("front-end settings (times, bands and channels)", stored.frontEndSettings,
            fresh.frontEndSettings);
    compare("display spans", std::make_pair(stored.uiFreqSpanHz, stored.uiTimeSpanSec),
            std::make_pair(fresh.uiFreqSpanHz, fresh.uiTimeSpanSec));
  }
  if (differences.empty()) return;
  std::string list;
  for (const auto& d : differences) list += (list.empty() ? "" : ", ") + d;
  throw std::runtime_error(fmt::format(
      "Collection file {} does not match the job and its recordings' headers: {}", path, list));
}

void log_collection_information(const TDCMetadata& m,
                                const std::shared_ptr<spdlog::logger>& logger) {
  const auto& b = m.bounds;
  logger->info("Collection Information:");
  logger->info("======================");
  logger->info("Start time: {}", m.timestamp);
  logger->info("Time range: {}-{} sec", b.time_min, b.time_max);
  logger->info("Freq range: {}-{} MHz", b.freq_min * 1e-6, b.freq_max * 1e-6);
  logger->info("Nfft: {}", m.nfft);
  logger->info("Overlap: {}", m.overlap);
  logger->debug("The plane has grid size {} Hz x {} sec", m.gridHz, m.gridSec);
  logger->debug("This collect will have up to {} tiles for each level 0 row",
                (b.freq_max - b.freq_min) / m.gridHz);
  logger->debug("The tile pixels are {} Hz x {} sec", m.gridHz / m.tileSize.width,
                m.gridSec / m.tileSize.height);
}

}  // namespace tolvane
