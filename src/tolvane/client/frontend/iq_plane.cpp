#include "tolvane/client/frontend/iq_plane.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "schemas/iqs_chunk_generated.h"
#include "tolvane/common/collection/png_reader.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"

namespace tolvane {

namespace {

// Image stores above this size are given back when a request needs under a quarter of them.
constexpr size_t kStoreKeepBytes = size_t{256} << 20;

// Sets `bytes` bytes from `data` to 0, in slices of 4 MiB on OpenCV's threads.
void clear_parallel(uint8_t* data, size_t bytes) {
  constexpr size_t kSlice = size_t{4} << 20;
  const auto slices = static_cast<int>((bytes + kSlice - 1) / kSlice);
  cv::parallel_for_(cv::Range(0, slices), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const size_t from = static_cast<size_t>(i) * kSlice;
      std::memset(data + from, 0, std::min(kSlice, bytes - from));
    }
  });
}

// The reason for a PNG of the chunk that is no 8-bit image of `channels` channels and the tile's
// size, read from its header before any pixel is decoded (png_tile_problem); empty when the
// header fits.
std::string header_problem(const flatbuffers::Vector<uint8_t>* png, const TileSize& tile,
                           int channels, const char* what) {
  const std::string problem = png_tile_problem(
      png != nullptr ? png->data() : nullptr, png != nullptr ? png->size() : 0,
      static_cast<uint32_t>(tile.width), static_cast<uint32_t>(tile.height), channels, what);
  return problem.empty() ? problem : "IQPlaneContent::set_iq_data: " + problem;
}

// Decodes `png` unchanged into `out` (empty when it does not decode); false with the reason when
// it is not an 8-bit image of `channels` channels and the tile size. Its header is checked first,
// so that no pixel memory is allocated for an image of another size.
bool decode_png(const flatbuffers::Vector<uint8_t>* png, const TileSize& tile, int channels,
                const char* what, cv::Mat& out, std::string& why) {
  out.release();
  why = header_problem(png, tile, channels, what);
  if (!why.empty()) return false;
  const cv::Mat bytes(1, static_cast<int>(png->size()), CV_8UC1, const_cast<uint8_t*>(png->data()));
  try {
    cv::imdecode(bytes, cv::IMREAD_UNCHANGED, &out);
  } catch (const cv::Exception&) {
    out.release();  // a hostile PNG: counts as not decoded
  }
  if (out.rows != tile.height) {
    why = fmt::format("IQPlaneContent::set_iq_data: Decoded {} has wrong height: {} != {}", what,
                      out.rows, tile.height);
    return false;
  }
  if (out.cols != tile.width) {
    why = fmt::format("IQPlaneContent::set_iq_data: Decoded {} has wrong width: {} != {}", what,
                      out.cols, tile.width);
    return false;
  }
  if (out.depth() != CV_8U || out.channels() != channels) {
    why = fmt::format(
        "IQPlaneContent::set_iq_data: Decoded {} has {} channels of depth {}, not {} "
        "8-bit channels",
        what, out.channels(), out.depth(), channels);
    return false;
  }
  return true;
}

// The band of `png` (whose header must declare the tile's size and `channels`) into `out`.
bool decode_band(const flatbuffers::Vector<uint8_t>* png, const TileSize& tile, int channels,
                 const char* what, const IQTilePart& part, cv::Mat& out, std::string& why) {
  why = header_problem(png, tile, channels, what);
  if (!why.empty()) return false;
  const PngShape shape{.width = tile.width, .height = tile.height, .channels = channels};
  const PngBand band{.row_begin = part.row_begin,
                     .row_end = part.row_end,
                     .col_begin = part.col_begin,
                     .col_end = part.col_end};
  if (!decode_png_band(png->data(), png->size(), shape, band, out)) {
    why = fmt::format("IQPlaneContent::set_iq_data: Decoded {} has wrong height: 0 != {}", what,
                      tile.height);
    return false;
  }
  return true;
}

