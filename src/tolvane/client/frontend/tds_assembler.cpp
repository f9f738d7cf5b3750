#include "tolvane/client/frontend/tds_assembler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/frontend/time_direction.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

using tolvane_plugins::PortalBounds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxZoom = 62;
// Tile indices beyond this would overflow once shifted by a zoom level or multiplied by a tile
// side; no real collection comes near (2^40 tiles of 1 ms are 35 years).
constexpr double kMaxTileIndex = 1099511627776.0;  // 2^40

// Ends the fetch loop after a stop; not an error.
struct StopAssembly {};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One axis of adjust_bounds: [a, b] moved inside [lo, hi] keeping its width.
void adjust_axis(double& a, double& b, double lo, double hi) {
  if (b - a > hi - lo) {
    a = lo;
    b = hi;
  } else if (lo > a) {
    b += lo - a;
    a = lo;
  } else if (hi < b) {
    a -= b - hi;
    b = hi;
  }
}

bool same_slice(const Slice& a, const Slice& b) {
  return a.ti_min == b.ti_min && a.ti_max == b.ti_max && a.fi_min == b.fi_min &&
         a.fi_max == b.fi_max && a.tz == b.tz && a.fz == b.fz;
}

int64_t tile_index(double value, double span, const char* what) {
  const double index = std::floor(value / span);
  if (!std::isfinite(index) || std::fabs(index) > kMaxTileIndex) {
    throw std::runtime_error(fmt::format("assemble_plane: {} {} gives tile index {} (tile span {})",
                                         what, value, index, span));
  }
  return static_cast<int64_t>(index);
}

}  // namespace

// --- The arithmetic of a request ---

PortalBounds adjust_bounds(const PortalBounds& requested, const PortalBounds& c) {
  PortalBounds out = requested;
  adjust_axis(out.time_min, out.time_max, c.time_min, c.time_max);
  adjust_axis(out.freq_min, out.freq_max, c.freq_min, c.freq_max);
  const double lo = c.power_min, hi = c.power_max;
  const double t = 0.1 * (hi - lo);
  double& p0 = out.power_min;
  double& p1 = out.power_max;
  if (p1 < lo + t) {
    if (p1 - p0 >= t) {
      const double shift = lo + t - p1;
      p0 += shift;
      p1 += shift;
    } else if (lo > p0) {
      const double shift = lo - p0;
      p0 += shift;
      p1 += shift;
    }
  } else if (p0 > hi - t) {
    if (p1 - p0 >= t) {
      const double shift = p0 - (hi - t);
      p0 -= shift;
      p1 -= shift;
    } else if (hi < p1) {
      const double shift = p1 - hi;
      p0 -= shift;
      p1 -= shift;
    }
  }
  return out;
}

int calc_zoom_level(const ValueRange& range, double resolution, int64_t pixels, int64_t tile_pixels,
                    int64_t minimum, int64_t maximum) {
  int64_t n = 1;
  if (tile_pixels > 0) {
    const double tiles = std::ceil(static_cast<double>(pixels) / static_cast<double>(tile_pixels));
    if (tiles >= 2.0 && tiles < 9.0e18) n = static_cast<int64_t>(tiles);
  }
  double z = std::round(std::log2((range.max - range.min) / static_cast<double>(n) / resolution));
  if (!(z > static_cast<double>(minimum))) z = static_cast<double>(minimum);
  if (static_cast<double>(maximum) < z) z = static_cast<double>(maximum);
  if (z < 0.0 || z > kMaxZoom) throw std::runtime_error("Zoom out of range");
  return static_cast<int>(z);
}

