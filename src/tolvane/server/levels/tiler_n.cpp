#include "tolvane/server/levels/tiler_n.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/memory_budget.hpp"

namespace tolvane {

namespace {

// Decibels per neper of power: dB = ln(p) * k.
const float kDbPerLn = 10.0f / std::log(10.0f);
constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();

std::shared_ptr<TolMetadatum> key(int64_t ti, int64_t fi, int64_t tz, int64_t fz) {
  return std::make_shared<TolMetadatum>(ti, fi, tz, fz);
}

// The index of the tile `levels` zoom levels up that holds tile `index`: floor(index / 2^levels),
// so tiles -2 and -1 share the parent -1 as 0 and 1 share 0. (Division rounds towards zero and
// would give tiles -1 and 0 one parent; the arithmetic shift of C++20 floors.)
int64_t ancestor(int64_t index, int64_t levels) { return index >> levels; }

// Tiles in one pile of time span dt and frequency span df, saturating instead of overflowing.
uint64_t pile_count(int64_t dt, int64_t df) {
  if (dt >= 62 || df >= 62) return std::numeric_limits<uint64_t>::max();
  const unsigned __int128 a = (static_cast<unsigned __int128>(1) << (dt + 1)) - 1;
  const unsigned __int128 b = (static_cast<unsigned __int128>(1) << (df + 1)) - 1;
  const unsigned __int128 n = a * b;
  return n > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                  : static_cast<uint64_t>(n);
}

// A stored PNG decoded as is (empty when it is none).
cv::Mat decode_png(const flatbuffers::Vector<uint8_t>* png) {
  if (png == nullptr || png->size() == 0) return cv::Mat();
  const cv::Mat bytes(1, static_cast<int>(png->size()), CV_8U, const_cast<uint8_t*>(png->data()));
  return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
}

// Throws a clear error unless `image` is a single-channel 8-bit image of the tile size.
void check_plane(const cv::Mat& image, int64_t height, int64_t width, const char* what,
                 const TolMetadatum& entry) {
  if (image.empty() || image.type() != CV_8UC1 || image.rows != height || image.cols != width) {
    throw std::runtime_error(
        fmt::format("Stage 3: {} image of {} is not a single-channel 8-bit {} x {} PNG", what,
                    entry.key_string(), width, height));
  }
}

// 8-bit codes to linear power through a table of the 256 possible values.
void codes_to_power(const cv::Mat& codes, double scale, double offset, cv::Mat& power) {
  float lut[256];
  const float s = static_cast<float>(scale);
  const float o = static_cast<float>(offset);
  for (int v = 0; v < 256; ++v) lut[v] = std::exp(((static_cast<float>(v) - o) / s) / kDbPerLn);
  power.create(codes.rows, codes.cols, CV_32F);
  for (int r = 0; r < codes.rows; ++r) {
    const uint8_t* c = codes.ptr<uint8_t>(r);
    float* p = power.ptr<float>(r);
    for (int x = 0; x < codes.cols; ++x) p[x] = lut[c[x]];
  }
}

// Linear power to 8-bit codes of its decibels; zero power (nothing covered) gives code 0.
// `scratch` is a reusable float plane.
void power_to_codes(const cv::Mat& power, double scale, double offset, cv::Mat& scratch,
                    cv::Mat& codes) {
  cv::max(power, std::numeric_limits<float>::min(), scratch);
  cv::log(scratch, scratch);
  scratch.convertTo(codes, CV_8U, kDbPerLn * scale, offset);
  codes.setTo(0, power <= 0.0f);
}

// Where nothing is covered there is no power: zero, as a missing child is. The stored code of such
// a pixel saturates at 0 and cannot say more, so a tile read back from disk and the same tile
// held in memory give the same parent.
void clear_uncovered(const cv::Mat& mask, cv::Mat& mean, cv::Mat& peak) {
  const cv::Mat uncovered = mask == 0;
  mean.setTo(0.0f, uncovered);
  peak.setTo(0.0f, uncovered);
}

}  // namespace

// ---- Construction ----

TilerN::TilerN(std::shared_ptr<TDCMetadata> metadata, const std::string& prep_dir,
               float memory_limit_gb)
    : metadata_(std::move(metadata)),
      height_(metadata_->tileSize.height),
      width_(metadata_->tileSize.width),
      logger_(get_logger("Stage3")) {
  namespace fs = std::filesystem;
  if (!fs::exists(prep_dir)) {
    logger_->error("Output path {} does not exist", prep_dir);
    return;
  }
  if (!fs::is_directory(prep_dir)) {
    logger_->error("Input path {} is not a directory", prep_dir);
    return;
  }
  const int h = static_cast<int>(height_);
  const int w = static_cast<int>(width_);
  time_mean_ = cv::Mat::zeros(2 * h, w, CV_32F);
  time_peak_ = cv::Mat::zeros(2 * h, w, CV_32F);
  time_mask_ = cv::Mat::zeros(2 * h, w, CV_8U);
  freq_mean_ = cv::Mat::zeros(h, 2 * w, CV_32F);
  freq_peak_ = cv::Mat::zeros(h, 2 * w, CV_32F);
  freq_mask_ = cv::Mat::zeros(h, 2 * w, CV_8U);
  out_mean_ = cv::Mat::zeros(h, w, CV_32F);
  out_peak_ = cv::Mat::zeros(h, w, CV_32F);
  out_mask_ = cv::Mat::zeros(h, w, CV_8U);
  mean8_ = cv::Mat::zeros(h, w, CV_8U);
  peak8_ = cv::Mat::zeros(h, w, CV_8U);

  writer_ = std::make_shared<TileNWriter>(prep_dir, metadata_);
  index_ = writer_->prepare();

  time_min_ = freq_min_ = kHighest;
  time_max_ = freq_max_ = kLowest;
  for (const auto& e : *index_) {
    if (e->tz != 0 || e->fz != 0) continue;
    time_min_ = std::min(time_min_, e->ti);
    time_max_ = std::max(time_max_, e->ti);
    freq_min_ = std::min(freq_min_, e->fi);
    freq_max_ = std::max(freq_max_, e->fi);
  }
  logger_->debug("L0 time ind range: {} - {}", time_min_, time_max_);
  logger_->debug("L0 freq ind range: {} - {}", freq_min_, freq_max_);
  max_time_zoom_ = calculateMaxZoom(time_min_, time_max_);
  max_freq_zoom_ = calculateMaxZoom(freq_min_, freq_max_);
  logger_->debug("Max time zoom: {}. Max freq zoom: {}", max_time_zoom_, max_freq_zoom_);

  const double budget = stage_memory_budget_gb(memory_limit_gb, logger_);
  const double per_tile =
      static_cast<double>(height_) * static_cast<double>(width_) * kPileBytesPerPixel;
  max_tiles_per_chunk_ = std::max<uint64_t>(2, static_cast<uint64_t>(budget * 1e9 / per_tile));
  logger_->debug("Max tiles per chunk: {}", max_tiles_per_chunk_);
}

int64_t TilerN::calculateMaxZoom(int64_t a, int64_t b) {
  get_logger("Stage3")->debug("calculate the max zoom between {} and {}", a, b);
  if (a + 1 >= b) return 0;
  for (int64_t i = 1; i < 63; ++i) {
    if (ancestor(a, i) + 1 >= ancestor(b, i)) return std::max<int64_t>(i - 1, 0);
  }
  return 62;
}

// ---- Planning ----

std::shared_ptr<TolMetadatumSet> TilerN::computeToGenerate() const {
  auto set = std::make_shared<TolMetadatumSet>(index_->begin(), index_->end());
  for (int64_t k = 0; k <= max_time_zoom_; ++k) {
    for (int64_t n = 0; n <= max_freq_zoom_; ++n) {
      uint64_t count = 0;
      for (int64_t ti = ancestor(time_min_, k); ti <= ancestor(time_max_, k); ++ti) {
        for (int64_t fi = ancestor(freq_min_, n); fi <= ancestor(freq_max_, n); ++fi) {
          auto tile = key(ti, fi, k, n);
          if (k == 0 && n == 0) {
            if (set->count(tile)) ++count;
            continue;
          }
          const bool has_child = k >= 1 ? (set->count(key(2 * ti, fi, k - 1, n)) ||
                                           set->count(key(2 * ti + 1, fi, k - 1, n)))
                                        : (set->count(key(ti, 2 * fi, 0, n - 1)) ||
                                           set->count(key(ti, 2 * fi + 1, 0, n - 1)));
          if (!has_child) continue;
          if (!set->insert(tile).second) {
            logger_->warn("Tile {} already existed in to_generate!", tile->key_string());
          }
          ++count;
        }
      }
      logger_->debug("Level ({}, {}) should end up with {} tiles", k, n, count);
    }
  }
  for (const auto& e : *index_) {
    if (set->erase(e) != 1) logger_->warn("Tile {} not in to_generate!", e->key_string());
  }
  return set;
}

ZoomPlan TilerN::planZoomRange(const TolMetadatum& first, int64_t maxTimeZoom, int64_t maxFreqZoom,
                               uint64_t maxTiles, const std::shared_ptr<spdlog::logger>& logger) {
  // The pile's lowest level is the level of the first remaining tile's children, which all
  // exist (every level before it in key order is complete): its time children when it has a
  // time zoom, else its frequency children. Keeping that tile's own level in the plan makes
  // every pile produce something.
  ZoomRange r;
  int64_t dt_min = 0;
  int64_t df_min = 0;
  if (first.tz >= 1) {
    r.minTimeZoom = first.tz - 1;
    r.minFreqZoom = first.fz;
    dt_min = 1;
  } else {
    r.minTimeZoom = 0;
    r.minFreqZoom = std::max<int64_t>(first.fz - 1, 0);
    df_min = first.fz >= 1 ? 1 : 0;
  }
  int64_t dt = std::max(r.minTimeZoom, maxTimeZoom) - r.minTimeZoom;
  int64_t df = std::max(r.minFreqZoom, maxFreqZoom) - r.minFreqZoom;
  dt = std::max(dt, dt_min);
  df = std::max(df, df_min);
  uint64_t count = pile_count(dt, df);
  while (count > maxTiles) {
    const bool can_t = dt > dt_min;
    const bool can_f = df > df_min;
    if (!can_t && !can_f) {
      logger->warn("A pile of {} tiles exceeds the budget of {} tiles; building it anyway", count,
                   maxTiles);
      break;
    }
    if ((dt > df && can_t) || !can_f) {
      --dt;
    } else {
      --df;
    }
    count = pile_count(dt, df);
  }
  if (count == 0) throw std::runtime_error("Impossible condition");
  r.maxTimeZoom = r.minTimeZoom + dt;
  r.maxFreqZoom = r.minFreqZoom + df;
  logger->debug("Using time zoom {}-{} and freq zoom {}-{} to generate up to {} tiles",
                r.minTimeZoom, r.maxTimeZoom, r.minFreqZoom, r.maxFreqZoom, count);
  return ZoomPlan{r, count};
}

std::shared_ptr<TolMetadatumSet> TilerN::findTopTiles(const ZoomRange& range,
                                                      const TolMetadatumSet& remaining) const {
  auto top = std::make_shared<TolMetadatumSet>();
  for (int64_t i = range.minTimeZoom; i <= range.maxTimeZoom; ++i) {
    for (int64_t j = range.minFreqZoom; j <= range.maxFreqZoom; ++j) {
      auto it = remaining.lower_bound(key(kLowest, kLowest, i, j));
      const auto end = remaining.lower_bound(key(kLowest, kLowest, i, j + 1));
      for (; it != end; ++it) {
        top->insert(key(ancestor((*it)->ti, range.maxTimeZoom - i),
                        ancestor((*it)->fi, range.maxFreqZoom - j), range.maxTimeZoom,
                        range.maxFreqZoom));
      }
    }
  }
  logger_->debug("Found {} tiles in top level", top->size());
  if (!top->empty()) {
    logger_->debug("Lower bound: {}", (*top->begin())->key_string());
    logger_->debug("Upper bound: {}", (*top->rbegin())->key_string());
  }
  return top;
}

// ---- Decoding ----

std::shared_ptr<InflatedTDS> TilerN::takeFromPool() {
  if (pool_.empty()) return std::make_shared<InflatedTDS>();
  auto t = pool_.front();
  pool_.pop_front();
  return t;
}

std::shared_ptr<InflatedTDS> TilerN::inflate(const Key& entry) {
  const fb::TdsChunk* chunk = writer_->getTDSDataFromFile(entry);
  if (chunk->ti() != entry->ti) throw std::runtime_error("Wrong tile time");
  if (chunk->fi() != entry->fi) throw std::runtime_error("Wrong tile freq");
  if (chunk->tz() != entry->tz) throw std::runtime_error("Wrong tile time zoom");
  if (chunk->fz() != entry->fz) throw std::runtime_error("Wrong tile freq zoom");
  const double scale = chunk->scale();
  const double offset = chunk->offset();
  if (!std::isfinite(scale) || scale == 0.0 || !std::isfinite(offset)) {
    throw std::runtime_error(
        fmt::format("Stage 3: chunk of {} has an unusable scale {}", entry->key_string(), scale));
  }
  auto tds = takeFromPool();
  tds->scale = scale;
  tds->offset = offset;
  // The three decodings are independent and run side by side.
  const flatbuffers::Vector<uint8_t>* pngs[3] = {chunk->meanImage(), chunk->peakImage(),
                                                 chunk->maskImage()};
  cv::Mat planes[3];
  cv::parallel_for_(cv::Range(0, 3), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) planes[i] = decode_png(pngs[i]);
  });
  check_plane(planes[0], height_, width_, "mean", *entry);
  check_plane(planes[1], height_, width_, "peak", *entry);
  check_plane(planes[2], height_, width_, "mask", *entry);
  codes_to_power(planes[0], scale, offset, tds->mean);
  codes_to_power(planes[1], scale, offset, tds->peak);
  planes[2].copyTo(tds->mask);
  clear_uncovered(tds->mask, tds->mean, tds->peak);
  cache_[entry] = tds;
  logger_->trace("Inflated {}", entry->key_string());
  return tds;
}