// The largest log-magnitude a chunk may give, ln 2^64: far above any recording's (a sample's
// spectrum of 2^24 bins of 8-bit values stays below e^22), and far enough below float's largest
// value (e^88.7) that the extraction's sums - a row's inverse DFT over at most 2^26 columns, the
// inverse window (at most 2 in the kept half), the resampler's taps and the slices - cannot
// overflow to infinity.
constexpr double kMaxLogMagnitude = 64.0 * 0.69314718055994530942;

// 1 / scale in double and -offset / scale in float (how v stands for log-magnitude
// (v - offset) / scale); false when they are unusable: not finite, a scale of 0, or numbers that
// give some code 0..255 a magnitude beyond e^kMaxLogMagnitude (a tiny scale or a huge offset
// would make infinities, and the inverse DFTs and the resampler would spread NaN over the whole
// export), or numbers the IQ tile writer never stores (iq_encoding_writable).
bool magnitude_terms(const fb::IqsChunk& chunk, double& alpha, float& beta, std::string& why) {
  const float scale = chunk.scale();
  const float offset = chunk.offset();
  if (!std::isfinite(scale) || scale == 0.0f || !std::isfinite(offset)) {
    why = fmt::format("IQPlaneContent::set_iq_data: unusable scale {} or offset {}", scale, offset);
    return false;
  }
  alpha = 1.0 / static_cast<double>(scale);
  beta = -offset / scale;
  // The exponent is linear in the code: its largest value is at code 0 or at code 255.
  const double top = std::max(static_cast<double>(beta), 255.0 * alpha + static_cast<double>(beta));
  if (!std::isfinite(beta) || !(top <= kMaxLogMagnitude)) {
    why = fmt::format(
        "IQPlaneContent::set_iq_data: unusable scale {} or offset {}: magnitudes beyond 2^64",
        scale, offset);
    return false;
  }
  // Finite numbers the writer cannot produce (a scale of 3e38 would read every code as a
  // magnitude of about 1, an offset of 3e38 as 0): the chunk is damaged, not a quiet tile.
  if (!iq_encoding_writable(scale, offset)) {
    why = fmt::format(
        "IQPlaneContent::set_iq_data: unusable scale {} or offset {}: no IQ tile is written "
        "with them (scale {:.4g} to {:.4g}, offset 0 to 255)",
        scale, offset, kIqMinScale, kIqMaxScale);
    return false;
  }
  return true;
}

// cos and sin of every phase code w, w * 2 pi / 255 radians (so 0 and 255 point the same way).
const std::array<std::complex<float>, 256>& phase_table() {
  static const std::array<std::complex<float>, 256> table = [] {
    std::array<std::complex<float>, 256> t{};
    for (int w = 0; w < 256; ++w) {
      const double a = static_cast<double>(w) * 2.0 * CV_PI / 255.0;
      t[static_cast<size_t>(w)] =
          std::complex<float>(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
    }
    return t;
  }();
  return table;
}

}  // namespace

IQPlaneContent::IQPlaneContent(const TileSize& tile_size, const std::string& name)
    : logger_(viewer_logger("IQPlaneContent", name)), tile_size_(tile_size) {}

std::pair<int64_t, int64_t> iq_band_columns(double freq_min, double freq_max, double freq_origin,
                                            double column_hz, int64_t width) {
  // In double first, so that a far-away band cannot overflow the conversion.
  const double lo = std::floor((freq_min - freq_origin) / column_hz);
  const double hi = std::floor((freq_max - freq_origin) / column_hz);
  const double w = static_cast<double>(width);
  if (!(hi >= -4.0) || !(lo <= w) || !(lo <= hi)) return {0, 0};
  int64_t c0 = static_cast<int64_t>(std::max(lo, -4.0));
  int64_t c1 = static_cast<int64_t>(std::min(hi, w));
  // Outwards to multiples of 4 (the remainder takes the sign of the dividend), then clipped.
  c0 = std::max<int64_t>(0, c0 - c0 % 4);
  c1 = std::min<int64_t>(width, c1 - c1 % 4 + 4);
  return {c0, c1};
}

