#include "tolvane/server/level_0/iq_tile.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace tolvane {

namespace {
// Complex samples are never interpolated: a placement must be a whole-pixel translation within
// this many pixels.
constexpr double kPlacementTolerance = 0.01;
}  // namespace

IQTile::IQTile(const PrecTime& gridT, double gridF, int64_t height, int64_t width, int64_t npol,
               std::shared_ptr<spdlog::logger> logger)
    : ti_(std::numeric_limits<int64_t>::min()),
      fi_(std::numeric_limits<int64_t>::min()),
      fes_(std::numeric_limits<int64_t>::min()),
      ci_(std::numeric_limits<int64_t>::min()),
      logger_(std::move(logger)),
      grid_{gridT, gridF, height, width},
      rows_(height) {
  grid_.check();
  const size_t pixels = static_cast<size_t>(height * width);
  const size_t plane = pixels * sizeof(std::complex<float>);
  memory_ = PageMemory(static_cast<size_t>(npol) * plane + pixels);
  data_.resize(static_cast<size_t>(npol));
  for (size_t p = 0; p < data_.size(); ++p) {
    data_[p] = cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_32FC2,
                       memory_.data() + p * plane);
  }
  mask_ = cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8U,
                  memory_.data() + data_.size() * plane);
  warp_.create(2, 3, CV_64F);
}

void IQTile::setRegion(int64_t ti, int64_t fi, int64_t fes, int64_t ci, const PrecTime& origin,
                       double channel_low) {
  ti_ = ti;
  fi_ = fi;
  fes_ = fes;
  ci_ = ci;
  origin_ = origin;
  channel_low_ = channel_low;
  // IQ tiles count from the pass's time origin and from their channel's lower edge.
  window_ = tile_window(grid_, ti, fi, origin, channel_low);
  rows_.reset();
  logger_->trace("setRegion: t:{} f:{} fes: {} c:{} --> t:{}-{} f:{}-{}", ti_, fi_, fes_, ci_,
                 window_.time_min.to_string(), window_.time_max.to_string(), window_.freq_min,
                 window_.freq_max);
  warp_.setTo(0);
}

void IQTile::expectRows(int64_t first, int64_t end) {
  const size_t row = static_cast<size_t>(grid_.width) * sizeof(std::complex<float>);
  const size_t plane = static_cast<size_t>(grid_.height) * row;
  for (size_t p = 0; p < data_.size(); ++p) {
    memory_.expectUse(p * plane, (p + 1) * plane, p * plane + static_cast<size_t>(first) * row,
                      p * plane + static_cast<size_t>(end) * row);
  }
}

int IQTile::addSpectrum(const std::vector<cv::Mat>& iq_views, const cv::Mat& mask_view,
                        const PrecTime& start, double f0, double duration, double bandwidth,
                        bool* added) {
  if (added) *added = false;
  const int L = mask_view.cols;
  const int R = mask_view.rows;
  const BatchSpan batch{start, duration, f0, bandwidth};
  const int time_result = locate_in_tile(ti_, window_, origin_, grid_.gridT, batch, *logger_);
  if (!meets_tile(time_result)) return time_result;
  // --- A tenth of a pixel of overlap or less adds nothing ---
  const double v = grid_.gridF / static_cast<double>(grid_.width) * 0.1;
  const double q = grid_.gridT.to_double() / static_cast<double>(grid_.height) * 0.1;
  if (f0 + bandwidth - window_.freq_min < v) {
    logger_->trace("spectrum barely overlaps tile left, no need to add");
    return kPlaced;
  }
  if (window_.freq_max - f0 < v) {
    logger_->trace("spectrum barely overlaps tile right, no need to add");
    return kPlaced;
  }
  if ((start + duration - window_.time_min).to_double() < q) {
    logger_->trace("spectrum barely overlaps tile above, no need to add");
    return kPlaced;
  }
  if ((window_.time_max - start).to_double() < q) {
    // The batch starts on the next row's boundary, only computed a hair before it (the boundaries
    // are multiples of a rounded period): it belongs to the next row, which the driver is told so
    // that it moves on and adds the batch there.
    logger_->trace("spectrum barely overlaps tile below, no need to add");
    return time_result;
  }

  const auto in_tile = batch_in_tile(grid_, window_, batch, L, R, *logger_);
  if (!in_tile) return time_result;
  const auto& [c0, c1, map] = *in_tile;
  map.store(warp_);

  // --- Whole-pixel translation ---
  const auto [ax, bx, ay, by] = map;
  if (std::abs(ax - 1.0) > kPlacementTolerance) {
    throw std::runtime_error(fmt::format("Frequency scale is not near 1: {}", ax));
  }
  if (std::abs(ay - 1.0) > kPlacementTolerance) {
    throw std::runtime_error(fmt::format("Time scale is not near 1: {}", ay));
  }
  if (std::abs(bx - std::round(bx)) > kPlacementTolerance) {
    throw std::runtime_error(fmt::format("Freq shift is not near integer: {}", bx));
  }
  if (std::abs(by - std::round(by)) > kPlacementTolerance) {
    throw std::runtime_error(fmt::format("Time shift is not near integer: {}", by));
  }
  const int dx = static_cast<int>(std::lround(bx));
  const int dy = static_cast<int>(std::lround(by));
  // Source rectangle (columns c0.., rows 0..) and its image in the tile, clipped to both.
  const int x_first = std::max(0, dx);
  const int x_end = std::min(static_cast<int>(grid_.width), dx + (c1 - c0));
  const int y_first = std::max(0, dy);
  const int y_end = std::min(static_cast<int>(grid_.height), dy + R);
  if (x_first >= x_end || y_first >= y_end) return time_result;
  // Rows this use reaches for the first time are cleared whole before anything is added.
  for (int y = y_first; y < y_end; ++y) {
    if (!rows_.claim(y)) continue;
    mask_.row(y).setTo(0);
    for (auto& d : data_) d.row(y).setTo(cv::Scalar::all(0));
  }
  const cv::Rect dst(x_first, y_first, x_end - x_first, y_end - y_first);
  const cv::Rect src(c0 + x_first - dx, y_first - dy, dst.width, dst.height);
  cv::Mat mask_dst = mask_(dst);
  cv::add(mask_dst, mask_view(src), mask_dst);  // saturating
  for (size_t p = 0; p < data_.size() && p < iq_views.size(); ++p) {
    cv::Mat d = data_[p](dst);
    d += iq_views[p](src);
  }
  if (added) *added = true;
  return time_result;
}

}  // namespace tolvane