Slice slice_of(const PortalBounds& b, int tz, int fz, double grid_sec, double grid_hz) {
  const double time_span = static_cast<double>(int64_t{1} << tz) * grid_sec;
  const double freq_span = static_cast<double>(int64_t{1} << fz) * grid_hz;
  Slice s;
  s.ti_min = tile_index(b.time_min, time_span, "time");
  s.ti_max = tile_index(b.time_max, time_span, "time");
  s.fi_min = tile_index(b.freq_min, freq_span, "frequency");
  s.fi_max = tile_index(b.freq_max, freq_span, "frequency");
  s.tz = static_cast<uint8_t>(tz);
  s.fz = static_cast<uint8_t>(fz);
  return s;
}

// --- Life ---

TDSAssembler::TDSAssembler(std::shared_ptr<BaseBackendClient> backend,
                           const std::string& collection_id, const PixelSize& display_size,
                           const std::string& name)
    : logger_(viewer_logger("TDSAssembler", name)),
      backend_client_(std::move(backend)),
      collection_(backend_client_->get_collection(collection_id)),
      metadata_(collection_->metadata),
      tile_index_(backend_client_->get_tdm(collection_id)),
      plane_buffer_(std::make_shared<PlaneBuffer>(metadata_->tileSize, name)),
      collection_id_(collection_id),
      display_size_(display_size),
      lookup_key_(std::make_shared<TolMetadatum>(0, 0, 0, 0)),
      warp_matrix_(2, 3, CV_64FC1, cv::Scalar(0)) {
  logger_->debug("constructor");
  reload_config();
  reassemble_ = false;  // nothing assembled yet: the first request comes from the owner
  worker_ = std::thread([this] { assemble_plane_worker(); });
}

TDSAssembler::~TDSAssembler() {
  logger_->debug("~TDSAssembler");
  request_stop();
  join();
  logger_->debug("~TDSAssembler: Assemble plane thread joined!");
}

void TDSAssembler::reload_config() {
  logger_->debug("Reloading config");
  int direction = 0;
  try {
    direction = Config::snapshot()->time_direction;
  } catch (const std::runtime_error&) {
    // No settings in this process (tools, tests): keep the current direction.
    return;
  }
  if (time_direction_.exchange(direction) == direction) return;
  {
    std::lock_guard lock(request_mutex_);
    reassemble_ = true;
  }
  request_cv_.notify_all();
}

void TDSAssembler::set_time_direction(int time_direction) { time_direction_.store(time_direction); }

void TDSAssembler::request_stop() {
  logger_->debug("request_stop");
  {
    std::lock_guard lock(request_mutex_);
    stop_requested_.store(true);
    plane_buffer_->abort_in_progress_plane();
  }
  request_cv_.notify_all();
  note_assembled();
}

void TDSAssembler::join() {
  logger_->debug("join");
  std::lock_guard lock(join_mutex_);
  if (worker_.joinable()) worker_.join();
}

// --- Accessors ---

double TDSAssembler::get_time_min() const { return metadata_->bounds.time_min; }
double TDSAssembler::get_time_max() const { return metadata_->bounds.time_max; }
double TDSAssembler::get_freq_min() const { return metadata_->bounds.freq_min; }
double TDSAssembler::get_freq_max() const { return metadata_->bounds.freq_max; }
// An unset power range (no tile written) offers the range the portal shows it with.
double TDSAssembler::get_power_min() const { return viewable_bounds(metadata_->bounds).power_min; }
double TDSAssembler::get_power_max() const { return viewable_bounds(metadata_->bounds).power_max; }
double TDSAssembler::get_ui_time_span_min() const { return metadata_->uiTimeSpanSec.min; }
double TDSAssembler::get_ui_time_span_max() const { return metadata_->uiTimeSpanSec.max; }
double TDSAssembler::get_ui_freq_span_min() const { return metadata_->uiFreqSpanHz.min; }
double TDSAssembler::get_ui_freq_span_max() const { return metadata_->uiFreqSpanHz.max; }

uint64_t TDSAssembler::assembled_count() const {
  std::lock_guard lock(assembled_mutex_);
  return assembled_generation_;
}

