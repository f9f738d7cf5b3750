#include "tolvane/server/level_0/iq_tile.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "tolvane/server/level_0/tile_0.hpp"

namespace tolvane {

namespace {
// Complex samples are never interpolated: a placement must be a whole-pixel translation within
// this many pixels.
constexpr double kPlacementTolerance = 0.01;
}  // namespace

IQTile::IQTile(const PrecTime& gridT, const double& gridF, const int64_t& height,
               const int64_t& width, const int64_t& npol, std::shared_ptr<spdlog::logger> logger)
    : ti_(std::numeric_limits<int64_t>::min()),
      fi_(std::numeric_limits<int64_t>::min()),
      fes_(std::numeric_limits<int64_t>::min()),
      ci_(std::numeric_limits<int64_t>::min()),
      time_min_(DBL_MIN),
      freq_min_(DBL_MIN),
      time_max_(DBL_MIN),
      freq_max_(DBL_MIN),
      logger_(std::move(logger)),
      gridT_(gridT),
      gridF_(gridF),
      height_(height),
      width_(width) {
  if (gridT_ <= 0.0) throw std::runtime_error(fmt::format("gridT <= 0! {}", gridT_.to_string()));
  if (gridF_ <= 0.0) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF_));
  data_.resize(static_cast<size_t>(npol));
  for (auto& d : data_) d.create(static_cast<int>(height_), static_cast<int>(width_), CV_32FC2);
  mask_.create(static_cast<int>(height_), static_cast<int>(width_), CV_8U);
  warp_.create(2, 3, CV_64F);
}

void IQTile::setRegion(const int64_t& ti, const int64_t& fi, const int64_t& fes, const int64_t& ci,
                       const PrecTime& origin, const double& channel_low) {
  ti_ = ti;
  fi_ = fi;
  fes_ = fes;
  ci_ = ci;
  origin_ = origin;
  channel_low_ = channel_low;
  time_min_ = gridT_ * ti + origin;
  time_max_ = gridT_ * (ti + 1) + origin;
  freq_min_ = static_cast<double>(fi) * gridF_ + channel_low;
  freq_max_ = static_cast<double>(fi + 1) * gridF_ + channel_low;
  for (auto& d : data_) d.setTo(cv::Scalar::all(0));
  logger_->trace("setRegion: t:{} f:{} fes: {} c:{} --> t:{}-{} f:{}-{}", ti_, fi_, fes_, ci_,
                 time_min_.to_string(), time_max_.to_string(), freq_min_, freq_max_);
  mask_.setTo(0);
  warp_.setTo(0);
}

int IQTile::addSpectrum(const std::vector<cv::Mat>& iq_views, const cv::Mat& mask_view,
                        const PrecTime& start, double f0, double duration, double bandwidth,
                        bool* added) {
  if (added) *added = false;
  const int L = mask_view.cols;
  const int R = mask_view.rows;
  const double s = ((start - origin_) / gridT_).to_double();
  const double e = ((start + duration - origin_) / gridT_).to_double();
  if (ti_ < static_cast<int64_t>(std::floor(s))) {
    logger_->error("spectrum too late");
    return kTooLate;
  }
  if (freq_min_ > f0 + bandwidth) {
    logger_->warn("spectrum too far left");
    return kTooFarLeft;
  }
  if (f0 > freq_max_) {
    logger_->warn("spectrum too far right");
    return kTooFarRight;
  }
  if (static_cast<int64_t>(std::floor(e)) < ti_) {
    logger_->error("spectrum too early");
    return kTooEarly;
  }
  // --- A tenth of a pixel of overlap or less adds nothing ---
  const double v = gridF_ / static_cast<double>(width_) * 0.1;
  const double q = gridT_.to_double() / static_cast<double>(height_) * 0.1;
  if (f0 + bandwidth - freq_min_ < v) {
    logger_->trace("spectrum barely overlaps tile left, no need to add");
    return kPlaced;
  }
  if (freq_max_ - f0 < v) {
    logger_->trace("spectrum barely overlaps tile right, no need to add");
    return kPlaced;
  }
  if ((start + duration - time_min_).to_double() < q) {
    logger_->trace("spectrum barely overlaps tile above, no need to add");
    return kPlaced;
  }
  if ((time_max_ - start).to_double() < q) {
    logger_->trace("spectrum barely overlaps tile below, no need to add");
    return kPlaced;
  }
  const int time_result = ti_ < static_cast<int64_t>(std::floor(e)) ? kNextTimeRow : kPlaced;
  if (logger_->should_log(spdlog::level::trace)) {
    logger_->trace("addSpectrum with bounds freq({},{}) time({},{})", f0, f0 + bandwidth,
                   start.to_string(), (start + duration).to_string());
    logger_->trace("tile bounds freq({}, {}), time({},{})", freq_min_, freq_max_,
                   time_min_.to_string(), time_max_.to_string());
  }

  // --- Batch columns at the tile's two frequency edges ---
  const double g = bandwidth / L;
  const auto columns = batch_columns_in_tile(freq_min_, gridF_, f0, g, L, *logger_);
  if (!columns) return time_result;
  const auto [c0, c1] = *columns;

  // --- Whole-pixel translation ---
  const double px_per_hz = static_cast<double>(width_) / gridF_;
  const double rows_per_sec = static_cast<double>(height_) / gridT_.to_double();
  const double ax = px_per_hz * g;
  const double ay = rows_per_sec * (duration / R);
  const double bx = (c0 * g + f0 - freq_min_) * px_per_hz;
  const double by = rows_per_sec * (start - time_min_).to_double();
  auto* w = warp_.ptr<double>();
  w[0] = ax;
  w[1] = 0.0;
  w[2] = bx;
  w[3] = 0.0;
  w[4] = ay;
  w[5] = by;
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
  const int x_end = std::min(static_cast<int>(width_), dx + (c1 - c0));
  const int y_first = std::max(0, dy);
  const int y_end = std::min(static_cast<int>(height_), dy + R);
  if (x_first >= x_end || y_first >= y_end) return time_result;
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
