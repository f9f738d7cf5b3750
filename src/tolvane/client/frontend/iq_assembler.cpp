#include "tolvane/client/frontend/iq_assembler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/frontend/inverse_dft.hpp"
#include "tolvane/client/frontend/iq/pfb_resampler.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/platform.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/window_function.hpp"

namespace tolvane {

using tolvane_plugins::PortalBounds;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// floor((value - origin) / grid) clamped to [lo, hi], computed in double so that no far-away
// bound overflows the conversion.
int64_t clamped_index(double value, double origin, double grid, int64_t lo, int64_t hi) {
  const double index = std::floor((value - origin) / grid);
  if (!(index > static_cast<double>(lo))) return lo;
  if (index >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(index);
}

bool all_finite(const PortalBounds& b) {
  return std::isfinite(b.time_min) && std::isfinite(b.time_max) && std::isfinite(b.freq_min) &&
         std::isfinite(b.freq_max);
}

// Releases a plane's content locked for reading when the extraction leaves, also by an error.
class ContentLock {
 public:
  explicit ContentLock(std::shared_ptr<IQPlane> plane) : plane_(std::move(plane)) {}
  ~ContentLock() {
    if (plane_) plane_->unlock_content();
  }
  ContentLock(const ContentLock&) = delete;
  ContentLock& operator=(const ContentLock&) = delete;

 private:
  std::shared_ptr<IQPlane> plane_;
};

// A 1 x cols CV_32FC2 row over `store`, which grows (by a quarter more than asked, so that a
// request a little longer than the last does not start afresh) but never shrinks; its pixels are
// left as they are. The extraction's rows touch fresh memory only when a request is the longest
// yet.
cv::Mat row_over(cv::Mat& store, int cols) {
  if (store.empty() || store.cols < cols) {
    store.release();
    const int64_t grown = std::min<int64_t>(int64_t{cols} + cols / 4, INT32_MAX);
    store.create(1, static_cast<int>(std::max<int64_t>(grown, 1)), CV_32FC2);
  }
  return store.colRange(0, std::max(cols, 0));
}

// True when every real and imaginary part of `samples` is finite; on all cores.
bool all_finite_samples(const std::vector<std::complex<float>>& samples) {
  constexpr size_t kStep = size_t{1} << 16;
  const size_t n = samples.size();
  std::atomic<bool> finite{true};
  cv::parallel_for_(cv::Range(0, static_cast<int>((n + kStep - 1) / kStep)),
                    [&](const cv::Range& range) {
                      for (int i = range.start; i < range.end; ++i) {
                        const size_t from = static_cast<size_t>(i) * kStep;
                        const auto* v = reinterpret_cast<const float*>(samples.data() + from);
                        const size_t floats = 2 * std::min(kStep, n - from);
                        bool ok = true;
                        for (size_t j = 0; j < floats; ++j) ok &= std::isfinite(v[j]);
                        if (!ok) finite.store(false, std::memory_order_relaxed);
                      }
                    });
  return finite.load();
}

// A share in percent for the user: whole numbers from 10 %, one decimal from 1 %, two significant
// digits below; a share that is neither 0 nor 100 % never reads as either.
std::string percent_text(double percent) {
  if (!(percent > 0.0)) return "0 %";
  if (percent >= 100.0) return "100 %";
  if (percent > 99.9) return "over 99.9 %";
  if (percent >= 99.5) return fmt::format("{:.1f} %", percent);
  if (percent >= 10.0) return fmt::format("{:.0f} %", percent);
  if (percent >= 1.0) return fmt::format("{:.1f} %", percent);
  return fmt::format("{:.2g} %", percent);
}

// The times of a region are absolute (about 1.4e9 s, where a double resolves 2.4e-7 s), and a
// tile's rows are placed by sums of them: times that differ by less than this are one.
double time_slack(const PortalBounds& b) {
  const double t = std::max(std::fabs(b.time_min), std::fabs(b.time_max));
  return 64.0 * (std::nextafter(t, std::numeric_limits<double>::infinity()) - t);
}

// Tile indices beyond this lie far outside any recording (2^40 tiles of 1 ms are 35 years).
constexpr int64_t kMaxIQTileIndex = int64_t{1} << 40;

// The largest plane an IQ assembly allocates, over all its slices (16 bytes a pixel: 1 GiB).
constexpr int64_t kMaxIQPlanePixels = int64_t{1} << 26;

}  // namespace

// --- The arithmetic of a request ---

std::vector<IQSlice> compute_iq_slices(const PortalBounds& b,
                                       const std::vector<IQPairExtent>& pairs, double grid_sec,
                                       double grid_hz) {
  std::vector<IQSlice> out;
  if (!all_finite(b) || !(grid_sec > 0.0) || !(grid_hz > 0.0)) return out;
  for (const IQPairExtent& p : pairs) {
    const double t0 = static_cast<double>(p.ti_min) * grid_sec + p.time_origin;
    const double t1 = static_cast<double>(p.ti_max + 1) * grid_sec + p.time_origin;
    const double f0 = static_cast<double>(p.fi_min) * grid_hz + p.freq_origin;
    const double f1 = static_cast<double>(p.fi_max + 1) * grid_hz + p.freq_origin;
    if (b.time_min > t1 || t0 > b.time_max || b.freq_min > f1 || f0 > b.freq_max) continue;
    IQSlice s;
    s.ti_min = clamped_index(b.time_min, p.time_origin, grid_sec, p.ti_min, p.ti_max);
    s.ti_max = clamped_index(b.time_max, p.time_origin, grid_sec, p.ti_min, p.ti_max);
    s.fi_min = clamped_index(b.freq_min, p.freq_origin, grid_hz, p.fi_min, p.fi_max);
    s.fi_max = clamped_index(b.freq_max, p.freq_origin, grid_hz, p.fi_min, p.fi_max);
    if (s.ti_min > s.ti_max || s.fi_min > s.fi_max) continue;  // inverted bounds
    s.fes = p.fes;
    s.channel = p.ci;
    s.time_origin = p.time_origin;
    s.freq_origin = p.freq_origin;
    out.push_back(s);
  }
  return out;
}

double iq_memory_required_gb(const PortalBounds& b, double grid_sec, double grid_hz,
                             const TileSize& tile, float audible_min, float audible_max) {
  // Tiles along each axis: the span over one tile's span (not once more over its pixels).
  const double time_tiles = std::ceil((b.time_max - b.time_min) / grid_sec);
  const double freq_tiles = std::ceil((b.freq_max - b.freq_min) / grid_hz);
  if (!(time_tiles > 0.0) || !(freq_tiles > 0.0)) return 0.0;
  const float audible = audible_max - audible_min;
  const int32_t tile_pixels = tile.height * tile.width;
  // In double: a hostile region must not wrap to a small count.
  const double count = freq_tiles * static_cast<double>(tile_pixels) * time_tiles;
  const double num_pixels = (48000.0 / static_cast<double>(audible) * 3.5 + 2.25) * count;
  const double num_bytes = num_pixels * 2 * 2 * 4;
  return num_bytes * std::ldexp(1.0, -30) * 5;
}

double iq_lost_duration(const IQAssemblyStats& stats) {
  std::vector<std::pair<double, double>> spans;
  spans.reserve(stats.lost_parts.size());
  for (const IQLostPart& part : stats.lost_parts) spans.emplace_back(part.time_min, part.time_max);
  std::sort(spans.begin(), spans.end());
  const double slack = time_slack(stats.bounds);
  double total = 0.0;
  double end = -std::numeric_limits<double>::infinity();
  for (const auto& [a, b] : spans) {
    if (a <= end + slack) {
      if (b > end) total += b - end;
    } else {
      total += b - a;
    }
    end = std::max(end, b);
  }
  return total;
}

namespace {

// "1 of 2 channels and 3 of 8 IQ tiles": what a loss counts (the lost channels' tiles are not
// among the tiles).
std::string loss_counts(const IQAssemblyStats& stats) {
  std::string text;
  if (stats.channels_lost > 0) {
    text = fmt::format("{} of {} channels", stats.channels_lost,
                       stats.slices + static_cast<size_t>(stats.channels_lost));
  }
  if (stats.tiles_lost > 0 || text.empty()) {
    text += fmt::format("{}{} of {} IQ tiles", text.empty() ? "" : " and ", stats.tiles_lost,
                        stats.tiles_requested);
  }
  return text;
}

// Why an assembly that read nothing of its region failed.
std::string total_loss_text(const IQAssemblyStats& stats) {
  if (stats.channels_lost == 0 && stats.tiles_placed == 0) {
    return fmt::format("none of the {} IQ tiles of the region could be read",
                       stats.tiles_requested);
  }
  return fmt::format("none of the region's IQ could be read ({} could not be read)",
                     loss_counts(stats));
}

}  // namespace

std::string iq_loss_text(const IQAssemblyStats& stats) {
  if (stats.tiles_lost <= 0 && stats.channels_lost <= 0) return {};
  const PortalBounds& b = stats.bounds;
  const double area = (b.time_max - b.time_min) * (b.freq_max - b.freq_min);
  const double plane = area > 0.0 ? std::min(100.0, 100.0 * stats.area_lost / area) : 100.0;
  const std::string head =
      fmt::format("{} of the region could not be read: {} of its time-frequency plane is missing",
                  loss_counts(stats), percent_text(plane));
  const double duration = stats.bounds.time_max - stats.bounds.time_min;
  const double carried = duration > 0.0 ? 100.0 * iq_lost_duration(stats) / duration : 100.0;
  // The lost rows are clipped to the region: a loss over all of it sums to its duration, up to
  // the rounding of its times.
  if (!(duration > 0.0) || iq_lost_duration(stats) >= duration - time_slack(stats.bounds)) {
    return head + ", and every sample carries the loss";
  }
  return head +
         fmt::format(", carried by the samples of {} of its duration", percent_text(carried));
}

IQLoss iq_export_loss(const IQAssemblyStats& stats) {
  IQLoss loss;
  loss.text = iq_loss_text(stats);
  if (!loss.text.empty()) loss.parts = stats.lost_parts;
  return loss;
}

double iq_audible_duration(const PortalBounds& b, float audible_min, float audible_max) {
  const float audible = audible_max - audible_min;
  return (b.time_max - b.time_min) * (b.freq_max - b.freq_min) / static_cast<double>(audible);
}

void iq_rows_to_series(const cv::Mat& band, cv::Mat& series, IQExtractionStats* stats,
                       IQPath path) {
  const int rows = band.rows, cols = band.cols;
  if (band.type() != CV_32FC2 || cols < 4 || rows < 1) {
    throw std::runtime_error(
        fmt::format("iq_rows_to_series: a band of {} x {} type {}", rows, cols, band.type()));
  }
  const int half = cols / 2;
  const int quarter = cols / 4;
  // The inverse of the periodic Hann window the frames were taken with; only the kept middle
  // half is used, where the window is far from 0.
  const cv::Mat window = make_window_matrix(cols, 1, hann, false);
  cv::Mat inverse_window;
  cv::divide(1.0, window, inverse_window);
  const auto* w = inverse_window.ptr<cv::Vec2f>(0) + quarter;
  series.create(1, rows * half, CV_32FC2);
  auto* dst = series.ptr<cv::Vec2f>(0);

  if (path == IQPath::FAST) {
    const auto step = Clock::now();
    const auto dft = InverseDft::of_length(cols);
    // Row by row on all cores, each row through the thread's own scratch rows.
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
      const InverseDft::Rows scratch = InverseDft::scratch_rows(cols);
      for (int r = range.start; r < range.end; ++r) {
        const auto* in = band.ptr<std::complex<float>>(r);
        // Halves swapped: the band's centre to column 0 (an odd last column stays).
        std::copy(in + half, in + 2 * half, scratch.in);
        std::copy(in, in + half, scratch.in + half);
        if (2 * half < cols) scratch.in[cols - 1] = in[cols - 1];
        dft->execute(scratch.in, scratch.out);
        const std::complex<float>* src = scratch.out + quarter;
        cv::Vec2f* out = dst + static_cast<size_t>(r) * half;
        for (int j = 0; j < half; ++j) {
          out[j] = cv::Vec2f(src[j].real() * w[j][0], src[j].imag() * w[j][1]);
        }
      }
    });
    if (stats != nullptr) stats->dft_s += seconds_since(step);
    return;
  }

  auto step = Clock::now();
  cv::Mat swapped(rows, cols, CV_32FC2);
  band.colRange(half, 2 * half).copyTo(swapped.colRange(0, half));
  band.colRange(0, half).copyTo(swapped.colRange(half, 2 * half));
  if (2 * half < cols) band.colRange(2 * half, cols).copyTo(swapped.colRange(2 * half, cols));
  if (stats != nullptr) stats->copy_s += seconds_since(step);

  step = Clock::now();
  cv::Mat spectra;
  cv::dft(swapped, spectra, cv::DFT_INVERSE | cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
  if (stats != nullptr) stats->dft_s += seconds_since(step);

  step = Clock::now();
  for (int r = 0; r < rows; ++r) {
    const auto* src = spectra.ptr<cv::Vec2f>(r) + quarter;
    cv::Vec2f* out = dst + static_cast<size_t>(r) * half;
    for (int j = 0; j < half; ++j) out[j] = cv::Vec2f(src[j][0] * w[j][0], src[j][1] * w[j][1]);
  }
  if (stats != nullptr) stats->window_s += seconds_since(step);
}