bool TDSAssembler::wait_for_assembled(uint64_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(assembled_mutex_);
  return assembled_cv_.wait_for(lock, limit, [&] { return assembled_generation_ >= count; });
}

bool TDSAssembler::is_idle() {
  uint64_t taken = 0;
  {
    std::lock_guard lock(request_mutex_);
    if (!requested_bounds_.same_region(current_bounds_)) return false;
    taken = requests_taken_;
  }
  // Every request taken is counted once it is served (a stop counts once more).
  return assembled_count() >= taken;
}

void TDSAssembler::note_assembled() {
  {
    std::lock_guard lock(assembled_mutex_);
    ++assembled_generation_;
  }
  assembled_cv_.notify_all();
}

// --- Requests ---

PortalBounds TDSAssembler::request_portal_bounds(const PortalBounds& requested) {
  logger_->debug("request_portal_bounds");
  const PortalBounds adjusted = adjust_bounds(requested, metadata_->bounds);
  {
    std::lock_guard lock(request_mutex_);
    requested_bounds_ = adjusted;
  }
  request_cv_.notify_all();
  if (adjusted.same_region(requested)) {
    logger_->debug("request_portal_bounds: Bounds are already adjusted to {}",
                   adjusted.to_string());
  } else {
    logger_->debug("request_portal_bounds: Adjusted bounds to {}", adjusted.to_string());
  }
  return adjusted;
}

void TDSAssembler::set_display_size(const PixelSize& size) {
  std::lock_guard lock(display_mutex_);
  if (size != display_size_) {
    display_size_ = size;
    display_dirty_.store(true);
    if (size.first > 0 && size.second > 0) size_unset_logged_ = false;
  }
}

// --- Worker ---

void TDSAssembler::assemble_plane_worker() {
  logger_->debug("assemble_plane_worker");
  while (!stop_requested_.load()) {
    if (!wait_for_request()) continue;
    logger_->debug("assemble_plane_worker: Assembling plane for bounds {}",
                   current_bounds_.to_string());
    try {
      assemble_plane();
    } catch (const std::exception& e) {
      // Outside the tile loop (zoom out of range, an oversized slice, no content): nothing was
      // taken or the plane is already committed; the next request is served as usual.
      logger_->error("assemble_plane: {}", e.what());
      note_assembled();
    }
  }
  logger_->debug("assemble_plane_worker: stopped");
}