std::pair<int64_t, int64_t> iq_span_rows(double time_min, double time_max, double time_origin,
                                         double row_sec, int64_t height) {
  const double lo = std::floor((time_min - time_origin) / row_sec);
  const double hi = std::floor((time_max - time_origin) / row_sec);
  const double h = static_cast<double>(height);
  if (!(hi >= 0.0) || !(lo < h) || !(lo <= hi)) return {0, 0};
  const auto r0 = static_cast<int64_t>(std::max(lo, 0.0));
  const auto r1 = static_cast<int64_t>(std::min(hi + 2.0, h));
  return {r0, r1};
}

void IQPlaneContent::set_slices(const std::vector<IQSlice>& new_slices, const TDCMetadata& metadata,
                                const std::vector<IQKeptBand>* kept) {
  if (new_slices.empty()) throw std::runtime_error("set_slices: slices is empty");
  slices = new_slices;
  // The old images let go of the stores first, so that a store that must grow is not held twice.
  images.assign(slices.size(), {});
  masks.assign(slices.size(), cv::Mat());
  first_columns.assign(slices.size(), 0);
  first_rows.assign(slices.size(), 0);
  const double grid_sec = metadata.gridSec;
  const double grid_hz = metadata.gridHz;
  const double column_hz = grid_hz / tile_size_.width;
  const double row_sec = grid_sec / tile_size_.height;
  std::vector<cv::Size> sizes(slices.size());
  for (size_t k = 0; k < slices.size(); ++k) {
    const IQSlice& s = slices[k];
    const int64_t full_width = (s.fi_max - s.fi_min + 1) * tile_size_.width;
    const int64_t full_height = (s.ti_max - s.ti_min + 1) * tile_size_.height;
    IQKeptBand band{.row_begin = 0, .row_end = full_height, .col_begin = 0, .col_end = full_width};
    if (kept != nullptr && k < kept->size()) {
      const IQKeptBand& want = (*kept)[k];
      band.col_begin = std::clamp<int64_t>(want.col_begin, 0, full_width);
      band.col_end = std::clamp<int64_t>(want.col_end, band.col_begin, full_width);
      band.row_begin = std::clamp<int64_t>(want.row_begin, 0, full_height);
      band.row_end = std::clamp<int64_t>(want.row_end, band.row_begin, full_height);
    }
    first_columns[k] = band.col_begin;
    first_rows[k] = band.row_begin;
    const double t0 = static_cast<double>(band.row_begin) * row_sec + s.time_start(grid_sec);
    const double t1 = static_cast<double>(band.row_end) * row_sec + s.time_start(grid_sec);
    const double f0 = static_cast<double>(band.col_begin) * column_hz + s.freq_start(grid_hz);
    const double f1 = static_cast<double>(band.col_end) * column_hz + s.freq_start(grid_hz);
    if (k == 0) {
      time_min = t0;
      time_max = t1;
      freq_min = f0;
      freq_max = f1;
    } else {
      time_min = std::min(time_min, t0);
      time_max = std::max(time_max, t1);
      freq_min = std::min(freq_min, f0);
      freq_max = std::max(freq_max, f1);
    }
    logger_->debug("set_slices: Setting slice to {}x{}", s.fi_max - s.fi_min, s.ti_max - s.ti_min);
    sizes[k] = cv::Size(static_cast<int>(band.col_end - band.col_begin),
                        static_cast<int>(band.row_end - band.row_begin));
  }
  // One store for every slice's images and one for the masks, grow-only.
  size_t pixels = 0;
  for (const cv::Size& size : sizes) pixels += static_cast<size_t>(size.area());
  auto reserve = [](cv::Mat& store, size_t count, int type) {
    const size_t have = store.empty() ? 0 : store.total();
    const size_t bytes = have * CV_ELEM_SIZE(type);
    if (have < count || (bytes > kStoreKeepBytes && count < have / 4)) {
      store.release();
      // A quarter more than asked: a request a little larger than the last does not start
      // afresh.
      const size_t grown = std::min<size_t>(count + count / 4, INT32_MAX);
      store.create(1, static_cast<int>(std::max<size_t>(grown, 1)), type);
    }
  };
  reserve(pixel_store_, 2 * pixels, CV_32FC2);
  reserve(mask_store_, pixels, CV_8UC1);
  auto* next_pixel = pixel_store_.ptr<cv::Vec2f>(0);
  auto* next_mask = mask_store_.ptr<uint8_t>(0);
  for (size_t k = 0; k < slices.size(); ++k) {
    const cv::Size size = sizes[k];
    const auto area = static_cast<size_t>(size.area());
    images[k].resize(2);
    for (cv::Mat& image : images[k]) {  // headers over the store
      image = cv::Mat(size, CV_32FC2, next_pixel);
      next_pixel += area;
    }
    masks[k] = cv::Mat(size, CV_8UC1, next_mask);
    next_mask += area;
  }
  // Cleared on all cores: the first touch of a store's pages is its costliest part.
  clear_parallel(pixel_store_.ptr<uint8_t>(0), 2 * pixels * sizeof(cv::Vec2f));
  clear_parallel(mask_store_.ptr<uint8_t>(0), pixels);
}