// --- Life ---

IQAssembler::IQAssembler(std::shared_ptr<BaseBackendClient> backend,
                         const std::string& collection_id, const std::string& name)
    : logger_(viewer_logger("IQAssembler", name)),
      backend_(std::move(backend)),
      collection_(backend_->get_collection(collection_id)),
      metadata_(collection_->metadata),
      iq_metadata_(backend_->get_iqm(collection_id)),
      plane_buffer_(std::make_shared<IQPlaneBuffer>(metadata_->tileSize, name)),
      collection_id_(collection_id),
      lookup_key_(std::make_shared<IQMetadatum>(0, 0, 0, 0)) {
  // The index is ordered by (fes, ci, ti, fi): one walk finds every pair's listed ranges.
  if (iq_metadata_) {
    size_t far_away = 0;
    for (const auto& entry : *iq_metadata_) {
      // An index far outside any recording would overflow the extent's arithmetic (ti_max + 1)
      // and hide the pair's real tiles.
      if (entry->ti > kMaxIQTileIndex || entry->ti < -kMaxIQTileIndex ||
          entry->fi > kMaxIQTileIndex || entry->fi < -kMaxIQTileIndex) {
        if (far_away++ == 0) {
          logger_->warn("constructor: skipping iq metadatum {}: tile index beyond 2^40",
                        entry->key_string());
        }
        continue;
      }
      auto [it, added] = pairs_.try_emplace({entry->fes, entry->ci});
      Pair& p = it->second;
      if (added) {
        p.first = entry;
        p.extent = {.fes = entry->fes,
                    .ci = entry->ci,
                    .ti_min = entry->ti,
                    .ti_max = entry->ti,
                    .fi_min = entry->fi,
                    .fi_max = entry->fi};
      } else {
        p.extent.ti_min = std::min(p.extent.ti_min, entry->ti);
        p.extent.ti_max = std::max(p.extent.ti_max, entry->ti);
        p.extent.fi_min = std::min(p.extent.fi_min, entry->fi);
        p.extent.fi_max = std::max(p.extent.fi_max, entry->fi);
      }
    }
    if (far_away > 1) logger_->warn("constructor: skipped {} iq metadata in all", far_away);
  }
  logger_->debug("constructor: {} recording and channel pairs", pairs_.size());
  worker_ = std::thread([this] { assemble_plane_worker(); });
}