bool TDSAssembler::wait_for_request() {
  std::unique_lock lock(request_mutex_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(100);
  const bool got = request_cv_.wait_until(lock, deadline, [this] {
    return stop_requested_.load() || reassemble_ || !requested_bounds_.same_region(current_bounds_);
  });
  if (got && !stop_requested_.load()) {
    current_bounds_ = requested_bounds_;
    reassemble_ = false;
    ++requests_taken_;
    return true;
  }
  logger_->trace("wait_for_request: No new request");
  return false;
}

void TDSAssembler::assemble_plane() {
  logger_->debug("assemble_plane");
  const auto started = Clock::now();
  AssemblyStats stats;
  const PortalBounds adjusted = adjust_bounds(current_bounds_, metadata_->bounds);
  if (adjusted != current_bounds_) {
    logger_->warn("assemble_plane: Adjusted bounds to {}", adjusted.to_string());
  }
  const TDCMetadata& m = *metadata_;
  Slice slice;
  PixelSize display;
  {
    std::lock_guard lock(display_mutex_);
    display = display_size_;
  }
  const bool vertical = is_time_vertical(time_direction_.load());
  const int64_t time_pixels = vertical ? display.second : display.first;
  const int64_t freq_pixels = vertical ? display.first : display.second;
  const int tz = calc_zoom_level({adjusted.time_min, adjusted.time_max}, m.gridSec, time_pixels,
                                 m.tileSize.height, 0, m.maxTimeZoom);
  const int fz = calc_zoom_level({adjusted.freq_min, adjusted.freq_max}, m.gridHz, freq_pixels,
                                 m.tileSize.width, 0, m.maxFreqZoom);
  slice = slice_of(adjusted, tz, fz, m.gridSec, m.gridHz);
  logger_->debug(
      "Bounds = {}. Display={}x{}. Tile={}x{}. Grid={} Hz x {} Sec. Max Zoom={} F x {} T",
      adjusted.to_string(), display.first, display.second, m.tileSize.width, m.tileSize.height,
      m.gridHz, m.gridSec, m.maxFreqZoom, m.maxTimeZoom);
  logger_->debug("Slice = {}", slice.describe());

  // Refuse a plane that would not fit into memory or into the images' int sizes before anything
  // is taken or allocated (a cloud item is checked only for a positive tile side).
  const int64_t cols = slice.fi_max - slice.fi_min + 1;
  const int64_t rows = slice.ti_max - slice.ti_min + 1;
  const int64_t width = cols * int64_t{m.tileSize.width};  // indices are below 2^41
  const int64_t height = rows * int64_t{m.tileSize.height};
  if (m.tileSize.width <= 0 || m.tileSize.height <= 0 || cols <= 0 || rows <= 0 ||
      width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max() ||
      width > kMaxPlanePixels / std::max<int64_t>(height, 1) || width * height > kMaxPlanePixels) {
    throw std::runtime_error(fmt::format(
        "slice {} of {} x {} tiles of {}x{} pixels exceeds the plane limit of {} pixels",
        slice.describe(), cols, rows, m.tileSize.width, m.tileSize.height, kMaxPlanePixels));
  }
  stats.slice = slice;
  stats.tiles_requested = static_cast<int>(cols * rows);
  if (whole_slice_ && same_slice(*whole_slice_, slice)) {
    // The plane committed last holds this slice whole (the reader shows it, or swaps it in next):
    // it is rendered again for the new bounds, with nothing fetched, decoded or placed.
    logger_->debug("assemble_plane: slice is the plane's already");
    stats.reused = true;
    display_dirty_.store(true);
    imgui_utils::request_redraw();  // a resting window draws the plane now
    stats.total_s = seconds_since(started);
    if (stats_observer_) stats_observer_(stats);
    note_assembled();
    request_cv_.notify_all();
    return;
  }
  whole_slice_.reset();

  const auto wait_started = Clock::now();
  auto plane = plane_buffer_->get_in_progress_plane();
  stats.plane_wait_s = seconds_since(wait_started);
  if (!plane) {
    logger_->warn("assemble_plane: Unable to get in progress buffer");
    note_assembled();
    return;
  }
  PlaneContent* content = plane->lock_and_get_mutable_content();
  if (content == nullptr) {
    throw std::runtime_error("assemble_plane: Unable to lock_and_get_mutable_content");
  }
  bool placed_all = false;
  try {
    content->set_slice(slice);
    place_tiles(*content, slice, stats);
    placed_all = true;
  } catch (const std::exception& e) {
    logger_->error("assemble_plane: {}", e.what());
  } catch (...) {
    logger_->error("assemble_plane: {}", "unknown exception");
  }
  // The plane is committed in every case, holding the tiles placed so far: a plane left
  // IN_PROGRESS would stall the buffer for good.
  if (placed_all)
    logger_->debug("assemble_plane: Assembled plane for bounds {}", adjusted.to_string());
  plane_buffer_->commit_in_progress_plane(COMPLETE);
  // Raised after the commit, never before: a rendering that takes the flag first then finds the
  // plane committed, or leaves the flag raised for the next frame (request_display_area).
  if (placed_all) {
    display_dirty_.store(true);
    imgui_utils::request_redraw();  // a resting window draws the plane now
  }
  if (placed_all && stats.tiles_unavailable == 0 && !stop_requested_.load()) whole_slice_ = slice;
  stats.total_s = seconds_since(started);
  // Before the count: whoever waits for it finds the figures in.
  if (stats_observer_) stats_observer_(stats);
  note_assembled();
  request_cv_.notify_all();
  logger_->debug("assemble_plane: done");
}

void TDSAssembler::place_tiles(PlaneContent& content, const Slice& slice, AssemblyStats& stats) {
  // Fetch, verify and check the tiles that the cache does not hold, in the loop's order, keeping
  // their bytes; then decode them on all cores (each tile is independent) and place every tile in
  // that order. A tile whose images do not decode (its header was fine, its compressed rows are
  // not) is left out as an undelivered one is: the rest of the slice is placed. A failure while
  // fetching (a backend that throws) ends the loop: exactly the tiles fetched before it are
  // placed. The tiles decoded go into the cache once all are placed (no entry that a
  // later tile of this slice needs is evicted before it is placed).
  planned_.clear();
  size_t count = 0;
  std::exception_ptr fetch_failure;
  try {
    for (int64_t ti = slice.ti_min; ti <= slice.ti_max; ++ti) {
      for (int64_t fi = slice.fi_min; fi <= slice.fi_max; ++fi) {
        // A stop places what is fetched: a join waits for one tile fetch at most.
        if (stop_requested_.load()) {
          logger_->debug("assemble_plane: stop requested; {} tiles fetched", count);
          throw StopAssembly();
        }
        const TileSource source = fetch_tile(ti, fi, slice, count, stats);
        if (source == TileSource::LOST) {
          ++stats.tiles_unavailable;
          content.lost_tiles.emplace_back(ti, fi);
        }
        if (source == TileSource::SKIPPED || source == TileSource::LOST) continue;
        const TileKey key{ti, fi, slice.tz, slice.fz};
        planned_.push_back({key, source == TileSource::FETCHED ? static_cast<int>(count++) : -1});
      }
    }
  } catch (const StopAssembly&) {
  } catch (...) {
    fetch_failure = std::current_exception();
  }

  const auto step = Clock::now();
  const TileSize tile = metadata_->tileSize;
  cv::parallel_for_(cv::Range(0, static_cast<int>(count)), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      FetchedTile& t = fetched_[static_cast<size_t>(i)];
      t.error.clear();
      try {
        // Verified when fetched; located again here, as the vector may have moved since.
        PlaneContent::decode_tds_tile(*flatbuffers::GetRoot<fb::TdsChunk>(t.bytes.data()), tile,
                                      t.decoded);
      } catch (const std::exception& e) {
        t.error = e.what();
      }
    }
  });
  for (const PlannedTile& p : planned_) {
    if (p.fetched < 0) {
      // Found when planned, and nothing was inserted since.
      content.place_tile(*tile_cache_.find(p.key));
      ++stats.tiles_cached;
    } else {
      const FetchedTile& t = fetched_[static_cast<size_t>(p.fetched)];
      if (!t.error.empty()) {
        logger_->warn("Unable to decode TDS data for tile ti({}) fi({}) tz({}) fz({}): {}",
                      p.key.ti, p.key.fi, unsigned{p.key.tz}, unsigned{p.key.fz}, t.error);
        ++stats.tiles_unavailable;
        content.lost_tiles.emplace_back(p.key.ti, p.key.fi);
        continue;
      }
      content.place_tile(t.decoded);
    }
    ++stats.tiles_placed;
    content.placed_tiles.emplace_back(p.key.ti, p.key.fi);
  }
  // Two slices' worth: a pan back and forth, or a step of one tile column, finds its tiles.
  tile_cache_.reserve(2 * planned_.size());
  for (const PlannedTile& p : planned_) {
    if (p.fetched < 0) continue;
    FetchedTile& t = fetched_[static_cast<size_t>(p.fetched)];
    if (t.error.empty()) tile_cache_.insert(p.key, t.decoded);
  }
  stats.decode_s += seconds_since(step);
  if (fetch_failure) std::rethrow_exception(fetch_failure);
}

