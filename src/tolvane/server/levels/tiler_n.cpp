#include "tolvane/server/levels/tiler_n.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/common/collection/png_reader.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/settings/memory_budget.hpp"
#include "tolvane/server/level_0/parallel_each.hpp"

namespace tolvane {

namespace {

// Decibels per neper of power: dB = ln(p) * k.
const float kDbPerLn = 10.0f / std::log(10.0f);
constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
// The planes file's bound as a share of the finished collection's estimated size.
constexpr double kPlanesShareOfCollection = 0.4;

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

// A stored PNG decoded as is into `out` (empty when there is none), reusing its memory.
void decode_png(const flatbuffers::Vector<uint8_t>* png, cv::Mat& out) {
  if (png == nullptr) {
    out.release();
    return;
  }
  tolvane::decode_png(png->data(), png->size(), out);
}

// Bytes of one record of the planes file: the mean and peak planes, the mask, scale and offset.
int64_t planes_record_bytes(int64_t height, int64_t width) {
  return height * width * static_cast<int64_t>(2 * sizeof(float) + 1) +
         static_cast<int64_t>(2 * sizeof(double));
}

// Tiles handled at once by one parallel step: enough for every core, few enough to bound the
// chunk bytes held.
size_t parallel_window() { return 2 * static_cast<size_t>(std::max(1, cv::getNumThreads())); }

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
  for (int r = 0; r < power.rows; ++r) {
    const float* p = power.ptr<float>(r);
    uint8_t* c = codes.ptr<uint8_t>(r);
    for (int x = 0; x < power.cols; ++x) {
      if (p[x] <= 0.0f) c[x] = 0;
    }
  }
}

// Where nothing is covered there is no power: zero, as a missing child is. The stored code of such
// a pixel saturates at 0 and cannot say more, so a tile read back from disk and the same tile
// held in memory give the same parent.
void clear_uncovered(const cv::Mat& mask, cv::Mat& mean, cv::Mat& peak) {
  for (int r = 0; r < mask.rows; ++r) {
    const uint8_t* k = mask.ptr<uint8_t>(r);
    float* m = mean.ptr<float>(r);
    float* p = peak.ptr<float>(r);
    for (int x = 0; x < mask.cols; ++x) {
      if (k[x] == 0) m[x] = p[x] = 0.0f;
    }
  }
}

// One row of a parent's planes from pixel pairs of its children's rows.
struct Row {
  const float* mean;
  const float* peak;
  const uint8_t* mask;
};

// The parent pixel of two pixels (a, b): coverage the mean of theirs, rounded half to even (as
// saturate_cast rounds 0.5 * a + 0.5 * b); mean power their mean and peak power their maximum
// where anything is covered, else no power.
inline void put_pixel(float mean_a, float mean_b, float peak_a, float peak_b, uint8_t mask_a,
                      uint8_t mask_b, float& mean, float& peak, uint8_t& mask) {
  const unsigned sum = static_cast<unsigned>(mask_a) + mask_b;
  const unsigned half = sum >> 1;
  const auto k = static_cast<uint8_t>(half + (sum & half & 1u));
  mask = k;
  mean = k == 0 ? 0.0f : 0.5f * mean_a + 0.5f * mean_b;
  peak = k == 0 ? 0.0f : std::max(peak_a, peak_b);
}

#if CV_SIMD128
// put_pixel on 16 pixels at once: the coverage codes of 8 sums, and the planes of 4 pixels with
// their codes.
cv::v_uint16x8 mean_code(const cv::v_uint16x8& sum) {
  const cv::v_uint16x8 half = sum >> 1;
  return half + (sum & half & cv::v_setall_u16(1));
}

void put_floats(const cv::v_uint32x4& k, const cv::v_float32x4& mean_a,
                const cv::v_float32x4& mean_b, const cv::v_float32x4& peak_a,
                const cv::v_float32x4& peak_b, float* mean, float* peak) {
  using namespace cv;
  const v_float32x4 half = v_setall_f32(0.5f);
  const v_float32x4 zero = v_setzero_f32();
  const v_float32x4 empty = v_reinterpret_as_f32(k == v_setzero_u32());
  v_store(mean, v_select(empty, zero, half * mean_a + half * mean_b));
  v_store(peak, v_select(empty, zero, v_select(peak_a < peak_b, peak_b, peak_a)));
}

// Output pixels [x, x + 16): the coverage codes of the children's coverage sums (sum0 of pixels
// x to x + 7, sum1 of the next 8), then put4(i, k) for the planes of the 4 pixels from i with
// their codes k.
template <typename PutFour>
inline void put_sixteen(const cv::v_uint16x8& sum0, const cv::v_uint16x8& sum1, int x,
                        uint8_t* mask, PutFour&& put4) {
  const cv::v_uint16x8 c0 = mean_code(sum0), c1 = mean_code(sum1);
  cv::v_store(mask + x, cv::v_pack(c0, c1));
  cv::v_uint32x4 k[4];
  cv::v_expand(c0, k[0], k[1]);
  cv::v_expand(c1, k[2], k[3]);
  for (int g = 0; g < 4; ++g) put4(x + 4 * g, k[g]);
}
#endif

// Output pixels [0, n) from pixel x of rows a and b.
void reduce_across(const Row& a, const Row& b, int n, float* mean, float* peak, uint8_t* mask) {
  int x = 0;
#if CV_SIMD128
  using namespace cv;
  for (; x + 16 <= n; x += 16) {
    v_uint16x8 a0, a1, b0, b1;
    v_expand(v_load(a.mask + x), a0, a1);
    v_expand(v_load(b.mask + x), b0, b1);
    put_sixteen(a0 + b0, a1 + b1, x, mask, [&](int i, const v_uint32x4& k) {
      put_floats(k, v_load(a.mean + i), v_load(b.mean + i), v_load(a.peak + i), v_load(b.peak + i),
                 mean + i, peak + i);
    });
  }
#endif
  for (; x < n; ++x) {
    put_pixel(a.mean[x], b.mean[x], a.peak[x], b.peak[x], a.mask[x], b.mask[x], mean[x], peak[x],
              mask[x]);
  }
}

// Output pixels [0, n) from pixels 2x and 2x + 1 of row a.
void reduce_along(const Row& a, int n, float* mean, float* peak, uint8_t* mask) {
  int x = 0;
#if CV_SIMD128
  using namespace cv;
  for (; x + 16 <= n; x += 16) {
    v_uint8x16 even, odd;
    v_load_deinterleave(a.mask + 2 * x, even, odd);
    v_uint16x8 e0, e1, o0, o1;
    v_expand(even, e0, e1);
    v_expand(odd, o0, o1);
    put_sixteen(e0 + o0, e1 + o1, x, mask, [&](int i, const v_uint32x4& k) {
      v_float32x4 me, mo, pe, po;
      v_load_deinterleave(a.mean + 2 * i, me, mo);
      v_load_deinterleave(a.peak + 2 * i, pe, po);
      put_floats(k, me, mo, pe, po, mean + i, peak + i);
    });
  }
#endif
  for (; x < n; ++x) {
    put_pixel(a.mean[2 * x], a.mean[2 * x + 1], a.peak[2 * x], a.peak[2 * x + 1], a.mask[2 * x],
              a.mask[2 * x + 1], mean[x], peak[x], mask[x]);
  }
}

// The parent of two children (either may be missing: no power, no coverage) along time (rows 2r
// and 2r+1 of the children stacked, child 0 on top) or frequency (columns 2c and 2c+1 of the
// children side by side, child 0 on the left): the mean and the coverage are the children's
// means, the peak their maximum, and uncovered pixels hold no power.
void reduce_children(const InflatedTDS* const children[2], bool along_time, int h, int w,
                     InflatedTDS& out) {
  out.mean.create(h, w, CV_32F);
  out.peak.create(h, w, CV_32F);
  out.mask.create(h, w, CV_8U);
  thread_local std::vector<float> zeros;
  thread_local std::vector<uint8_t> zeros8;
  zeros.assign(static_cast<size_t>(w), 0.0f);
  zeros8.assign(static_cast<size_t>(w), 0);
  const Row none{zeros.data(), zeros.data(), zeros8.data()};
  auto row_of = [&](int c, int r) {
    const InflatedTDS* t = children[c];
    if (t == nullptr) return none;
    return Row{t->mean.ptr<float>(r), t->peak.ptr<float>(r), t->mask.ptr<uint8_t>(r)};
  };
  for (int r = 0; r < h; ++r) {
    float* mean = out.mean.ptr<float>(r);
    float* peak = out.peak.ptr<float>(r);
    uint8_t* mask = out.mask.ptr<uint8_t>(r);
    if (along_time) {
      const int m0 = 2 * r, m1 = 2 * r + 1;
      const Row a = row_of(m0 >= h, m0 >= h ? m0 - h : m0);
      const Row b = row_of(m1 >= h, m1 >= h ? m1 - h : m1);
      if (a.mask == zeros8.data() && b.mask == zeros8.data()) {
        std::fill(mean, mean + w, 0.0f);
        std::fill(peak, peak + w, 0.0f);
        std::fill(mask, mask + w, uint8_t{0});
        continue;
      }
      reduce_across(a, b, w, mean, peak, mask);
    } else if (w % 2 == 0) {
      // Columns 2x and 2x + 1 lie in one child: the left one for the left half of the output.
      const int half = w / 2;
      for (int c = 0; c < 2; ++c) {
        reduce_along(row_of(c, r), half, mean + c * half, peak + c * half, mask + c * half);
      }
    } else {
      const Row left = row_of(0, r);
      const Row right = row_of(1, r);
      for (int x = 0; x < w; ++x) {
        const int m0 = 2 * x, m1 = 2 * x + 1;
        const Row& a = m0 >= w ? right : left;
        const Row& b = m1 >= w ? right : left;
        const int ca = m0 >= w ? m0 - w : m0, cb = m1 >= w ? m1 - w : m1;
        put_pixel(a.mean[ca], b.mean[cb], a.peak[ca], b.peak[cb], a.mask[ca], b.mask[cb], mean[x],
                  peak[x], mask[x]);
      }
    }
  }
}

// A parent tile from its children (either may be missing): its planes (reduce_children) and the
// numbers of its 8-bit encoding, which span the children's.
void make_parent(const InflatedTDS* const children[2], bool along_time, int h, int w,
                 InflatedTDS& out) {
  double lo = std::numeric_limits<double>::max();
  double hi = std::numeric_limits<double>::lowest();
  for (int c = 0; c < 2; ++c) {
    if (children[c] == nullptr) continue;
    lo = std::min(lo, -children[c]->offset / children[c]->scale);
    hi = std::max(hi, (255.0 - children[c]->offset) / children[c]->scale);
  }
  reduce_children(children, along_time, h, w, out);
  double scale = 1.0;
  double offset = std::isfinite(lo) ? -lo : 0.0;
  if (std::isfinite(lo) && std::isfinite(hi) && hi > lo) {
    scale = 255.0 / (hi - lo);
    offset = -lo * scale;
  }
  // Kept as stored, so a parent sees the same numbers whether this tile comes from memory or
  // is made again.
  out.scale = static_cast<float>(scale);
  out.offset = static_cast<float>(offset);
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
  prep_dir_ = prep_dir;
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
  // With the budget from the settings (a job), the planes file also leaves the job's free space.
  if (memory_limit_gb <= 0.0f) {
    keep_free_bytes_ = static_cast<double>(Config::snapshot()->min_disk_space_gb) * 1e9;
  }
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
  // Each level is the set of parents of the level below it: (k, n) of (k - 1, n), and (0, n) of
  // (0, n - 1). Walking the tiles that exist keeps this proportional to the tiles made, however
  // far apart they lie.
  using Cells = std::vector<std::pair<int64_t, int64_t>>;  // (ti, fi), sorted
  auto set = std::make_shared<TolMetadatumSet>();
  Cells level0;
  for (const auto& e : *index_) {
    if (e->tz == 0 && e->fz == 0) level0.emplace_back(e->ti, e->fi);
  }
  std::sort(level0.begin(), level0.end());
  auto parents = [](const Cells& children, bool along_time) {
    Cells out;
    out.reserve(children.size());
    for (const auto& [ti, fi] : children) {
      out.emplace_back(along_time ? ancestor(ti, 1) : ti, along_time ? fi : ancestor(fi, 1));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  std::vector<Cells> below(static_cast<size_t>(max_freq_zoom_ + 1));  // level (k - 1, n) by n
  for (int64_t k = 0; k <= max_time_zoom_; ++k) {
    for (int64_t n = 0; n <= max_freq_zoom_; ++n) {
      Cells& cells = below[static_cast<size_t>(n)];
      if (k == 0 && n == 0) {
        cells = level0;
      } else if (k >= 1) {
        cells = parents(cells, true);
      } else {
        cells = parents(below[static_cast<size_t>(n - 1)], false);
      }
      if (k != 0 || n != 0) {
        for (const auto& [ti, fi] : cells) set->insert(key(ti, fi, k, n));
      }
      logger_->debug("Level ({}, {}) should end up with {} tiles", k, n, cells.size());
    }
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
  if (pool_.empty()) {
    auto t = std::make_shared<InflatedTDS>();
    const int h = static_cast<int>(height_);
    const int w = static_cast<int>(width_);
    const size_t plane = static_cast<size_t>(h) * static_cast<size_t>(w);
    // Planes of a few megabytes go into memory of huge pages; small ones are made as needed.
    if (static_cast<double>(plane) * kPileBytesPerPixel >= 2e6) {
      const size_t floats = (plane * sizeof(float) + 63) / 64 * 64;
      t->memory = std::make_shared<PageBuffer>(2 * floats + plane);
      uint8_t* p = t->memory->data();
      t->mean = cv::Mat(h, w, CV_32F, p);
      t->peak = cv::Mat(h, w, CV_32F, p + floats);
      t->mask = cv::Mat(h, w, CV_8U, p + 2 * floats);
    }
    return t;
  }
  auto t = pool_.front();
  pool_.pop_front();
  return t;
}

void TilerN::inflate(const std::vector<TileKey>& keys, Cache& into) {
  // A stored tile as read: its numbers and its chunk (in one of read_buffers_, whose memory is kept
  // from window to window).
  struct Stored {
    TileKey key;
    std::string name;
    double scale = 1.0;
    double offset = 0.0;
    const fb::TdsChunk* chunk = nullptr;
    std::shared_ptr<InflatedTDS> tds;
  };
  const size_t window = parallel_window();
  if (read_buffers_.size() < window) {
    // Each buffer at once as large as a chunk of the tile size, so none grows chunk by chunk.
    read_buffers_.resize(window);
    for (auto& b : read_buffers_) b.reserve(chunkRoom());
  }
  std::vector<Stored> read;
  for (size_t first = 0; first < keys.size(); first += window) {
    const size_t n = std::min(window, keys.size() - first);
    read.clear();
    read.resize(n);
    // Chunks are read (and checked) in order on this thread; a failing read ends the window.
    std::exception_ptr read_failure;
    size_t count = 0;
    for (; count < n; ++count) {
      Stored& s = read[count];
      s.key = keys[first + count];
      try {
        const auto& entry = stored_.at(s.key);
        s.name = entry->key_string();
        const fb::TdsChunk* chunk = writer_->readChunk(*entry, read_buffers_[count]);
        if (chunk->ti() != entry->ti) throw std::runtime_error("Wrong tile time");
        if (chunk->fi() != entry->fi) throw std::runtime_error("Wrong tile freq");
        if (chunk->tz() != entry->tz) throw std::runtime_error("Wrong tile time zoom");
        if (chunk->fz() != entry->fz) throw std::runtime_error("Wrong tile freq zoom");
        s.scale = chunk->scale();
        s.offset = chunk->offset();
        if (!std::isfinite(s.scale) || s.scale == 0.0 || !std::isfinite(s.offset)) {
          throw std::runtime_error(
              fmt::format("Stage 3: chunk of {} has an unusable scale {}", s.name, s.scale));
        }
        s.chunk = chunk;
        s.tds = takeFromPool();
      } catch (...) {
        read_failure = std::current_exception();
        break;
      }
    }
    const auto failed = run_each_in_parallel(count, [&](size_t i) {
      Stored& s = read[i];
      // Decoded into this thread's images, kept from tile to tile.
      thread_local cv::Mat mean, peak, mask;
      decode_png(s.chunk->meanImage(), mean);
      decode_png(s.chunk->peakImage(), peak);
      decode_png(s.chunk->maskImage(), mask);
      const TolMetadatum entry(s.key.ti, s.key.fi, s.key.tz, s.key.fz);
      check_plane(mean, height_, width_, "mean", entry);
      check_plane(peak, height_, width_, "peak", entry);
      check_plane(mask, height_, width_, "mask", entry);
      InflatedTDS& tds = *s.tds;
      tds.scale = s.scale;
      tds.offset = s.offset;
      codes_to_power(mean, s.scale, s.offset, tds.mean);
      codes_to_power(peak, s.scale, s.offset, tds.peak);
      mask.copyTo(tds.mask);
      clear_uncovered(tds.mask, tds.mean, tds.peak);
    });
    for (size_t i = 0; i < count; ++i) {
      if (failed[i]) std::rethrow_exception(failed[i]);
      into[read[i].key] = read[i].tds;
      logger_->trace("Inflated {}", read[i].name);
    }
    if (read_failure) std::rethrow_exception(read_failure);
  }
}

void TilerN::load(const std::vector<TileKey>& keys) {
  std::vector<TileKey> level0;
  std::vector<TileKey> above;
  for (const TileKey& k : keys) (k.tz == 0 && k.fz == 0 ? level0 : above).push_back(k);
  inflate(level0, cache_);
  for (const TileKey& k : above) cache_[k] = stored_planes(k);
}

std::shared_ptr<InflatedTDS> TilerN::stored_planes(const TileKey& k) {
  if (const auto it = planes_at_.find(k); it != planes_at_.end()) {
    auto tds = takeFromPool();
    if (readPlanes(it->second, *tds)) return tds;
    pool_.push_back(std::move(tds));
  }
  return remake(k);
}

bool TilerN::readPlanes(int64_t at, InflatedTDS& tds) {
  const int h = static_cast<int>(height_);
  const int w = static_cast<int>(width_);
  tds.mean.create(h, w, CV_32F);
  tds.peak.create(h, w, CV_32F);
  tds.mask.create(h, w, CV_8U);
  std::FILE* f = planes_.get();
  if (f == nullptr || fseeko(f, at, SEEK_SET) != 0) return false;
  const size_t w4 = static_cast<size_t>(w) * sizeof(float);
  for (int r = 0; r < h; ++r) {
    if (std::fread(tds.mean.ptr(r), 1, w4, f) != w4) return false;
  }
  for (int r = 0; r < h; ++r) {
    if (std::fread(tds.peak.ptr(r), 1, w4, f) != w4) return false;
  }
  for (int r = 0; r < h; ++r) {
    if (std::fread(tds.mask.ptr(r), 1, static_cast<size_t>(w), f) != static_cast<size_t>(w)) {
      return false;
    }
  }
  double numbers[2];
  if (std::fread(numbers, sizeof(double), 2, f) != 2) return false;
  tds.scale = numbers[0];
  tds.offset = numbers[1];
  return true;
}

bool TilerN::parentsMade(const TileKey& k, const std::set<TileKey>& made) const {
  auto made_or_stored = [&](const TileKey& p) {
    return made.count(p) != 0 || stored_.count(p) != 0;
  };
  if (k.tz < max_time_zoom_ && !made_or_stored({k.tz + 1, k.fz, ancestor(k.ti, 1), k.fi})) {
    return false;
  }
  return k.tz != 0 || k.fz >= max_freq_zoom_ ||
         made_or_stored({0, k.fz + 1, k.ti, ancestor(k.fi, 1)});
}

void TilerN::releasePlanes(const TileKey& k) {
  const auto it = planes_at_.find(k);
  if (it == planes_at_.end()) return;
  planes_free_.push_back(it->second);
  planes_at_.erase(it);
}

void TilerN::dropPlanes() {
  planes_.reset();
  planes_at_.clear();
  planes_free_.clear();
  planes_end_ = 0;
  planes_failed_ = true;
}

bool TilerN::planesMayGrow() {
  const int64_t record = planes_record_bytes(height_, width_);
  std::string why;
  if (planes_end_ + record > planes_cap_) {
    why = fmt::format("the file would pass its bound of {} bytes", planes_cap_);
  } else {
    // The tiles still to append (twice a level-0 chunk and an index record each: a parent's chunk
    // may be larger than its children's) and the space the job keeps free.
    const double need = (2.0 * chunk_bytes_ + static_cast<double>(kMetadatumRecordBytes)) *
                            static_cast<double>(std::max<int64_t>(0, remaining_left_.load())) +
                        keep_free_bytes_ + static_cast<double>(record);
    std::error_code ec;
    const auto space = std::filesystem::space(prep_dir_, ec);
    if (ec) {
      why = fmt::format("the free space of {} is unknown: {}", prep_dir_, ec.message());
    } else if (static_cast<double>(space.available) < need) {
      why =
          fmt::format("{} has {} bytes free and the stage's tiles and the job's free space need {}",
                      prep_dir_, space.available, static_cast<uint64_t>(need));
    }
  }
  if (why.empty()) return true;
  if (!planes_full_logged_) {
    logger_->info(
        "Stage 3 planes file stays at {} bytes ({}): later piles make the other tiles "
        "again from level 0",
        planes_end_, why);
    planes_full_logged_ = true;
  }
  return false;
}

void TilerN::keepPlanes(const std::vector<Pile>& piles, const std::set<TileKey>& made) {
  if (planes_failed_) return;
  const ZoomRange& r = plan_range_;
  auto needed_later = [&](const TileKey& k) {
    return ((k.tz == r.maxTimeZoom && k.tz < max_time_zoom_) ||
            (k.tz == 0 && k.fz == r.maxFreqZoom && k.fz < max_freq_zoom_)) &&
           !parentsMade(k, made);
  };
  const int64_t record = planes_record_bytes(height_, width_);
  for (const Pile& pile : piles) {
    for (const PileTile& job : pile.tiles) {
      if (!needed_later(job.key) || !job.tds) continue;
      if (!planes_) {
        // Unnamed at once: nothing is left behind by a kill.
        const std::string path =
            (std::filesystem::path(prep_dir_) / fmt::format(".stage3-planes-{}", ::getpid()))
                .string();
        planes_.reset(std::fopen(path.c_str(), "w+b"));
        if (!planes_) {
          logger_->warn(
              "Stage 3 cannot make a planes file at {} ({}): later piles make their "
              "tiles again from level 0",
              path, std::strerror(errno));
          planes_failed_ = true;
          return;
        }
        std::filesystem::remove(path);
        logger_->info(
            "Stage 3 keeps planes for later piles in an unnamed file in {}, at most {} "
            "bytes",
            prep_dir_, planes_cap_);
      }
      int64_t at = planes_end_;
      if (!planes_free_.empty()) {
        at = planes_free_.back();
        planes_free_.pop_back();
      } else if (!planesMayGrow()) {
        continue;
      }
      std::FILE* f = planes_.get();
      const InflatedTDS& tds = *job.tds;
      const size_t w4 = static_cast<size_t>(width_) * sizeof(float);
      bool ok = fseeko(f, at, SEEK_SET) == 0;
      for (int row = 0; ok && row < tds.mean.rows; ++row)
        ok = std::fwrite(tds.mean.ptr(row), 1, w4, f) == w4;
      for (int row = 0; ok && row < tds.peak.rows; ++row)
        ok = std::fwrite(tds.peak.ptr(row), 1, w4, f) == w4;
      for (int row = 0; ok && row < tds.mask.rows; ++row) {
        ok = std::fwrite(tds.mask.ptr(row), 1, static_cast<size_t>(width_), f) ==
             static_cast<size_t>(width_);
      }
      const double numbers[2] = {tds.scale, tds.offset};
      ok = ok && std::fwrite(numbers, sizeof(double), 2, f) == 2;
      // A full disk shows here at the latest, not in a later write of the stage's tiles.
      ok = ok && std::fflush(f) == 0;
      if (!ok) {
        const int error = errno;
        logger_->warn(
            "Stage 3 planes file in {} cannot grow past {} bytes ({}): its space is "
            "given back and later piles make their tiles again from level 0",
            prep_dir_, planes_end_, std::strerror(error));
        dropPlanes();
        return;
      }
      planes_at_[job.key] = at;
      if (at == planes_end_) {
        planes_end_ += record;
        planes_peak_ = std::max(planes_peak_, planes_end_);
      }
    }
  }
}

std::shared_ptr<InflatedTDS> TilerN::remake(const TileKey& k) {
  // Children that both lie at level 0 are decoded together; any other child is made again.
  const bool along_time = k.tz >= 1;
  const TileKey child_keys[2] = {
      along_time ? TileKey{k.tz - 1, k.fz, 2 * k.ti, k.fi} : TileKey{0, k.fz - 1, k.ti, 2 * k.fi},
      along_time ? TileKey{k.tz - 1, k.fz, 2 * k.ti + 1, k.fi}
                 : TileKey{0, k.fz - 1, k.ti, 2 * k.fi + 1}};
  std::shared_ptr<InflatedTDS> made[2];
  if (child_keys[0].tz == 0 && child_keys[0].fz == 0) {
    std::vector<TileKey> level0;
    for (const TileKey& ck : child_keys) {
      if (stored_.count(ck)) level0.push_back(ck);
    }
    Cache decoded;
    inflate(level0, decoded);
    for (int c = 0; c < 2; ++c) {
      if (const auto it = decoded.find(child_keys[c]); it != decoded.end()) made[c] = it->second;
    }
  } else {
    for (int c = 0; c < 2; ++c) {
      if (stored_.count(child_keys[c])) made[c] = stored_planes(child_keys[c]);
    }
  }
  const InflatedTDS* children[2] = {made[0].get(), made[1].get()};
  auto tds = takeFromPool();
  make_parent(children, along_time, static_cast<int>(height_), static_cast<int>(width_), *tds);
  for (auto& c : made) {
    if (c) pool_.push_back(std::move(c));
  }
  logger_->trace("Made {} {} {} {} again from level 0", k.ti, k.fi, k.tz, k.fz);
  return tds;
}

std::vector<TileKey> TilerN::baseKeys(const TolMetadatum& top, const ZoomRange& range) const {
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
  std::vector<TileKey> keys;
  for (int64_t ti = stb; ti < ste; ++ti) {
    for (int64_t fi = sfb; fi < sfe; ++fi) {
      const TileKey k{range.minTimeZoom, range.minFreqZoom, ti, fi};
      if (stored_.count(k)) keys.push_back(k);
    }
  }
  return keys;
}

// ---- Generating ----

size_t TilerN::chunkRoom() const {
  // Three PNGs of tile size that hardly compress: the rows with their filter bytes, deflate's
  // few bytes per block and the chunk headers.
  const size_t plane = static_cast<size_t>(height_) * static_cast<size_t>(width_ + 1);
  return 3 * (plane + plane / 64 + 4096) + 4096;
}

std::unique_ptr<TilerN::Scratch> TilerN::takeScratch() {
  const std::lock_guard<std::mutex> lock(scratch_mutex_);
  if (scratch_.empty()) {
    auto s = std::make_unique<Scratch>();
    const int h = static_cast<int>(height_);
    const int w = static_cast<int>(width_);
    const size_t plane = static_cast<size_t>(h) * static_cast<size_t>(w);
    if (plane * (sizeof(float) + 2) >= (size_t{2} << 20)) {
      const size_t floats = (plane * sizeof(float) + 63) / 64 * 64;
      const size_t bytes = (plane + 63) / 64 * 64;
      s->memory = std::make_unique<PageBuffer>(floats + 2 * bytes);
      uint8_t* p = s->memory->data();
      s->log = cv::Mat(h, w, CV_32F, p);
      s->mean8 = cv::Mat(h, w, CV_8U, p + floats);
      s->peak8 = cv::Mat(h, w, CV_8U, p + floats + bytes);
    }
    return s;
  }
  auto s = std::move(scratch_.back());
  scratch_.pop_back();
  return s;
}

void TilerN::giveScratch(std::unique_ptr<Scratch> scratch) {
  const std::lock_guard<std::mutex> lock(scratch_mutex_);
  scratch_.push_back(std::move(scratch));
}

TilerN::Pile TilerN::planPile(const std::shared_ptr<TolMetadatum>& top, const ZoomRange& range,
                              TolMetadatumSet& remaining) const {
  logger_->debug("Planning pile from tile: {}", top->key_string());
  Pile pile;
  pile.top = top;
  pile.base = baseKeys(*top, range);
  const int64_t tb = top->ti * (int64_t{1} << top->tz);
  const int64_t te = tb + (int64_t{1} << top->tz);
  const int64_t fb = top->fi * (int64_t{1} << top->fz);
  const int64_t fe = fb + (int64_t{1} << top->fz);
  // The pile's tiles in the order they are appended: level by level, each level in key order.
  // A child is another tile of the pile (its index) or a stored tile, decoded before the pile is
  // made (made in an earlier pile, or below this pile's lowest level).
  std::vector<PileTile>& jobs = pile.tiles;
  std::map<TileKey, size_t> planned;
  for (int64_t i = range.minTimeZoom; i <= range.maxTimeZoom; ++i) {
    for (int64_t j = range.minFreqZoom; j <= range.maxFreqZoom; ++j) {
      // The lowest level is complete before the pile starts.
      if (i == range.minTimeZoom && j == range.minFreqZoom) continue;
      const int64_t ltb = ancestor(tb, i), lte = ancestor(te, i);
      const int64_t lfb = ancestor(fb, j), lfe = ancestor(fe, j);
      logger_->debug("Planning level ({}, {}) for inds {}-{} x {}-{} = {}-{}x{}-{}@level0", i, j,
                     ltb, lte, lfb, lfe, tb, te, fb, fe);
      // The tiles of this level under the top tile that are not stored yet and have a child.
      for (int64_t ti = ltb; ti < lte; ++ti) {
        for (int64_t fi = lfb; fi < lfe; ++fi) {
          const TileKey k{i, j, ti, fi};
          if (const auto s = stored_.find(k); s != stored_.end()) {
            if (remaining.erase(s->second) == 1) {
              logger_->debug("Already generated {} which was remaining, but not at min zoom",
                             s->second->key_string());
            }
            continue;
          }
          const bool along_time = i >= 1;
          PileTile job;
          job.key = k;
          job.child_keys[0] =
              along_time ? TileKey{i - 1, j, 2 * ti, fi} : TileKey{0, j - 1, ti, 2 * fi};
          job.child_keys[1] =
              along_time ? TileKey{i - 1, j, 2 * ti + 1, fi} : TileKey{0, j - 1, ti, 2 * fi + 1};
          bool any = false;
          for (int c = 0; c < 2; ++c) {
            const TileKey& ck = job.child_keys[c];
            if (const auto p = planned.find(ck); p != planned.end()) {
              job.planned[c] = static_cast<int64_t>(p->second);
              job.depth = std::max(job.depth, jobs[p->second].depth);
              any = true;
            } else if (stored_.count(ck)) {
              any = true;
            }
          }
          if (!any) {
            logger_->trace("No content for {} {} {} {}", ti, fi, i, j);
            continue;
          }
          job.depth += 1;
          planned.emplace(k, jobs.size());
          jobs.push_back(job);
        }
      }
    }
  }
  return pile;
}

bool TilerN::generatePiles(std::vector<Pile>& piles) {
  // The tiles of earlier piles go back to the pool; the piles' lowest levels are decoded.
  logger_->debug("Starting with cache size {}", pool_.size());
  for (auto& [k, tds] : cache_) {
    if (pool_.size() > max_tiles_per_chunk_) break;
    pool_.push_back(tds);
  }
  logger_->debug("Cache size grew to {} vs {}", pool_.size(), max_tiles_per_chunk_);
  cache_.clear();
  // The tiles of the piles, and the stored ones they are made from: a stored tile of a pile's
  // lowest level whose parents are all stored already is not loaded.
  std::set<TileKey> made;
  std::set<TileKey> used;
  for (const Pile& pile : piles) {
    for (const PileTile& job : pile.tiles) {
      made.insert(job.key);
      for (int c = 0; c < 2; ++c) {
        if (job.planned[c] < 0) used.insert(job.child_keys[c]);
      }
    }
  }
  std::vector<TileKey> keys;
  for (const Pile& pile : piles) {
    for (const TileKey& k : pile.base) {
      if (used.count(k)) keys.push_back(k);
    }
  }
  load(keys);
  logger_->debug("Inflated {} tiles", cache_.size());

  // Children from disk, each read once (a frequency level's tiles have two parents).
  std::vector<TileKey> from_disk;
  std::set<TileKey> seen;
  for (const Pile& pile : piles) {
    for (const PileTile& job : pile.tiles) {
      for (int c = 0; c < 2; ++c) {
        const TileKey& ck = job.child_keys[c];
        if (job.planned[c] < 0 && !cache_.count(ck) && stored_.count(ck) &&
            seen.insert(ck).second) {
          from_disk.push_back(ck);
        }
      }
    }
  }
  if (!from_disk.empty()) logger_->trace("Inflating {} children from disk", from_disk.size());
  load(from_disk);

  // Every tile of the piles, in the order they are appended.
  std::vector<PileTile*> order;
  int max_depth = 0;
  for (Pile& pile : piles) {
    for (PileTile& job : pile.tiles) {
      for (int c = 0; c < 2; ++c) {
        if (job.planned[c] >= 0) {
          // Planned children come earlier in the pile, so their planes are already taken.
          job.children[c] = pile.tiles[static_cast<size_t>(job.planned[c])].tds.get();
        } else if (const auto it = cache_.find(job.child_keys[c]); it != cache_.end()) {
          job.children[c] = it->second.get();
        }
      }
      job.tds = takeFromPool();
      max_depth = std::max(max_depth, job.depth);
      order.push_back(&job);
    }
  }

  // Reduction in waves: the tiles of one depth need only tiles of lower depths, so each wave runs
  // on all cores across the piles and their levels. A tile's numbers depend on its children
  // alone, so the result does not depend on the order or the threads.
  const int h = static_cast<int>(height_);
  const int w = static_cast<int>(width_);
  std::vector<PileTile*> wave;
  for (int d = 1; d <= max_depth; ++d) {
    if (stop_requested()) return false;
    wave.clear();
    for (PileTile* job : order) {
      if (job->depth == d) wave.push_back(job);
    }
    const auto failed = run_each_in_parallel(wave.size(), [&](size_t k) {
      PileTile& job = *wave[k];
      make_parent(job.children, job.key.tz >= 1, h, w, *job.tds);
    });
    for (const auto& f : failed) {
      if (f) std::rethrow_exception(f);
    }
  }
  logger_->debug("Reduced {} tiles in {} waves", order.size(), max_depth);
  if (stop_requested()) return false;
  // Kept planes whose parents are all made now are not read again: their space is reused.
  for (const TileKey& k : used) {
    if (parentsMade(k, made)) releasePlanes(k);
  }
  keepPlanes(piles, made);

  // Encoding on all cores into the kept chunk builders; the appending thread appends them in
  // order and saves each pile's checkpoint after its last tile, while this thread goes on.
  handed_over_.emplace_back();
  Handover& handover = handed_over_.back();
  for (const Pile& pile : piles) {
    for (const PileTile& job : pile.tiles) handover.tiles.push_back({job.key, 0, nullptr});
    handover.tops.push_back(pile.top);
    handover.pile_ends.push_back(handover.tiles.size());
  }
  const size_t window = parallel_window();
  if (slots_.size() < 2 * window) {
    const size_t room = chunkRoom();
    slots_.resize(2 * window);
    slot_tasks_.resize(2 * window, 0);
    for (auto& slot : slots_) {
      if (slot) continue;
      slot = room >= (size_t{2} << 20)
                 ? std::make_unique<EncodedTileSlot>(room, std::make_unique<PageAllocator>())
                 : std::make_unique<EncodedTileSlot>();
    }
  }
  if (order.empty()) {
    appender_->submit([this, &handover] { appendHandedOver(handover, 0, 0); });
  }
  for (size_t first = 0; first < order.size(); first += window) {
    const size_t n = std::min(window, order.size() - first);
    for (size_t k = 0; k < n; ++k) {
      // A builder is reused once the appending thread is done with the tile it held.
      const size_t slot = next_slot_;
      next_slot_ = (next_slot_ + 1) % slots_.size();
      appender_->wait(slot_tasks_[slot]);
      handover.tiles[first + k].slot = slot;
    }
    const auto failed = run_each_in_parallel(n, [&](size_t k) {
      const PileTile& job = *order[first + k];
      const InflatedTDS& tds = *job.tds;
      std::unique_ptr<Scratch> s = takeScratch();
      power_to_codes(tds.mean, tds.scale, tds.offset, s->log, s->mean8);
      power_to_codes(tds.peak, tds.scale, tds.offset, s->log, s->peak8);
      TileNWriter::encodeTile(s->mean8, s->peak8, tds.mask, job.key.ti, job.key.fi, job.key.tz,
                              job.key.fz, static_cast<float>(tds.scale),
                              static_cast<float>(tds.offset),
                              *slots_[handover.tiles[first + k].slot]);
      giveScratch(std::move(s));
    });
    size_t encoded = 0;
    while (encoded < n && !failed[encoded]) ++encoded;
    for (size_t k = 0; k < encoded; ++k) cache_[order[first + k]->key] = order[first + k]->tds;
    const uint64_t task = appender_->submit(
        [this, &handover, first, encoded] { appendHandedOver(handover, first, first + encoded); });
    for (size_t k = 0; k < n; ++k) slot_tasks_[handover.tiles[first + k].slot] = task;
    if (encoded < n) {
      // The tiles before the failing one are appended first, as one at a time would have done.
      appender_->drain();
      std::rethrow_exception(failed[encoded]);
    }
  }
  logger_->debug("Encoded {} tiles", order.size());
  return !stop_requested();
}

void TilerN::appendHandedOver(Handover& handover, size_t first, size_t end) {
  // Checkpoints come after a pile's last tile; a pile with no tile has its checkpoint where its
  // turn comes, before the next pile's tiles.
  auto piles_done = [&](size_t appended) {
    while (!appending_stopped_ && handover.next_pile < handover.pile_ends.size() &&
           handover.pile_ends[handover.next_pile] == appended) {
      logger_->debug(
          "Generated {} tiles in the pile",
          appended - (handover.next_pile == 0 ? 0 : handover.pile_ends[handover.next_pile - 1]));
      if (!pile_done_(handover.tops[handover.next_pile])) {
        appending_stopped_ = true;
        return;
      }
      ++handover.next_pile;
    }
  };
  if (first == 0) piles_done(0);
  for (size_t i = first; i < end && !appending_stopped_; ++i) {
    Handover::Tile& tile = handover.tiles[i];
    tile.entry = writer_->appendTile(*slots_[tile.slot]);
    remaining_left_.fetch_sub(1);
    piles_done(i + 1);
  }
}

void TilerN::mergeHandedOver(TolMetadatumSet& remaining) {
  for (const Handover& handover : handed_over_) {
    for (const Handover::Tile& tile : handover.tiles) {
      if (!tile.entry) continue;  // not appended: the stage stopped
      stored_[tile.key] = tile.entry;
      if (remaining.erase(tile.entry) != 1) {
        logger_->warn("Generated {}, but it wasn't remaining??", tile.entry->key_string());
      }
    }
  }
  handed_over_.clear();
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
  // Progress counts the tiles still to make as they are appended, on the appending thread too.
  auto set_progress = [&]() {
    if (progress) {
      const double left = static_cast<double>(remaining_left_.load());
      progress->progress.store(total > 0 ? (1.0 - left / total) * 100.0 : 100.0);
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
  stored_.clear();
  for (const auto& e : *index_) stored_.emplace(TileKey{e->tz, e->fz, e->ti, e->fi}, e);
  // The planes file's bound: a share of the finished collection's size, estimated from the
  // level-0 tiles' stored bytes per tile, whatever the budget and the pyramid's depth.
  uint64_t level0_bytes = 0;
  uint64_t level0_tiles = 0;
  for (const auto& e : *index_) {
    if (e->tz != 0 || e->fz != 0) continue;
    level0_bytes += e->sizeBytes;
    ++level0_tiles;
  }
  chunk_bytes_ = level0_tiles == 0
                     ? 0.0
                     : static_cast<double>(level0_bytes) / static_cast<double>(level0_tiles);
  planes_cap_ = static_cast<int64_t>(kPlanesShareOfCollection * chunk_bytes_ *
                                     static_cast<double>(level0_tiles + to_generate->size()));
  logger_->debug("{} tiles remaining to generate", remaining->size());

  // Tiles are appended and piles checkpointed on a thread of their own, in the order one thread
  // would have written them; the job thread meanwhile makes the next piles of the plan. What was
  // appended is taken over (index, remaining set) once the plan's piles are all written.
  appender_ = std::make_unique<SerialWorker>();
  appending_stopped_ = false;
  pile_done_ = [&](const std::shared_ptr<TolMetadatum>& top) {
    if (stop_requested()) return false;
    set_progress();
    writer_->saveCheckpoint(top, plan.range, plan.pileSize);
    if (progress) progress->checkpoints.fetch_add(1);
    return true;
  };
  try {
    while (!remaining->empty()) {
      if (stop_requested()) {
        logger_->info("Stop requested");
        break;
      }
      logger_->debug("{} tiles remaining to generate. {}% left", remaining->size(),
                     remaining->size() * 100.0 / total);
      remaining_left_.store(static_cast<int64_t>(remaining->size()));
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
      plan_range_ = plan.range;
      const size_t before = remaining->size();
      const bool resumed = checkpoint != nullptr;
      const auto top = findTopTiles(plan.range, *remaining);
      if (top->empty()) logger_->debug("No top tiles found");
      size_t position = 0;
      // Piles of one plan lie under different top tiles and do not touch each other's tiles: as
      // many as the memory budget holds are made together, and appended and checkpointed one
      // after the other as one at a time would be.
      std::vector<Pile> group;
      uint64_t group_tiles = 0;
      auto make_group = [&]() {
        if (group.empty()) return true;
        const bool whole = generatePiles(group);
        group.clear();
        group_tiles = 0;
        return whole;
      };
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
        const size_t planned_before = remaining->size();
        Pile pile = planPile(t, plan.range, *remaining);
        remaining_left_.fetch_sub(static_cast<int64_t>(planned_before - remaining->size()));
        const uint64_t size = pile.tiles.size() + pile.base.size();
        if (!group.empty() && group_tiles + size > max_tiles_per_chunk_ && !make_group()) break;
        group.push_back(std::move(pile));
        group_tiles += size;
      }
      if (!stop_requested()) make_group();
      appender_->drain();
      mergeHandedOver(*remaining);
      if (stop_requested()) logger_->info("Stop requested");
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
  } catch (...) {
    // What was handed over is written first, as a run one tile at a time would have written it
    // before meeting this failure; a failure in writing it came first and is the one reported.
    appender_->drain();
    throw;
  }
  remaining_left_.store(static_cast<int64_t>(remaining->size()));
  set_progress();
  if (planes_peak_ > 0) logger_->info("Stage 3 planes file peak: {} bytes", planes_peak_);
  logger_->debug("Max time zoom: {}. Max freq zoom: {}", max_time_zoom_, max_freq_zoom_);
  metadata_->maxTimeZoom = max_time_zoom_;
  metadata_->maxFreqZoom = max_freq_zoom_;
  // Everything is written; a close that fails may still report lost data.
  writer_->close();
  return writer_->currentFileIndex();
}

}  // namespace tolvane