IQAssembler::~IQAssembler() {
  logger_->debug("~IQAssembler");
  request_stop();
  join();
  logger_->debug("~IQAssembler: Assemble plane thread joined!");
}

void IQAssembler::request_stop() {
  logger_->debug("request_stop");
  {
    std::lock_guard lock(request_mutex_);
    stop_requested_.store(true);
    plane_buffer_->abort_in_progress_plane();
  }
  request_cv_.notify_all();
  plane_ready_cv_.notify_all();
}

void IQAssembler::join() {
  logger_->debug("join");
  if (std::this_thread::get_id() == worker_.get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "IQAssembler::join from its worker");
  }
  std::lock_guard lock(join_mutex_);
  if (worker_.joinable()) worker_.join();
}

// --- Requests ---

PortalBounds IQAssembler::request_assemble_bounds(const PortalBounds& bounds) {
  logger_->debug("request_assemble_bounds {}", bounds.to_string());
  {
    std::lock_guard lock(request_mutex_);
    pending_request_ = std::make_shared<PortalBounds>(bounds);
    assembly_state_.store(IQAssemblyState::IN_PROGRESS);
  }
  request_cv_.notify_all();
  return bounds;
}

IQAssemblyStats IQAssembler::last_assembly() const {
  std::lock_guard lock(request_mutex_);
  return last_assembly_;
}

bool IQAssembler::wait_until_settled(std::chrono::milliseconds limit) {
  std::unique_lock lock(request_mutex_);
  return request_cv_.wait_for(
      lock, limit, [this] { return assembly_state_.load() != IQAssemblyState::IN_PROGRESS; });
}

std::pair<float, float> IQAssembler::audible_range() const {
  try {
    const auto config = Config::snapshot();
    return {config->audible_min, config->audible_max};
  } catch (const std::runtime_error&) {
    // No settings in this process (tools, tests): the defaults.
    return {ConfigStruct::kDefaultAudibleMin, ConfigStruct::kDefaultAudibleMax};
  }
}

double IQAssembler::get_memory_required(const PortalBounds& bounds) const {
  logger_->debug("get_memory_required {}", bounds.to_string());
  const auto [lo, hi] = audible_range();
  const double gb = iq_memory_required_gb(bounds, metadata_->gridSec, metadata_->gridHz,
                                          metadata_->tileSize, lo, hi);
  logger_->debug("get_memory_required: {} GB", gb);
  return gb;
}

bool IQAssembler::enough_memory(const PortalBounds& bounds) const {
  const double required = get_memory_required(bounds);
  const double available = get_available_memory_gb();
  logger_->debug("enough_memory: Required: {} GB, Available: {} GB", required, available);
  return available > required;
}

bool IQAssembler::short_enough(const PortalBounds& bounds) const {
  const auto [lo, hi] = audible_range();
  const double duration = iq_audible_duration(bounds, lo, hi);
  logger_->debug("short_enough: Duration: {}, Limit: {}", duration, 60);
  return 60.0 > duration;
}

// --- Worker ---

void IQAssembler::assemble_plane_worker() {
  logger_->debug("assemble_plane_worker");
  while (!stop_requested_.load()) {
    if (!wait_for_request()) continue;
    logger_->debug("assemble_plane_worker: Assembling plane for bounds {}",
                   current_bounds_.to_string());
    try {
      assemble_plane();
    } catch (const std::exception& e) {
      // Before a plane was taken (an oversized region): nothing to give back.
      logger_->error("assemble_plane: {}", e.what());
      IQAssemblyStats stats;
      stats.bounds = current_bounds_;
      stats.failure = e.what();
      finish_assembly(IQAssemblyState::FAILED, stats);
    }
  }
  logger_->debug("assemble_plane_worker: stopped");
}