void TilerN::inflateTopTile(const TolMetadatum& top, const ZoomRange& range) {
  const int64_t tb = top.ti * (int64_t{1} << top.tz);
  const int64_t te = tb + (int64_t{1} << top.tz);
  const int64_t fb = top.fi * (int64_t{1} << top.fz);
  const int64_t fe = fb + (int64_t{1} << top.fz);
  const int64_t stb = ancestor(tb, range.minTimeZoom), ste = ancestor(te, range.minTimeZoom);
  const int64_t sfb = ancestor(fb, range.minFreqZoom), sfe = ancestor(fe, range.minFreqZoom);
  logger_->debug(
      "Inflating top tile {} with level 0=time({}, {}) x freq({}, {}) --> level "
      "nm=time({}, {}) x freq({}, {})",
      top.key_string(), tb, te, fb, fe, stb, ste, sfb, sfe);
  logger_->debug("Starting with cache size {}", pool_.size());
  for (auto& [k, tds] : cache_) {
    if (pool_.size() > max_tiles_per_chunk_) break;
    pool_.push_back(tds);
  }
  logger_->debug("Cache size grew to {} vs {}", pool_.size(), max_tiles_per_chunk_);
  cache_.clear();
  logger_->debug("Inflating tiles {}-{} x {}-{}", stb, ste, sfb, sfe);
  for (int64_t ti = stb; ti < ste; ++ti) {
    for (int64_t fi = sfb; fi < sfe; ++fi) {
      logger_->trace("Attempting to inflate tile {}-{}", ti, fi);
      const auto it = index_->find(key(ti, fi, range.minTimeZoom, range.minFreqZoom));
      if (it == index_->end()) {
        logger_->trace("No content for {}-{}", ti, fi);
        continue;
      }
      inflate(*it);
    }
  }
  logger_->debug("Inflated {} tiles", cache_.size());
}