TDSAssembler::TileSource TDSAssembler::fetch_tile(int64_t ti, int64_t fi, const Slice& slice,
                                                  size_t slot, AssemblyStats& stats) {
  lookup_key_->ti = ti;
  lookup_key_->fi = fi;
  lookup_key_->tz = slice.tz;
  lookup_key_->fz = slice.fz;
  const auto found = tile_index_->find(lookup_key_);
  if (found == tile_index_->end()) {
    logger_->debug("Could not find metadatum for index {}", lookup_key_->key_string());
    // Every tile of the collection is made from the level-0 tiles inside its area: a tile the
    // index leaves out over a finer one it lists is a record gone (a cut or damaged index).
    if (lists_tile_inside(*tile_index_, ti, fi, slice.tz, slice.fz)) {
      logger_->warn(
          "Tile ti({}) fi({}) tz({}) fz({}) is not in the index, though tiles inside it "
          "are: counted lost",
          ti, fi, unsigned{slice.tz}, unsigned{slice.fz});
      return TileSource::LOST;
    }
    return TileSource::SKIPPED;
  }
  const std::shared_ptr<TolMetadatum>& entry = *found;
  logger_->trace("Found metadatum for index {}", entry->to_string());
  if (tile_cache_.find({ti, fi, slice.tz, slice.fz}) != nullptr) return TileSource::CACHED;
  if (fetched_.size() <= slot) fetched_.resize(slot + 1);
  FetchedTile& t = fetched_[slot];
  auto step = Clock::now();
  backend_client_->get_tds(collection_id_, entry, t.bytes);
  stats.fetch_s += seconds_since(step);
  if (t.bytes.empty()) {
    logger_->debug("Unable to obtain data for tile {}", entry->key_string());
    return TileSource::LOST;
  }
  step = Clock::now();
  auto verified = verify_tds_chunk(t.bytes.data(), t.bytes.size());
  stats.verify_s += seconds_since(step);
  if (!verified.ok()) {
    logger_->warn("Unable to parse TDS data for tile {}", entry->key_string());
    return TileSource::LOST;
  }
  const fb::TdsChunk& chunk = *verified.value();
  const std::string key = entry->key_string();
  // A chunk of another tile (an index that points at the wrong chunk, chunks swapped on the
  // server) is left out like an undecodable one: placed at its own key it would cover another
  // tile's rectangle, and ending the loop here would blank every tile after it.
  std::string mismatch;
  if (chunk.ti() != ti) {
    mismatch =
        fmt::format("tile {}: TDS data has unexpected time index {} vs {}", key, chunk.ti(), ti);
  } else if (chunk.fi() != fi) {
    mismatch =
        fmt::format("tile {}: TDS data has unexpected freq index {} vs {}", key, chunk.fi(), fi);
  } else if (chunk.tz() != slice.tz) {
    mismatch = fmt::format("tile {}: TDS data has unexpected time zoom {} vs {}", key, chunk.tz(),
                           unsigned{slice.tz});
  } else if (chunk.fz() != slice.fz) {
    mismatch = fmt::format("tile {}: TDS data has unexpected freq zoom {} vs {}", key, chunk.fz(),
                           unsigned{slice.fz});
  }
  if (!mismatch.empty()) {
    logger_->warn("Skipping {}", mismatch);
    return TileSource::LOST;
  }
  // Numbers no power tile is written with (not finite, a scale of 0, or finite and absurd) mark
  // a damaged chunk: drawn, it would show every pixel at one absurd power.
  const float scale = chunk.scale(), offset = chunk.offset();
  if (!tds_encoding_writable(scale, offset)) {
    logger_->warn("Skipping tile {}: unusable scale {} or offset {}", key, scale, offset);
    return TileSource::LOST;
  }
  // An image of another format, size or type is skipped before anything is allocated for it.
  if (const std::string why = PlaneContent::tds_images_problem(chunk, metadata_->tileSize);
      !why.empty()) {
    logger_->warn("Unable to parse TDS data for tile {}: {}", key, why);
    return TileSource::LOST;
  }
  return TileSource::FETCHED;
}