bool IQAssembler::wait_for_request() {
  std::unique_lock lock(request_mutex_);
  if (!pending_request_) {
    logger_->trace("wait_for_request: Waiting for request");
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    request_cv_.wait_until(lock, deadline,
                           [this] { return stop_requested_.load() || pending_request_; });
  }
  if (!pending_request_ || stop_requested_.load()) {
    logger_->trace("wait_for_request: No new request");
    return false;
  }
  const std::shared_ptr<PortalBounds> request = std::move(pending_request_);
  pending_request_.reset();
  // Only a whole assembly answers a request inside it: after a failed one, or one that read
  // undelivered tiles as zeros (a transient backend error), the same request fetches again.
  if (current_whole_ && current_bounds_.contains(*request)) {
    logger_->debug("wait_for_request: Request is satisfied by current bounds");
    assembly_state_.store(IQAssemblyState::COMPLETE);
    lock.unlock();
    request_cv_.notify_all();
    plane_ready_cv_.notify_all();
    return false;
  }
  current_bounds_ = *request;
  current_whole_ = false;
  return true;
}

std::vector<IQSlice> IQAssembler::compute_slices(const PortalBounds& bounds,
                                                 std::vector<IQLostPart>* unreadable) {
  std::vector<IQSlice> none;
  if (!all_finite(bounds)) return none;
  const TDCMetadata& m = *metadata_;
  // The recordings' front-end settings rule out pairs before their origins are fetched - only
  // when there is one setting per recording, as the preparation writes them. A channel's tiles
  // are wider than the channel (a tile's band can span several channels) but hold its data only
  // inside its band; in time a tile may reach past its recording's span by less than a tile,
  // hence the margin of one tile there.
  const bool prefilter =
      !m.frontEndSettings.empty() && m.frontEndSettings.size() == m.iqFiles.size();
  std::vector<IQPairExtent> candidates;
  for (auto& [key, pair] : pairs_) {
    const auto [fes, ci] = key;
    const FrontEndSettings* settings = nullptr;
    const ValueRange* channel = nullptr;
    if (prefilter && fes >= 0 && static_cast<size_t>(fes) < m.frontEndSettings.size()) {
      settings = &m.frontEndSettings[static_cast<size_t>(fes)];
      if (ci >= 0 && static_cast<size_t>(ci) < settings->channelsHz.size()) {
        channel = &settings->channelsHz[static_cast<size_t>(ci)];
        if (bounds.time_min > settings->timeSec.max + m.gridSec ||
            settings->timeSec.min - m.gridSec > bounds.time_max || bounds.freq_min > channel->max ||
            channel->min > bounds.freq_max) {
          continue;
        }
      }
    }
    if (!pair.origin_known && !read_origin(pair)) {
      // Without its origin none of the pair's tiles can be placed: its share of the region is
      // lost whole. Where the settings do not tell that share, the log line is all there is.
      if (unreadable != nullptr && channel != nullptr) {
        const IQLostPart part{.time_min = std::max(bounds.time_min, settings->timeSec.min),
                              .time_max = std::min(bounds.time_max, settings->timeSec.max),
                              .freq_min = std::max(bounds.freq_min, channel->min),
                              .freq_max = std::min(bounds.freq_max, channel->max),
                              .fes = fes,
                              .ci = ci,
                              .whole_channel = true};
        if (part.time_min < part.time_max && part.freq_min < part.freq_max) {
          unreadable->push_back(part);
        }
      }
      continue;
    }
    IQPairExtent extent = pair.extent;
    if (channel != nullptr) {
      // The writer tiles each channel over its recording's whole time span: tiles missing before
      // or after the listed ones are records gone, to be asked for and counted as lost. (Not so
      // in frequency, where only the active band of a recording is tiled.)
      constexpr double kEdge = 1e-6;  // of a tile: a span that ends on a tile's edge ends there
      const double first =
          std::floor((settings->timeSec.min - extent.time_origin) / m.gridSec + kEdge);
      const double last =
          std::ceil((settings->timeSec.max - extent.time_origin) / m.gridSec - kEdge) - 1.0;
      const auto bound = static_cast<double>(kMaxIQTileIndex);
      if (first >= -bound && last <= bound && first <= last) {
        extent.ti_min = std::min(extent.ti_min, static_cast<int64_t>(first));
        extent.ti_max = std::max(extent.ti_max, static_cast<int64_t>(last));
      }
    }
    candidates.push_back(extent);
  }
  return compute_iq_slices(bounds, candidates, m.gridSec, m.gridHz);
}

bool IQAssembler::read_origin(Pair& pair) {
  const auto& entry = pair.first;
  backend_->get_iq(collection_id_, entry, iq_buffer_);
  auto warn = [&](const char* why) {
    logger_->warn("assemble_plane: no slice for fes {} channel {}: {} (tile {})", pair.extent.fes,
                  pair.extent.ci, why, entry->key_string());
    return false;
  };
  if (iq_buffer_.empty()) return warn("its first chunk was not delivered");
  auto verified = verify_iqs_chunk(iq_buffer_.data(), iq_buffer_.size());
  if (!verified.ok()) return warn("its first chunk is invalid");
  const fb::IqsChunk* chunk = verified.value();
  const fb::GridOrigin* origin = chunk->origin();
  if (origin == nullptr) return warn("its first chunk has no grid origin");
  const double t = static_cast<double>(origin->seconds()) + origin->fraction();
  const double f = origin->freqHz();
  if (!std::isfinite(t) || !std::isfinite(f)) return warn("its grid origin is not finite");
  pair.extent.time_origin = t;
  pair.extent.freq_origin = f;
  pair.origin_known = true;
  logger_->debug("fes {} channel {}: grid origin {} s, {} Hz", pair.extent.fes, pair.extent.ci, t,
                 f);
  return true;
}