void IQPlaneContent::clear_slices() {
  slices.clear();
  images.clear();
  masks.clear();
  first_columns.clear();
  first_rows.clear();
  // NaN: no comparison holds, so contains() is false for every region.
  freq_min = freq_max = time_min = time_max = std::numeric_limits<double>::quiet_NaN();
}

IQTilePart IQPlaneContent::kept_part(size_t k, int64_t ti, int64_t fi) const {
  if (k >= slices.size()) {
    throw std::runtime_error(fmt::format("IQPlaneContent::set_iq_data: no slice {}", k));
  }
  const IQSlice& s = slices[k];
  if (ti < s.ti_min || ti > s.ti_max || fi < s.fi_min || fi > s.fi_max) {
    throw std::runtime_error(
        fmt::format("IQPlaneContent::set_iq_data: tile ti({}) fi({}) lies outside the slice {}", ti,
                    fi, s.describe()));
  }
  const int64_t x = (fi - s.fi_min) * tile_size_.width;
  const int64_t y = (ti - s.ti_min) * tile_size_.height;
  const int64_t col0 = std::max<int64_t>(x, first_columns[k]);
  const int64_t col1 = std::min<int64_t>(x + tile_size_.width, first_columns[k] + masks[k].cols);
  const int64_t row0 = std::max<int64_t>(y, first_rows[k]);
  const int64_t row1 = std::min<int64_t>(y + tile_size_.height, first_rows[k] + masks[k].rows);
  if (col0 >= col1 || row0 >= row1) return {};
  return {.row_begin = static_cast<int>(row0 - y),
          .row_end = static_cast<int>(row1 - y),
          .col_begin = static_cast<int>(col0 - x),
          .col_end = static_cast<int>(col1 - x),
          .x = static_cast<int>(col0 - first_columns[k]),
          .y = static_cast<int>(row0 - first_rows[k])};
}