// ---- Generating ----

std::shared_ptr<InflatedTDS> TilerN::child(int64_t ti, int64_t fi, int64_t tz, int64_t fz) {
  const auto k = key(ti, fi, tz, fz);
  const auto cached = cache_.find(k);
  if (cached != cache_.end()) return cached->second;
  // Made in an earlier pile (or below this pile's lowest level): read it back.
  const auto stored = index_->find(k);
  if (stored == index_->end()) return nullptr;
  logger_->trace("Inflating {} from disk", k->key_string());
  return inflate(*stored);
}

TilerN::Key TilerN::generateTile(int64_t ti, int64_t fi, int64_t tz, int64_t fz) {
  logger_->trace("Attempting to generate ti({}) fi({}) tz({}) fz({})", ti, fi, tz, fz);
  if (tz == 0 && fz == 0) return nullptr;
  const bool along_time = tz >= 1;
  const int h = static_cast<int>(height_);
  const int w = static_cast<int>(width_);
  cv::Mat& mean = along_time ? time_mean_ : freq_mean_;
  cv::Mat& peak = along_time ? time_peak_ : freq_peak_;
  cv::Mat& mask = along_time ? time_mask_ : freq_mask_;
  mean.setTo(0);
  peak.setTo(0);
  mask.setTo(0);
  double lo = std::numeric_limits<double>::max();
  double hi = std::numeric_limits<double>::lowest();
  int found = 0;
  for (int c = 0; c < 2; ++c) {
    const auto tds =
        along_time ? child(2 * ti + c, fi, tz - 1, fz) : child(ti, 2 * fi + c, 0, fz - 1);
    if (!tds) continue;
    ++found;
    const cv::Rect part = along_time ? cv::Rect(0, c * h, w, h) : cv::Rect(c * w, 0, w, h);
    tds->mean.copyTo(mean(part));
    tds->peak.copyTo(peak(part));
    tds->mask.copyTo(mask(part));
    lo = std::min(lo, -tds->offset / tds->scale);
    hi = std::max(hi, (255.0 - tds->offset) / tds->scale);
  }
  logger_->trace("Found {} tiles with content for {} {} {} {}", found, ti, fi, tz, fz);
  if (found == 0) return nullptr;

  // The two pixels that make one output pixel, as two matrices of the output's size: along time
  // rows 2r and 2r+1 (row r of the mosaic seen as H x 2W), along frequency columns 2c and 2c+1
  // (the mosaic seen as (H*W) x 2).
  auto halves = [&](const cv::Mat& m, cv::Mat& a, cv::Mat& b) {
    if (along_time) {
      const cv::Mat v = m.reshape(1, h);
      a = v.colRange(0, w);
      b = v.colRange(w, 2 * w);
    } else {
      const cv::Mat v = m.reshape(1, h * w);
      a = v.col(0);
      b = v.col(1);
    }
  };
  auto shaped = [&](cv::Mat& m) { return along_time ? m : m.reshape(1, h * w); };
  cv::Mat a, b;
  cv::Mat out_mean = shaped(out_mean_), out_peak = shaped(out_peak_), out_mask = shaped(out_mask_);
  halves(mean, a, b);
  cv::addWeighted(a, 0.5, b, 0.5, 0.0, out_mean);
  halves(peak, a, b);
  cv::max(a, b, out_peak);
  halves(mask, a, b);
  cv::addWeighted(a, 0.5, b, 0.5, 0.0, out_mask);

  clear_uncovered(out_mask_, out_mean_, out_peak_);
  auto tds = takeFromPool();
  out_mean_.copyTo(tds->mean);
  out_peak_.copyTo(tds->peak);
  out_mask_.copyTo(tds->mask);
  double scale = 1.0;
  double offset = std::isfinite(lo) ? -lo : 0.0;
  if (std::isfinite(lo) && std::isfinite(hi) && hi > lo) {
    scale = 255.0 / (hi - lo);
    offset = -lo * scale;
  }
  // Kept as stored, so a parent sees the same numbers whether this tile comes from memory or
  // from disk.
  tds->scale = static_cast<float>(scale);
  tds->offset = static_cast<float>(offset);
  power_to_codes(out_mean_, tds->scale, tds->offset, log_scratch_, mean8_);
  power_to_codes(out_peak_, tds->scale, tds->offset, log_scratch_, peak8_);
  auto entry =
      writer_->saveChunkToDisk(mean8_, peak8_, out_mask_, ti, fi, tz, fz,
                               static_cast<float>(tds->scale), static_cast<float>(tds->offset));
  cache_[entry] = tds;
  return entry;
}

