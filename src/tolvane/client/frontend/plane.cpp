#include "tolvane/client/frontend/plane.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <opencv2/imgproc.hpp>

#include "schemas/tds_chunk_generated.h"
#include "tolvane/common/collection/png_reader.hpp"
#include "tolvane/common/loggers.hpp"

namespace tolvane {

std::string plane_state_name(int state) {
  switch (state) {
    case NOT_READY:
      return "NOT_READY";
    case ACTIVE:
      return "ACTIVE";
    case FREE:
      return "FREE";
    case IN_PROGRESS:
      return "IN_PROGRESS";
    case COMPLETE:
      return "COMPLETE";
    default:
      return "UNKNOWN";
  }
}

std::shared_ptr<spdlog::logger> viewer_logger(const std::string& parent, const std::string& name) {
  if (spdlog::get(parent)) return create_child_logger(parent, name);
  return default_or_silent_logger();
}

// --- PlaneContent ---

PlaneContent::PlaneContent(const TileSize& tile_size, const std::string& name)
    : logger_(viewer_logger("PlaneContent", name)), tile_size_(tile_size) {}

namespace {

// `view` = the first rows x cols elements of `store` as an image (sharing its memory); `store`
// grows when it is too small and never shrinks, so a plane allocates (and first touches) its
// memory only when a slice is larger than every one before.
void view_of_store(cv::Mat& store, int rows, int cols, int type, cv::Mat& view) {
  const int64_t elements = int64_t{rows} * cols;
  if (store.empty() || store.type() != type || store.cols < elements) {
    view.release();
    store.create(1, static_cast<int>(std::max<int64_t>(elements, 1)), type);
  }
  view = store.colRange(0, static_cast<int>(elements)).reshape(1, rows);
}

}  // namespace

void PlaneContent::set_slice(const Slice& s) {
  slice = s;
  const int width = static_cast<int>((s.fi_max - s.fi_min + 1) * tile_size_.width);
  const int height = static_cast<int>((s.ti_max - s.ti_min + 1) * tile_size_.height);
  logger_->debug("set_slice: Setting slice to {}x{}", width, height);
  view_of_store(power_store_, height, width, CV_32FC1, power);
  view_of_store(dilated_store_, height, width, CV_32FC1, dilated_power);
  view_of_store(mask_store_, height, width, CV_8UC1, mask);
  power.setTo(0);
  mask.setTo(0);
  dilated_with_ = cv::Size();
  placed_tiles.clear();
  lost_tiles.clear();
}

PlaneContent::TileCounts PlaneContent::tiles_in_sight(const tolvane_plugins::PortalBounds& bounds,
                                                      double grid_sec, double grid_hz,
                                                      double min_seconds, double min_hz) const {
  const auto overlaps = [](double start, double end, double lo, double hi, double least) {
    return std::min(end, hi) - std::max(start, lo) > least;
  };
  const auto in_sight = [&](const std::pair<int64_t, int64_t>& tile) {
    const Slice one{tile.first, tile.first, tile.second, tile.second, slice.tz, slice.fz};
    return overlaps(one.time_start(grid_sec), one.time_end(grid_sec), bounds.time_min,
                    bounds.time_max, min_seconds) &&
           overlaps(one.freq_start(grid_hz), one.freq_end(grid_hz), bounds.freq_min,
                    bounds.freq_max, min_hz);
  };
  TileCounts counts;
  counts.placed =
      static_cast<int>(std::count_if(placed_tiles.begin(), placed_tiles.end(), in_sight));
  counts.lost = static_cast<int>(std::count_if(lost_tiles.begin(), lost_tiles.end(), in_sight));
  return counts;
}

const cv::Mat& PlaneContent::dilated(const cv::Mat& kernel) {
  if (kernel.rows == 1 && kernel.cols == 1) return power;  // a maximum over one pixel
  if (dilated_with_ != kernel.size() || dilated_power.size() != power.size()) {
    cv::dilate(power, dilated_power, kernel);
    dilated_with_ = kernel.size();
  }
  return dilated_power;
}

namespace {

// Why `png` cannot be an 8-bit grey tile image, from its header alone; empty when it can be, or
// when it is absent (it then counts as not decoded).
std::string tile_image_problem(const flatbuffers::Vector<uint8_t>* png, const TileSize& tile,
                               const char* what) {
  if (png == nullptr || png->size() == 0) return {};
  return png_tile_problem(png->data(), png->size(), static_cast<uint32_t>(tile.width),
                          static_cast<uint32_t>(tile.height), 1, what);
}

// Decodes `png` as 8-bit gray into `out` (empty when it does not decode) and checks its size.
// The decoder's OpenCV fallback would decode whatever format it knows at whatever size its header
// declares (up to 2^30 pixels), so the header is read first.
void decode_tile(const flatbuffers::Vector<uint8_t>* png, const TileSize& tile, const char* what,
                 cv::Mat& out) {
  if (const std::string why = tile_image_problem(png, tile, what); !why.empty()) {
    out.release();
    throw std::runtime_error(fmt::format("PlaneContent::set_tds_data: {}", why));
  }
  // Into the memory `out` holds from the previous tile. A hostile PNG that passed the header
  // check decodes to nothing and counts as not decoded, as an absent one.
  if (png == nullptr) {
    out.release();
  } else {
    decode_grey_png(png->data(), png->size(), out);
  }
  if (out.rows != tile.height) {
    throw std::runtime_error(
        fmt::format("PlaneContent::set_tds_data: Decoded {} has wrong height: {} != {}", what,
                    out.rows, tile.height));
  }
  if (out.cols != tile.width) {
    throw std::runtime_error(
        fmt::format("PlaneContent::set_tds_data: Decoded {} has wrong width: {} != {}", what,
                    out.cols, tile.width));
  }
}

}  // namespace

std::string PlaneContent::tds_images_problem(const fb::TdsChunk& chunk, const TileSize& tile_size) {
  std::string why = tile_image_problem(chunk.peakImage(), tile_size, "spectrum");
  if (why.empty()) why = tile_image_problem(chunk.maskImage(), tile_size, "mask");
  return why;
}

void PlaneContent::set_tds_data(const fb::TdsChunk& chunk) {
  logger_->trace("set_tds_data");
  decode_tds_tile(chunk, tile_size_, decoded_);
  place_tile(decoded_);
}

void PlaneContent::decode_tds_tile(const fb::TdsChunk& chunk, const TileSize& tile_size,
                                   DecodedTile& out) {
  out.ti = chunk.ti();
  out.fi = chunk.fi();
  decode_tile(chunk.peakImage(), tile_size, "spectrum", out.peak);
  // v stands for v / scale - offset / scale dB: 1 / scale in double, -offset / scale in float.
  out.alpha = 1.0 / static_cast<double>(chunk.scale());
  out.beta = -chunk.offset() / chunk.scale();
  decode_tile(chunk.maskImage(), tile_size, "mask", out.mask);
}

void PlaneContent::place_tile(const DecodedTile& tile) {
  const int64_t col = tile.fi - slice.fi_min;
  const int64_t row = tile.ti - slice.ti_min;
  const int64_t x = col * tile_size_.width;
  const int64_t y = row * tile_size_.height;
  if (col < 0 || row < 0 || x + tile_size_.width > power.cols ||
      y + tile_size_.height > power.rows) {
    throw std::runtime_error(
        fmt::format("PlaneContent::set_tds_data: tile ti({}) fi({}) lies outside the slice {}",
                    tile.ti, tile.fi, slice.describe()));
  }
  const cv::Rect rect(static_cast<int>(x), static_cast<int>(y), tile_size_.width,
                      tile_size_.height);
  dilated_with_ = cv::Size();
  cv::Mat power_tile = power(rect);
  tile.peak.convertTo(power_tile, CV_32F, tile.alpha, tile.beta);
  tile.mask.copyTo(mask(rect));
}

}  // namespace tolvane