bool IQPlaneContent::decode_iq_part(const fb::IqsChunk& chunk, size_t k, std::string& why) {
  const IQTilePart part = kept_part(k, chunk.ti(), chunk.fi());
  if (part.empty()) return true;
  double alpha = 0.0;
  float beta = 0.0f;
  if (!magnitude_terms(chunk, alpha, beta, why)) return false;
  // Both images decoded before anything is written: a chunk is placed whole or not at all.
  thread_local cv::Mat codes, mask;
  if (!decode_band(chunk.iqImage(), tile_size_, 4, "spectrum", part, codes, why)) return false;
  if (!decode_band(chunk.maskImage(), tile_size_, 1, "mask", part, mask, why)) return false;

  // A log-magnitude code v stands for exp(v * alpha + beta): one table per tile.
  std::array<float, 256> magnitude{};
  for (int v = 0; v < 256; ++v) {
    magnitude[static_cast<size_t>(v)] =
        static_cast<float>(std::exp(static_cast<double>(v) * alpha + static_cast<double>(beta)));
  }
  const auto& phase = phase_table();
  const cv::Rect target(part.x, part.y, codes.cols, codes.rows);
  cv::Mat pol0 = images[k][0](target), pol1 = images[k][1](target);
  for (int r = 0; r < codes.rows; ++r) {
    const uint8_t* v = codes.ptr<uint8_t>(r);
    auto* a = pol0.ptr<std::complex<float>>(r);
    auto* b = pol1.ptr<std::complex<float>>(r);
    for (int c = 0; c < codes.cols; ++c, v += 4) {
      a[c] = magnitude[v[0]] * phase[v[2]];
      b[c] = magnitude[v[1]] * phase[v[3]];
    }
  }
  mask.copyTo(masks[k](target));
  return true;
}

bool IQPlaneContent::decode_iq_tile(const fb::IqsChunk& chunk, const TileSize& tile_size,
                                    DecodedIQTile& out, std::string& why) {
  out.ti = chunk.ti();
  out.fi = chunk.fi();
  if (!magnitude_terms(chunk, out.alpha, out.beta, why)) return false;
  if (!decode_png(chunk.iqImage(), tile_size, 4, "spectrum", out.iq, why)) return false;
  if (!decode_png(chunk.maskImage(), tile_size, 1, "mask", out.mask, why)) return false;
  return true;
}

void IQPlaneContent::place_iq_tile(const DecodedIQTile& tile, size_t k) {
  const IQTilePart part = kept_part(k, tile.ti, tile.fi);
  if (part.empty()) return;
  const cv::Rect source(part.col_begin, part.row_begin, part.col_end - part.col_begin,
                        part.row_end - part.row_begin);
  const cv::Rect target(part.x, part.y, source.width, source.height);
  // A phase code w stands for w * 2 pi / 255 radians (so 0 and 255 point the same way).
  cv::Mat codes[4];
  cv::split(tile.iq(source), codes);
  cv::Mat magnitude, phase, parts[2];
  for (int p = 0; p < 2; ++p) {
    codes[p].convertTo(magnitude, CV_32F, tile.alpha, tile.beta);
    cv::exp(magnitude, magnitude);
    codes[p + 2].convertTo(phase, CV_32F, 2.0 * CV_PI / 255.0);
    cv::polarToCart(magnitude, phase, parts[0], parts[1]);
    cv::Mat roi = images[k][static_cast<size_t>(p)](target);
    cv::merge(parts, 2, roi);
  }
  tile.mask(source).copyTo(masks[k](target));
}

void IQPlaneContent::set_iq_data(const fb::IqsChunk& chunk, const size_t& slice_index) {
  logger_->trace("set_iq_data");
  std::string why;
  if (!decode_iq_tile(chunk, tile_size_, scratch_, why)) throw std::runtime_error(why);
  place_iq_tile(scratch_, slice_index);
}

bool IQPlaneContent::contains(const tolvane_plugins::PortalBounds& b) const {
  return b.freq_min >= freq_min && freq_max >= b.freq_max && b.time_min >= time_min &&
         time_max >= b.time_max;
}

void IQPlaneContent::cover(double part_time_min, double part_time_max, double part_freq_min,
                           double part_freq_max) {
  time_min = std::min(time_min, part_time_min);
  time_max = std::max(time_max, part_time_max);
  freq_min = std::min(freq_min, part_freq_min);
  freq_max = std::max(freq_max, part_freq_max);
}

}  // namespace tolvane