uint64_t TilerN::generatePile(const TolMetadatum& top, const ZoomRange& range,
                              TolMetadatumSet& remaining) {
  logger_->debug("Generating pile from tile: {}", top.key_string());
  inflateTopTile(top, range);
  const int64_t tb = top.ti * (int64_t{1} << top.tz);
  const int64_t te = tb + (int64_t{1} << top.tz);
  const int64_t fb = top.fi * (int64_t{1} << top.fz);
  const int64_t fe = fb + (int64_t{1} << top.fz);
  uint64_t made = 0;
  for (int64_t i = range.minTimeZoom; i <= range.maxTimeZoom; ++i) {
    for (int64_t j = range.minFreqZoom; j <= range.maxFreqZoom; ++j) {
      if (stop_requested()) return made;
      // The lowest level is complete before the pile starts.
      if (i == range.minTimeZoom && j == range.minFreqZoom) continue;
      const int64_t ltb = ancestor(tb, i), lte = ancestor(te, i);
      const int64_t lfb = ancestor(fb, j), lfe = ancestor(fe, j);
      logger_->debug("Generating level ({}, {}) for inds {}-{} x {}-{} = {}-{}x{}-{}@level0", i, j,
                     ltb, lte, lfb, lfe, tb, te, fb, fe);
      uint64_t count = 0;
      for (int64_t ti = ltb; ti < lte; ++ti) {
        for (int64_t fi = lfb; fi < lfe; ++fi) {
          if (stop_requested()) return made;
          const auto k = key(ti, fi, i, j);
          if (index_->count(k)) {
            if (remaining.erase(k) == 1) {
              logger_->debug("Already generated {} which was remaining, but not at min zoom",
                             k->key_string());
            }
            continue;
          }
          logger_->trace("Attempting to generate {}", k->key_string());
          const auto entry = generateTile(ti, fi, i, j);
          if (!entry) {
            logger_->trace("No content for {}", k->key_string());
            continue;
          }
          ++count;
          ++made;
          index_->insert(entry);
          if (remaining.erase(entry) != 1) {
            logger_->warn("Generated {}, but it wasn't remaining??", entry->key_string());
          }
        }
      }
      logger_->debug("Generated {} tiles at level ({}, {})", count, i, j);
    }
  }
  return made;
}