void IQAssembler::assemble_plane() {
  logger_->debug("assemble_plane");
  const auto started = Clock::now();
  IQAssemblyStats stats;
  stats.bounds = current_bounds_;
  const PortalBounds bounds = current_bounds_;
  const TDCMetadata& m = *metadata_;
  std::vector<IQLostPart> unreadable;
  const std::vector<IQSlice> slices = compute_slices(bounds, &unreadable);
  for (const IQLostPart& part : unreadable) {
    logger_->warn("assemble_plane: channel {} of recording {} lost: it gives no slice", part.ci,
                  part.fes);
    ++stats.channels_lost;
    stats.area_lost += (part.time_max - part.time_min) * (part.freq_max - part.freq_min);
    stats.lost_parts.push_back(part);
  }
  logger_->debug("Bounds = {}. Tile={}x{}. Grid={} Hz x {} Sec. ", bounds.to_string(),
                 m.tileSize.width, m.tileSize.height, m.gridHz, m.gridSec);

  // Only the columns the request takes are kept (and so fetched and converted): a channel's
  // tiles are usually much wider than a band a user selects. The fast path keeps only the rows
  // the extraction reads too; the reference path keeps every row.
  std::vector<IQKeptBand> kept;
  const double column_hz = m.gridHz / m.tileSize.width;
  const double row_sec = m.gridSec / m.tileSize.height;
  for (const IQSlice& s : slices) {
    const int64_t height = (s.ti_max - s.ti_min + 1) * m.tileSize.height;
    const auto [c0, c1] = iq_band_columns(bounds.freq_min, bounds.freq_max, s.freq_start(m.gridHz),
                                          column_hz, (s.fi_max - s.fi_min + 1) * m.tileSize.width);
    auto [r0, r1] = std::pair<int64_t, int64_t>(0, height);
    if (path_ == IQPath::FAST) {
      std::tie(r0, r1) =
          iq_span_rows(bounds.time_min, bounds.time_max, s.time_start(m.gridSec), row_sec, height);
    }
    kept.push_back({.row_begin = r0, .row_end = r1, .col_begin = c0, .col_end = c1});
  }
  // Refuse a plane that would not fit into memory or into the images' int sizes before anything
  // is taken or allocated.
  int64_t pixels = 0;
  for (size_t k = 0; k < slices.size(); ++k) {
    const IQSlice& s = slices[k];
    const int64_t cols = std::max<int64_t>(kept[k].col_end - kept[k].col_begin, 0);
    const int64_t rows = std::max<int64_t>(kept[k].row_end - kept[k].row_begin, 0);
    const int64_t limit = kMaxIQPlanePixels - pixels;
    if (m.tileSize.width <= 0 || m.tileSize.height <= 0 || rows > limit ||
        cols > limit / std::max<int64_t>(rows, 1)) {
      throw std::runtime_error(fmt::format(
          "slice {} of {} columns x {} rows ({} tiles of {}x{} pixels) exceeds the plane limit "
          "of {} pixels",
          s.describe(), cols, rows, s.ti_max - s.ti_min + 1, m.tileSize.width, m.tileSize.height,
          kMaxIQPlanePixels));
    }
    pixels += cols * rows;
  }
  stats.slices = slices.size();

  auto plane = plane_buffer_->get_in_progress_plane();
  if (!plane) {
    logger_->warn("assemble_plane: Unable to get in progress buffer");
    stats.total_s = seconds_since(started);
    finish_assembly(IQAssemblyState::FAILED, stats);
    return;
  }
  IQPlaneContent* content = plane->lock_and_get_mutable_content();
  if (content == nullptr) {
    // Not reachable: the plane was just set IN_PROGRESS by this thread.
    plane_buffer_->commit_in_progress_plane();
    stats.total_s = seconds_since(started);
    finish_assembly(IQAssemblyState::FAILED, stats);
    return;
  }
  int state = IQAssemblyState::COMPLETE;
  try {
    const auto step = Clock::now();
    content->set_slices(slices, m, &kept);
    for (const IQLostPart& part : unreadable) {
      content->cover(part.time_min, part.time_max, part.freq_min, part.freq_max);
    }
    stats.place_s += seconds_since(step);
    for (const cv::Mat& mask : content->masks) stats.pixels += static_cast<int64_t>(mask.total());
    place_tiles(*content, stats);
    const bool lost = stats.tiles_lost > 0 || stats.channels_lost > 0;
    if (stop_requested_.load()) {
      state = IQAssemblyState::FAILED;
      stats.failure = "stopped";
    } else if (stats.tiles_placed == 0 || (lost && !(stats.area_placed > 0.0))) {
      // Nothing of the region could be read (what was placed holds none of it): an export of it
      // would be zeros only.
      stats.failure = stats.tiles_requested == 0 && stats.channels_lost == 0
                          ? std::string("the region holds no IQ tile")
                          : total_loss_text(stats);
      logger_->warn("assemble_plane: {}", stats.failure);
      content->clear_slices();
      state = IQAssemblyState::FAILED;
    } else if (lost) {
      logger_->warn("assemble_plane: {}", iq_loss_text(stats));
    }
  } catch (const std::exception& e) {
    // The plane goes back committed but empty: a plane left IN_PROGRESS would stall the buffer,
    // and one holding part of a region would be read as the whole of it.
    logger_->error("assemble_plane: {}", e.what());
    if (!slices.empty()) {
      stats.failure = e.what();
    } else {
      stats.failure = stats.channels_lost > 0
                          ? total_loss_text(stats)
                          : std::string("no readable IQ tile covers the region");
    }
    content->clear_slices();
    state = IQAssemblyState::FAILED;
  }
  plane->unlock_content();
  plane_buffer_->commit_in_progress_plane();
  // The batch's buffers stay for the next assembly, up to a bound.
  size_t kept_bytes = 0;
  for (FetchedChunk& f : fetched_) {
    kept_bytes += f.bytes.capacity();
    if (kept_bytes > kFetchKeepBytes) {
      kept_bytes -= f.bytes.capacity();
      std::vector<uint8_t>().swap(f.bytes);
    }
  }
  stats.total_s = seconds_since(started);
  finish_assembly(state, stats);
}

void IQAssembler::place_tiles(IQPlaneContent& content, IQAssemblyStats& stats) {
  const TileSize tile = metadata_->tileSize;
  DecodedIQTile decoded;
  std::string why;
  size_t count = 0, batch_bytes = 0;
  for (size_t k = 0; k < content.slices.size(); ++k) {
    const IQSlice& s = content.slices[k];
    // The tiles that hold kept pixels.
    const cv::Mat& mask = content.masks[k];
    if (mask.empty()) continue;
    const int64_t fi_first = s.fi_min + content.first_columns[k] / tile.width;
    const int64_t fi_last = s.fi_min + (content.first_columns[k] + mask.cols - 1) / tile.width;
    const int64_t ti_first = s.ti_min + content.first_rows[k] / tile.height;
    const int64_t ti_last = s.ti_min + (content.first_rows[k] + mask.rows - 1) / tile.height;
    for (int64_t ti = ti_first; ti <= ti_last; ++ti) {
      for (int64_t fi = fi_first; fi <= fi_last; ++fi) {
        if (stop_requested_.load()) {
          logger_->debug("assemble_plane: stop requested");
          return;
        }
        ++stats.tiles_requested;
        if (path_ == IQPath::REFERENCE) {
          const ChunkFetch fetch = fetch_chunk(s, ti, fi, iq_buffer_, stats);
          if (fetch != ChunkFetch::FETCHED) {
            count_lost(content, k, ti, fi, stats);
            continue;
          }
          const auto step = Clock::now();
          const auto& chunk = *flatbuffers::GetRoot<fb::IqsChunk>(iq_buffer_.data());
          if (!IQPlaneContent::decode_iq_tile(chunk, tile, decoded, why)) {
            stats.decode_s += seconds_since(step);
            logger_->warn("assemble_plane: tile {} skipped: {}", lookup_key_->key_string(), why);
            count_lost(content, k, ti, fi, stats);
            continue;
          }
          content.place_iq_tile(decoded, k);
          stats.decode_s += seconds_since(step);
          ++stats.tiles_placed;
          count_placed(content, k, ti, fi, stats);
          continue;
        }
        if (fetched_.size() <= count) fetched_.resize(count + 1);
        FetchedChunk& f = fetched_[count];
        const ChunkFetch fetch = fetch_chunk(s, ti, fi, f.bytes, stats);
        if (fetch != ChunkFetch::FETCHED) {
          count_lost(content, k, ti, fi, stats);
          continue;
        }
        f.slice = k;
        f.ti = ti;
        f.fi = fi;
        f.key = lookup_key_->key_string();
        batch_bytes += f.bytes.size();
        if (++count == kBatchChunks || batch_bytes >= kBatchBytes) {
          decode_batch(content, count, stats);
          count = 0;
          batch_bytes = 0;
        }
      }
    }
  }
  decode_batch(content, count, stats);
}