// --- Rendering ---

void TDSAssembler::calc_warp_matrix(const PortalBounds& bounds, const PlaneContent& content) {
  logger_->trace(
      "calc_warp_matrix: bounds = dict(freq=dict(min={}, max={}), time=dict(min={}, max={}))",
      bounds.freq_min, bounds.freq_max, bounds.time_min, bounds.time_max);
  const Slice& s = content.slice;
  const ValueRange slice_time{s.time_start(metadata_->gridSec), s.time_end(metadata_->gridSec)};
  const ValueRange slice_freq{s.freq_start(metadata_->gridHz), s.freq_end(metadata_->gridHz)};
  logger_->trace(
      "calc_warp_matrix: slice = dict(freq=dict(min={}, max={}), time=dict(min={}, max={}))",
      slice_freq.min, slice_freq.max, slice_time.min, slice_time.max);
  logger_->trace("calc_warp_matrix: spec_size = dict(width={}, height={})", display_size_.first,
                 display_size_.second);
  logger_->trace("calc_warp_matrix: content_size = dict(width={}, height={})", content.power.cols,
                 content.power.rows);
  compute_warp(slice_time, slice_freq, {content.power.cols, content.power.rows},
               {bounds.time_min, bounds.time_max}, {bounds.freq_min, bounds.freq_max},
               display_size_, time_direction_.load(), dilate_kernel_, warp_matrix_);
}