// ---- The stage ----

int64_t TilerN::process(StageProgress* progress) {
  if (!writer_) {
    throw std::runtime_error("Stage 3 cannot run: the prep path is not a usable directory");
  }
  logger_->debug("{} tiles already generated", index_->size());
  if (index_->empty()) return writer_->currentFileIndex();
  const auto to_generate = computeToGenerate();
  const double total = static_cast<double>(to_generate->size());
  auto remaining = std::make_shared<TolMetadatumSet>(*to_generate);
  logger_->debug("{} tiles to generate", remaining->size());
  auto set_progress = [&]() {
    if (progress) {
      progress->progress.store(total > 0 ? (1.0 - remaining->size() / total) * 100.0 : 100.0);
    }
  };

  ZoomPlan plan;
  auto checkpoint = writer_->loadCheckpoint(index_, remaining);
  if (checkpoint) {
    logger_->debug("Loaded checkpoint");
    plan = ZoomPlan{checkpoint->range, checkpoint->pileSize};
    logger_->debug("Next bounds: {}", plan.range.to_string());
  } else {
    logger_->debug("No checkpoint found");
  }
  logger_->debug("{} tiles remaining to generate", remaining->size());

  while (!remaining->empty()) {
    if (stop_requested()) {
      logger_->info("Stop requested");
      break;
    }
    logger_->debug("{} tiles remaining to generate. {}% left", remaining->size(),
                   remaining->size() * 100.0 / total);
    set_progress();
    if (!checkpoint) {
      int64_t max_tz = 0;
      int64_t max_fz = 0;
      for (const auto& e : *remaining) {
        max_tz = std::max(max_tz, e->tz);
        max_fz = std::max(max_fz, e->fz);
      }
      plan = planZoomRange(**remaining->begin(), max_tz, max_fz, max_tiles_per_chunk_, logger_);
    }
    logger_->debug("Next bounds: {}", plan.range.to_string());
    const size_t before = remaining->size();
    const bool resumed = checkpoint != nullptr;
    const auto top = findTopTiles(plan.range, *remaining);
    if (top->empty()) logger_->debug("No top tiles found");
    size_t position = 0;
    for (const auto& t : *top) {
      if (stop_requested()) {
        logger_->info("Stop requested");
        break;
      }
      if (checkpoint) {
        if (metadatum_key_less_equal(t, checkpoint->topTile)) {
          logger_->debug("Skipping tile {} because of checkpoint {}", t->key_string(),
                         checkpoint->topTile->key_string());
          ++position;
          continue;
        }
        logger_->debug("skipped to head of checkpoint");
        checkpoint.reset();
      }
      logger_->debug("Gen pile from top tile {} of {}", position, top->size());
      ++position;
      generatePile(*t, plan.range, *remaining);
      if (stop_requested()) {
        logger_->info("Stop requested");
        break;
      }
      set_progress();
      writer_->saveCheckpoint(t, plan.range, plan.pileSize);
      if (progress) progress->checkpoints.fetch_add(1);
    }
    // A checkpoint's plan is worked through once; afterwards the next plan is made afresh.
    if (checkpoint) logger_->debug("skipped to head of checkpoint");
    checkpoint.reset();
    if (stop_requested()) continue;
    // A fresh plan always holds remaining tiles with their children in reach; one that made
    // nothing would be repeated for ever.
    if (!resumed && remaining->size() == before) {
      throw std::runtime_error(fmt::format(
          "Stage 3 made no progress with the plan {} over {} top tiles; {} tiles remain, the "
          "first {}",
          plan.range.to_string(), top->size(), remaining->size(),
          (*remaining->begin())->key_string()));
    }
  }
  set_progress();
  logger_->debug("Max time zoom: {}. Max freq zoom: {}", max_time_zoom_, max_freq_zoom_);
  metadata_->maxTimeZoom = max_time_zoom_;
  metadata_->maxFreqZoom = max_freq_zoom_;
  // Everything is written; a close that fails may still report lost data.
  writer_->close();
  return writer_->currentFileIndex();
}

}  // namespace tolvane