bool IQAssembler::kept_tile_part(const IQPlaneContent& content, size_t k, int64_t ti, int64_t fi,
                                 const PortalBounds& b, IQLostPart& out, int64_t& pixels) const {
  pixels = 0;
  const IQTilePart part = content.kept_part(k, ti, fi);
  if (part.empty()) return false;
  pixels = int64_t{part.row_end - part.row_begin} * (part.col_end - part.col_begin);
  const TDCMetadata& m = *metadata_;
  const IQSlice& s = content.slices[k];
  const double row_sec = m.gridSec / m.tileSize.height;
  const double column_hz = m.gridHz / m.tileSize.width;
  const double tile_start =
      s.time_start(m.gridSec) + static_cast<double>(ti - s.ti_min) * m.gridSec;
  const double tile_low = s.freq_start(m.gridHz) + static_cast<double>(fi - s.fi_min) * m.gridHz;
  out.fes = s.fes;
  out.ci = s.channel;
  out.time_min = std::max(tile_start + part.row_begin * row_sec, b.time_min);
  out.time_max = std::min(tile_start + part.row_end * row_sec, b.time_max);
  if (!(out.time_min < out.time_max)) return false;
  double low = std::max(tile_low + part.col_begin * column_hz, b.freq_min);
  double high = std::min(tile_low + part.col_end * column_hz, b.freq_max);
  // The channel's band, where the front-end settings are one per recording (as the preparation
  // writes them; compute_slices relies on the same).
  if (!m.frontEndSettings.empty() && m.frontEndSettings.size() == m.iqFiles.size() && s.fes >= 0 &&
      static_cast<size_t>(s.fes) < m.frontEndSettings.size()) {
    const auto& channels = m.frontEndSettings[static_cast<size_t>(s.fes)].channelsHz;
    if (s.channel >= 0 && static_cast<size_t>(s.channel) < channels.size()) {
      low = std::max(low, channels[static_cast<size_t>(s.channel)].min);
      high = std::min(high, channels[static_cast<size_t>(s.channel)].max);
    }
  }
  out.freq_min = low;
  out.freq_max = std::max(low, high);
  return true;
}

void IQAssembler::count_lost(const IQPlaneContent& content, size_t k, int64_t ti, int64_t fi,
                             IQAssemblyStats& stats) const {
  ++stats.tiles_lost;
  IQLostPart part;
  int64_t pixels = 0;
  const bool inside = kept_tile_part(content, k, ti, fi, stats.bounds, part, pixels);
  stats.pixels_lost += pixels;
  if (!inside) return;
  stats.lost_parts.push_back(part);
  stats.area_lost += (part.time_max - part.time_min) * (part.freq_max - part.freq_min);
}

void IQAssembler::count_placed(const IQPlaneContent& content, size_t k, int64_t ti, int64_t fi,
                               IQAssemblyStats& stats) const {
  IQLostPart part;
  int64_t pixels = 0;
  if (kept_tile_part(content, k, ti, fi, stats.bounds, part, pixels)) {
    stats.area_placed += (part.time_max - part.time_min) * (part.freq_max - part.freq_min);
  }
}

IQAssembler::ChunkFetch IQAssembler::fetch_chunk(const IQSlice& s, int64_t ti, int64_t fi,
                                                 std::vector<uint8_t>& bytes,
                                                 IQAssemblyStats& stats) {
  lookup_key_->ti = ti;
  lookup_key_->fi = fi;
  lookup_key_->fes = s.fes;
  lookup_key_->ci = s.channel;
  const auto found = iq_metadata_->find(lookup_key_);
  if (found == iq_metadata_->end()) {
    // The writer lists every tile of a channel's rectangle: a gap is a record gone.
    logger_->warn("assemble_plane: tile {} is missing from the index", lookup_key_->key_string());
    return ChunkFetch::NOT_LISTED;
  }
  const std::shared_ptr<IQMetadatum>& entry = *found;
  logger_->debug("Found metadatum for index {}", entry->to_string());
  auto step = Clock::now();
  backend_->get_iq(collection_id_, entry, bytes);
  ++stats.chunk_reads;
  stats.fetch_s += seconds_since(step);
  if (bytes.empty()) {
    logger_->debug("assemble_plane: Unable to obtain data for tile {}", entry->key_string());
    return ChunkFetch::LOST;
  }
  logger_->debug("Got iq buffer of size {}", bytes.size());
  step = Clock::now();
  auto verified = verify_iqs_chunk(bytes.data(), bytes.size());
  stats.verify_s += seconds_since(step);
  if (!verified.ok()) {
    logger_->error("assemble_plane: Invalid IQ buffer");
    return ChunkFetch::LOST;
  }
  const fb::IqsChunk& chunk = *verified.value();
  if (chunk.iqImage() == nullptr) {
    logger_->error("assemble_plane: IQ buffer is null");
    return ChunkFetch::LOST;
  }
  if (chunk.maskImage() == nullptr) {
    logger_->error("assemble_plane: Mask buffer is null");
    return ChunkFetch::LOST;
  }
  if (chunk.ti() != ti || chunk.fi() != fi || chunk.fes() != s.fes || chunk.ci() != s.channel) {
    logger_->debug("assemble_plane: MISMATCH! {},{} != {},{}", chunk.ti(), ti, chunk.fi(), fi);
    return ChunkFetch::LOST;
  }
  return ChunkFetch::FETCHED;
}

