#include "tolvane/client/frontend/iq_plane.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "schemas/iqs_chunk_generated.h"
#include "tolvane/common/collection/png_reader.hpp"

namespace tolvane {

namespace {

// Decodes `png` unchanged into `out` (empty when it does not decode); false with the reason when
// it is not an 8-bit image of `channels` channels and the tile size.
bool decode_png(const flatbuffers::Vector<uint8_t>* png, const TileSize& tile, int channels,
                const char* what, cv::Mat& out, std::string& why) {
  out.release();
  if (png != nullptr && png->size() > 0) {
    // The header first: OpenCV decodes any format it knows at the size it declares.
    const std::string problem =
        png_tile_problem(png->data(), png->size(), static_cast<uint32_t>(tile.width),
                         static_cast<uint32_t>(tile.height), channels, what);
    if (!problem.empty()) {
      why = "IQPlaneContent::set_iq_data: " + problem;
      return false;
    }
    const cv::Mat bytes(1, static_cast<int>(png->size()), CV_8UC1,
                        const_cast<uint8_t*>(png->data()));
    try {
      cv::imdecode(bytes, cv::IMREAD_UNCHANGED, &out);
    } catch (const cv::Exception&) {
      out.release();  // a hostile PNG: counts as not decoded
    }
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

void IQPlaneContent::set_slices(const std::vector<IQSlice>& new_slices, const TDCMetadata& metadata,
                                const std::vector<std::pair<int64_t, int64_t>>* columns) {
  if (new_slices.empty()) throw std::runtime_error("set_slices: slices is empty");
  slices = new_slices;
  images.resize(slices.size());
  masks.resize(slices.size());
  first_columns.assign(slices.size(), 0);
  const double grid_sec = metadata.gridSec;
  const double grid_hz = metadata.gridHz;
  const double column_hz = grid_hz / tile_size_.width;
  for (size_t k = 0; k < slices.size(); ++k) {
    const IQSlice& s = slices[k];
    const int64_t full_width = (s.fi_max - s.fi_min + 1) * tile_size_.width;
    int64_t c0 = 0, c1 = full_width;
    if (columns != nullptr && k < columns->size()) {
      c0 = std::clamp<int64_t>((*columns)[k].first, 0, full_width);
      c1 = std::clamp<int64_t>((*columns)[k].second, c0, full_width);
    }
    first_columns[k] = c0;
    const double t0 = s.time_start(grid_sec), t1 = s.time_end(grid_sec);
    double f0 = s.freq_start(grid_hz), f1 = s.freq_end(grid_hz);
    if (columns != nullptr) {
      f0 = static_cast<double>(c0) * column_hz + s.freq_start(grid_hz);
      f1 = static_cast<double>(c1) * column_hz + s.freq_start(grid_hz);
    }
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
    const int width = static_cast<int>(c1 - c0);
    const int height = static_cast<int>((s.ti_max - s.ti_min + 1) * tile_size_.height);
    images[k].resize(2);
    for (cv::Mat& image : images[k]) {
      image.create(height, width, CV_32FC2);  // keeps the buffer when the size is unchanged
      image.setTo(cv::Scalar::all(0));
    }
    masks[k].create(height, width, CV_8UC1);
    masks[k].setTo(0);
  }
}

void IQPlaneContent::clear_slices() {
  slices.clear();
  images.clear();
  masks.clear();
  first_columns.clear();
  // NaN: no comparison holds, so contains() is false for every region.
  freq_min = freq_max = time_min = time_max = std::numeric_limits<double>::quiet_NaN();
}

bool IQPlaneContent::decode_iq_tile(const fb::IqsChunk& chunk, const TileSize& tile_size,
                                    DecodedIQTile& out, std::string& why) {
  out.ti = chunk.ti();
  out.fi = chunk.fi();
  const float scale = chunk.scale();
  const float offset = chunk.offset();
  if (!std::isfinite(scale) || scale == 0.0f || !std::isfinite(offset)) {
    why = fmt::format("IQPlaneContent::set_iq_data: unusable scale {} or offset {}", scale, offset);
    return false;
  }
  if (!decode_png(chunk.iqImage(), tile_size, 4, "spectrum", out.iq, why)) return false;
  if (!decode_png(chunk.maskImage(), tile_size, 1, "mask", out.mask, why)) return false;
  // v stands for log-magnitude (v - offset) / scale: 1 / scale in double, -offset / scale in
  // float.
  out.alpha = 1.0 / static_cast<double>(scale);
  out.beta = -offset / scale;
  return true;
}

void IQPlaneContent::place_iq_tile(const DecodedIQTile& tile, size_t k) {
  if (k >= slices.size()) {
    throw std::runtime_error(fmt::format("IQPlaneContent::set_iq_data: no slice {}", k));
  }
  const IQSlice& s = slices[k];
  const int64_t col = tile.fi - s.fi_min;
  const int64_t row = tile.ti - s.ti_min;
  const int64_t x = col * tile_size_.width;
  const int64_t y = row * tile_size_.height;
  if (col < 0 || row < 0 || col > s.fi_max - s.fi_min || y + tile_size_.height > masks[k].rows) {
    throw std::runtime_error(
        fmt::format("IQPlaneContent::set_iq_data: tile ti({}) fi({}) lies outside the slice {}",
                    tile.ti, tile.fi, s.describe()));
  }
  // The tile's columns that the slice keeps.
  const int64_t first = first_columns[k];
  const int64_t from = std::max<int64_t>(x, first);
  const int64_t to = std::min<int64_t>(x + tile_size_.width, first + masks[k].cols);
  if (from >= to) return;
  const int width = static_cast<int>(to - from);
  const cv::Rect source(static_cast<int>(from - x), 0, width, tile_size_.height);
  const cv::Rect target(static_cast<int>(from - first), static_cast<int>(y), width,
                        tile_size_.height);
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

}  // namespace tolvane