void TDSAssembler::warp_into_display_area(PlaneContent& content, DisplayArea& area) {
  const cv::Size size(display_size_.first, display_size_.second);
  cv::warpAffine(content.dilated(dilate_kernel_), area.power, warp_matrix_, size, cv::INTER_NEAREST,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::warpAffine(content.mask, area.mask, warp_matrix_, size, cv::INTER_NEAREST,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
}

std::optional<Slice> TDSAssembler::request_display_area(const PortalBounds& bounds,
                                                        const std::shared_ptr<DisplayArea>& area) {
  area->has_data = false;
  // Taken before the active plane is read: a plane committed from here on raises the flag again
  // and a later frame draws it. Cleared after the rendering instead, a commit landing during the
  // warp would be wiped out and its plane never drawn.
  const bool was_dirty = display_dirty_.exchange(false);
  const auto nothing_rendered = [&]() -> std::optional<Slice> {
    if (was_dirty) display_dirty_.store(true);
    return std::nullopt;
  };
  {
    std::lock_guard lock(display_mutex_);
    if (display_size_.first <= 0 || display_size_.second <= 0) {
      if (!std::exchange(size_unset_logged_, true)) {
        logger_->warn("request_display_area: Display size is not set");
      }
      return nothing_rendered();
    }
    area->resize(cv::Size(display_size_.first, display_size_.second));
  }
  auto plane = plane_buffer_->get_active_plane();
  if (!plane) {
    logger_->debug("request_display_area: Unable to get active plane");
    return nothing_rendered();
  }
  // The content is read-only for the warp, but the dilation writes its kept image.
  auto* content = const_cast<PlaneContent*>(plane->lock_and_get_immutable_content());
  if (content == nullptr) {
    logger_->warn("request_display_area: Unable to lock plane buffer");
    return nothing_rendered();
  }
  const bool rendered = render_locked_plane("request_display_area", bounds, *content, *area);
  const Slice slice = content->slice;
  count_tiles_in_sight(*content, bounds, *area);
  plane->unlock_content();
  if (!rendered) return nothing_rendered();
  area->has_data = true;
  area->bounds = bounds;
  return slice;
}

void TDSAssembler::count_tiles_in_sight(const PlaneContent& content, const PortalBounds& bounds,
                                        DisplayArea& area) const {
  // Half a display pixel along each axis (the area has the display's size after a rendering).
  const bool vertical = is_time_vertical(time_direction_.load());
  const int time_pixels = std::max(vertical ? area.power.rows : area.power.cols, 1);
  const int freq_pixels = std::max(vertical ? area.power.cols : area.power.rows, 1);
  const PlaneContent::TileCounts sight =
      content.tiles_in_sight(bounds, metadata_->gridSec, metadata_->gridHz,
                             (bounds.time_max - bounds.time_min) / (2.0 * time_pixels),
                             (bounds.freq_max - bounds.freq_min) / (2.0 * freq_pixels));
  area.tiles_placed = sight.placed;
  area.tiles_lost = sight.lost;
}

bool TDSAssembler::render_locked_plane(const char* caller, const PortalBounds& bounds,
                                       PlaneContent& content, DisplayArea& area) {
  hook_points::hit("tds_assembler.render");
  std::lock_guard lock(display_mutex_);
  if (display_size_.first <= 0 || display_size_.second <= 0) {
    if (!std::exchange(size_unset_logged_, true)) {
      logger_->warn("{}: Display size is not set", caller);
    }
    return false;
  }
  try {
    calc_warp_matrix(bounds, content);
    warp_into_display_area(content, area);
  } catch (const std::exception& e) {
    logger_->error("{}: Unable to apply warp matrix: {}", caller, e.what());
    return false;
  }
  return true;
}

void TDSAssembler::extract_when_available(const PortalBounds& bounds,
                                          const std::shared_ptr<DisplayArea>& area,
                                          std::chrono::milliseconds limit) {
  area->has_data = false;
  {
    std::lock_guard lock(display_mutex_);
    if (display_size_.first <= 0 || display_size_.second <= 0) {
      logger_->warn("extract_when_available: spectrum size is not set");
      return;
    }
    area->resize(cv::Size(display_size_.first, display_size_.second));
  }
  // The plane covers the bounds as the worker assembles them: moved inside the collection.
  const PortalBounds adjusted = adjust_bounds(bounds, metadata_->bounds);
  const auto deadline = Clock::now() + limit;
  std::shared_ptr<Plane> plane;
  PlaneContent* content = nullptr;
  std::unique_lock lock(assembled_mutex_);
  for (;;) {
    if (stop_requested_.load()) {
      logger_->warn("extract_when_available: assembler is stopping");
      return;
    }
    const uint64_t generation = assembled_generation_;
    plane = plane_buffer_->get_active_plane();
    if (!plane) {
      logger_->debug("extract_when_available: Unable to get active plane");
    } else {
      content = const_cast<PlaneContent*>(plane->lock_and_get_immutable_content());
      if (content == nullptr) {
        logger_->warn("extract_when_available: Unable to lock buffer");
      } else if (content->slice.contains(adjusted, metadata_->gridSec, metadata_->gridHz)) {
        break;
      } else {
        logger_->warn("extract_when_available: buffer is not for requested bounds. Re-requesting.");
        plane->unlock_content();
        content = nullptr;
      }
    }
    request_portal_bounds(bounds);
    const bool woke = assembled_cv_.wait_until(lock, deadline, [&] {
      return assembled_generation_ != generation || stop_requested_.load();
    });
    if (!woke) {
      logger_->warn("extract_when_available: no plane for bounds {} within {} ms",
                    adjusted.to_string(), limit.count());
      return;
    }
  }
  lock.unlock();
  const bool rendered = render_locked_plane("extract_when_available", bounds, *content, *area);
  count_tiles_in_sight(*content, bounds, *area);
  plane->unlock_content();
  if (!rendered) return;
  area->has_data = true;
  area->bounds = bounds;
}

}  // namespace tolvane