void IQAssembler::decode_batch(IQPlaneContent& content, size_t count, IQAssemblyStats& stats) {
  if (count == 0) return;
  const auto step = Clock::now();
  // Each chunk writes only its own tile's part of the images.
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(count)),
      [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
          FetchedChunk& f = fetched_[static_cast<size_t>(i)];
          f.error.clear();
          f.failure = nullptr;
          try {
            // Verified when fetched.
            const auto& chunk = *flatbuffers::GetRoot<fb::IqsChunk>(f.bytes.data());
            content.decode_iq_part(chunk, f.slice, f.error);
          } catch (...) {
            f.failure = std::current_exception();
          }
        }
      },
      static_cast<double>(count));
  stats.decode_s += seconds_since(step);
  for (size_t i = 0; i < count; ++i) {
    const FetchedChunk& f = fetched_[i];
    if (f.failure) std::rethrow_exception(f.failure);
    if (!f.error.empty()) {
      logger_->warn("assemble_plane: tile {} skipped: {}", f.key, f.error);
      count_lost(content, f.slice, f.ti, f.fi, stats);
      continue;
    }
    ++stats.tiles_placed;
    count_placed(content, f.slice, f.ti, f.fi, stats);
  }
}

void IQAssembler::finish_assembly(int state, IQAssemblyStats& stats) {
  stats.state = state;
  current_whole_ =
      state == IQAssemblyState::COMPLETE && stats.tiles_placed == stats.tiles_requested;
  // Before the state is published: whoever waits for it sees everything the observer recorded.
  if (assembly_observer_) assembly_observer_(stats);
  {
    std::lock_guard lock(request_mutex_);
    last_assembly_ = stats;
    // A newer request keeps its IN_PROGRESS: this result is not the one its caller waits for.
    if (!pending_request_) assembly_state_.store(state);
  }
  plane_ready_cv_.notify_all();
  request_cv_.notify_all();
  logger_->debug("assemble_plane: done ({})",
                 state == IQAssemblyState::COMPLETE ? "complete" : "failed");
}

// --- Extraction ---

int IQAssembler::get_extraction_state() const {
  std::lock_guard lock(state_mutex_);
  return extraction_state_;
}

void IQAssembler::fail_extraction(const char* why) {
  if (why != nullptr) logger_->warn("{}", why);
  std::lock_guard lock(state_mutex_);
  extraction_state_ = IQAssemblyState::FAILED;
}

void IQAssembler::extract(const PortalBounds& bounds, ExtractedIQ& out, uint64_t timeout_ms,
                          const std::atomic<bool>* cancel) {
  {
    std::lock_guard lock(state_mutex_);
    extraction_state_ = IQAssemblyState::IDLE;
  }
  try {
    extract_generic(bounds, out, 0.0, 1.0, timeout_ms, cancel);
  } catch (const std::exception& e) {
    // The content is unlocked and the extraction mutex released on the way out.
    logger_->error("extract: {}", e.what());
    out.valid = false;
    fail_extraction(nullptr);
    return;
  }
  if (get_extraction_state() == IQAssemblyState::FAILED) {
    out.valid = false;
    return;
  }
  out.valid = true;
  {
    std::lock_guard lock(state_mutex_);
    extraction_state_ = IQAssemblyState::COMPLETE;
  }
  extraction_cv_.notify_all();
}

void IQAssembler::extract_generic(const PortalBounds& bounds, ExtractedIQ& out, double shift,
                                  double scale, uint64_t timeout_ms,
                                  const std::atomic<bool>* cancel) {
  out.valid = false;
  const double bandwidth = bounds.freq_max - bounds.freq_min;
  const double duration = bounds.time_max - bounds.time_min;
  const double samples_real = bandwidth * duration * scale;
  if (!(samples_real >= 0.0) || samples_real > 1.0e12) {
    throw std::runtime_error(
        fmt::format("extract: no sample count for bounds {}", bounds.to_string()));
  }
  const auto num_samples = static_cast<uint64_t>(samples_real);
  logger_->debug("Freq scale: {}, shift: {}", scale, shift);
  logger_->debug("Num samples: {}", num_samples);
  IQExtractionStats stats;
  const auto started = Clock::now();
  std::unique_lock lock(extraction_mutex_);

  // --- Obtain the plane ---
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  const auto wait_step =
      std::min<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(100));
  std::shared_ptr<IQPlane> plane;
  const IQPlaneContent* content = nullptr;
  for (;;) {
    if (Clock::now() - started > timeout) {
      fail_extraction("extract_generic: Timed out waiting for plane");
      return;
    }
    if (stop_requested_.load() || (cancel != nullptr && cancel->load())) {
      fail_extraction("extract_generic: stopped while waiting for a plane");
      return;
    }
    plane = plane_buffer_->get_active_plane();
    if (!plane) {
      logger_->debug("extract_generic: Unable to get active plane");
      plane_ready_cv_.wait_for(lock, wait_step);
      continue;
    }
    content = plane->lock_and_get_immutable_content();
    if (content == nullptr) {
      logger_->debug("extract_generic: Unable to lock plane buffer");
      plane.reset();
      plane_ready_cv_.wait_for(lock, wait_step);
      continue;
    }
    break;
  }
  const ContentLock unlock_on_exit(plane);

  if (!content->contains(bounds)) {
    logger_->debug("Requested: {}, Content freq: {}-{} time: {}-{}", bounds.to_string(),
                   content->freq_min, content->freq_max, content->time_min, content->time_max);
    fail_extraction("extract_generic: buffer is not for requested bounds.");
    return;
  }
  logger_->debug("extract_generic: Plane buffer locked. {} slices", content->slices.size());
  logger_->debug("Bounds = {}", bounds.to_string());
  // The caller's vectors are reused: a record extracted into again touches no fresh memory.
  out.samples.resize(2);
  for (auto& samples : out.samples) {
    samples.resize(num_samples);
    std::fill(samples.begin(), samples.end(), std::complex<float>(0.0f, 0.0f));
  }
  out.freq_min = bounds.freq_min;
  out.freq_max = bounds.freq_max;
  out.time_min = bounds.time_min;
  out.time_max = bounds.time_max;
  out.center_freq = (bounds.freq_min + bounds.freq_max) * 0.5;
  out.bandwidth = bandwidth;
  out.start_time = PrecTime(bounds.time_min);

  const TDCMetadata& m = *metadata_;
  const TileSize tile = content->tile_size();
  const double out_rate = bandwidth * scale;
  for (size_t k = 0; k < content->slices.size(); ++k) {
    const IQSlice& s = content->slices[k];
    logger_->debug("Slice: {}", s.describe());
    const double t0_slice = s.time_start(m.gridSec), t1_slice = s.time_end(m.gridSec);
    const double f0_slice = s.freq_start(m.gridHz), f1_slice = s.freq_end(m.gridHz);
    logger_->debug("Slice time: {} to {} secs", t0_slice, t1_slice);
    logger_->debug("Slice freq: {} to {} Hz", f0_slice, f1_slice);
    if (bounds.time_min > t1_slice) {
      logger_->debug("Bounds time.min > slice time.max");
      continue;
    }
    if (t0_slice > bounds.time_max) {
      logger_->debug("Bounds time.max < slice time.min");
      continue;
    }
    if (bounds.freq_min > f1_slice) {
      logger_->debug("Bounds freq.min > slice freq.max");
      continue;
    }
    if (f0_slice > bounds.freq_max) {
      logger_->debug("Bounds freq.max < slice freq.min");
      continue;
    }
    logger_->trace("Bounds overlap slice");

    const std::vector<cv::Mat>& images = content->images[k];
    const double dt = m.gridSec / tile.height;
    const double df = m.gridHz / tile.width;
    int64_t r0 = static_cast<int64_t>(std::floor((bounds.time_min - t0_slice) / dt));
    int64_t r1 = static_cast<int64_t>(std::floor((bounds.time_max - t0_slice) / dt));
    logger_->debug("Bounds tbin: {} to {}", r0, r1);
    // Columns in whole groups of 4 (so that the kept middle half of a row is a whole number of
    // samples), within the columns this plane keeps of the slice; rows clipped to the image.
    const auto band = iq_band_columns(bounds.freq_min, bounds.freq_max, f0_slice, df,
                                      (s.fi_max - s.fi_min + 1) * tile.width);
    const int64_t first = content->first_columns[k];
    const int64_t first_row = content->first_rows[k];
    const int64_t c0 = std::max(band.first, first);
    const int64_t c1 = std::min(band.second, first + images[0].cols);
    r0 = std::max<int64_t>(first_row, r0);
    r1 = std::min<int64_t>(first_row + images[0].rows, r1);
    const double f_lo = static_cast<double>(c0) * df + f0_slice;
    const double f_hi = static_cast<double>(c1) * df + f0_slice;
    const double t0 = static_cast<double>(r0) * dt + t0_slice;
    logger_->debug("Bounds fbin post round: {} to {} --> {} to {} Hz", c0, c1, f_lo, f_hi);
    const int64_t rows = r1 - r0;
    const int64_t cols = c1 - c0;
    logger_->debug("Bounds size: {}x{}", rows, cols);
    // Under 4 columns no middle half is left, and column 0 of the inverse window is 1 / 0.
    if (rows < 1 || cols < 4) {
      logger_->debug("Bounds size is zero");
      continue;
    }
    ++stats.slices_used;
    const int n_rows = static_cast<int>(rows);
    const int n_cols = static_cast<int>(cols);

    const double in_rate = f_hi - f_lo;
    logger_->debug("Resampling: {} to {}", in_rate, out_rate);
    stats.bands.push_back(
        {.rows = n_rows, .cols = n_cols, .in_rate = in_rate, .out_rate = out_rate});

    const PfbResampler resampler(in_rate, out_rate, 0, 32, 0.5, hamming, 90.0, 0.05);
    const double slice_shift =
        (f_lo + f_hi) * 0.5 - (bounds.freq_min + bounds.freq_max) * 0.5 + shift;
    logger_->debug("slice shift = ({} + {})*0.5 - ({} + {})*0.5 + {} = {} Hz", f_lo, f_hi,
                   bounds.freq_min, bounds.freq_max, shift, slice_shift);
    const double omega = slice_shift * 2.0 * CV_PI / out_rate;
    // One polarisation after the other through the same kept rows, each step on all cores.
    for (int p = 0; p < 2; ++p) {
      const cv::Rect rect(static_cast<int>(c0 - first), static_cast<int>(r0 - first_row), n_cols,
                          n_rows);
      cv::Mat series = row_over(series_store_, n_rows * (n_cols / 2));
      iq_rows_to_series(images[static_cast<size_t>(p)](rect), series, &stats, path_);
      logger_->debug("windowed {}: {} x {}", p, n_rows, n_cols);
      logger_->trace("nonoverlap {}: {} x {}", p, series.rows, series.cols);

      auto step = Clock::now();
      cv::Mat resampled =
          row_over(resampled_store_, static_cast<int>(std::min<uint64_t>(num_samples, INT32_MAX)));
      const int code = resampler.resample(resampled, series, t0, bounds.time_min, bounds.time_max);
      stats.resample_s += seconds_since(step);
      if (code != 0) throw std::runtime_error(fmt::format("Resampling failed: {}", code));
      logger_->debug("baseband_iq: {} x {}", resampled.rows, resampled.cols);
      if (resampled.rows != 1) throw std::runtime_error("Resampled audio is not a row vector");
      if (static_cast<uint64_t>(resampled.cols) != num_samples) {
        throw std::runtime_error(fmt::format("Resampled audio is not the expected length: {} != {}",
                                             resampled.cols, num_samples));
      }

      // The mixing row (e^{i j omega}, made as it is used) moves the slice's band to its place in
      // the output band; the product is added into the output.
      step = Clock::now();
      const auto* y = resampled.ptr<cv::Vec2f>(0);
      std::complex<float>* target = out.samples[static_cast<size_t>(p)].data();
      cv::parallel_for_(cv::Range(0, resampled.cols), [&](const cv::Range& range) {
        for (int j = range.start; j < range.end; ++j) {
          const double a = static_cast<double>(j) * omega;
          const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
          // y * (c, s) as mulSpectrums computes it.
          target[j] += std::complex<float>(y[j][0] * c - y[j][1] * s, y[j][0] * s + y[j][1] * c);
        }
      });
      logger_->debug("analytic_iq[{}]: {} x {}", p, resampled.rows, resampled.cols);
      stats.mix_s += seconds_since(step);
    }
  }
  // Whatever stored numbers the chunk checks let through must not reach a file or the speakers
  // as infinities or NaN.
  for (const auto& samples : out.samples) {
    if (!all_finite_samples(samples)) {
      throw std::runtime_error("the extracted samples hold values that are not finite");
    }
  }
  stats.total_s = seconds_since(started);
  extraction_stats_ = stats;
  logger_->debug("done");
}

}  // namespace tolvane
