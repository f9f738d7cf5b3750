#include "tolvane/server/level_0/tile_0.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace tolvane {

// --- Batch columns reaching a tile ---

std::optional<std::pair<int, int>> batch_columns_in_tile(double tile_freq_min, double tile_span_hz,
                                                         double band_start_hz, double hz_per_column,
                                                         int columns, spdlog::logger& logger) {
  const double scol_0_d = (tile_freq_min - band_start_hz) / hz_per_column;
  const double scol_W_d = (tile_freq_min + tile_span_hz - band_start_hz) / hz_per_column;
  int c0 = 0;
  if (scol_0_d < 0) {
    logger.trace("scol_0_d < 0: {}", scol_0_d);
  } else if (scol_0_d > columns - 1) {
    // The band's top edge lies less than one column above the tile's lower edge: no column
    // reaches this tile, so there is nothing to add.
    logger.trace("scol_0_d > spectrum.cols-1: {}; nothing to add", scol_0_d);
    return std::nullopt;
  } else {
    c0 = static_cast<int>(std::floor(scol_0_d));
  }
  int c1 = columns;
  if (scol_W_d < 0) {
    throw std::runtime_error("scol_W_d < 0");
  } else if (scol_W_d > columns - 1) {
    logger.trace("scol_W_d > spectrum.cols-1: {}", scol_W_d);
  } else {
    c1 = static_cast<int>(std::ceil(scol_W_d));
  }
  logger.trace("scol(0) = {}. scol(tileW) = {}", c0, c1);
  return std::make_pair(c0, c1);
}

Tile0::Tile0(const int64_t& tz, const int64_t& fz, const PrecTime& gridT, const double& gridF,
             const int64_t& height, const int64_t& width, std::shared_ptr<spdlog::logger> logger)
    : ti_(std::numeric_limits<int64_t>::min()),
      fi_(std::numeric_limits<int64_t>::min()),
      tz_(tz),
      fz_(fz),
      gridT_(gridT),
      gridF_(gridF),
      height_(height),
      width_(width),
      time_min_(DBL_MIN),
      freq_min_(DBL_MIN),
      time_max_(DBL_MIN),
      freq_max_(DBL_MIN),
      logger_(std::move(logger)) {
  if (gridT_ <= 0.0) {
    throw std::runtime_error(
        fmt::format("gridT <= 0! {}", fmt::format("({}, {})", gridT_.seconds, gridT_.fraction)));
  }
  if (gridF_ <= 0.0) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF_));
  if (tz_ != 0 || fz_ != 0) throw std::runtime_error("impossible condition: tzfz != 0");
  power_.create(static_cast<int>(height_), static_cast<int>(width_), CV_32F);
  mask_.create(static_cast<int>(height_), static_cast<int>(width_), CV_8U);
  warp_.create(2, 3, CV_64F);
}

void Tile0::setIndex(const int64_t& ti, const int64_t& fi) {
  ti_ = ti;
  fi_ = fi;
  time_min_ = gridT_ * ti;
  time_max_ = gridT_ * (ti + 1);
  freq_min_ = static_cast<double>(fi) * gridF_;
  freq_max_ = static_cast<double>(fi + 1) * gridF_;
  power_.setTo(0);
  mask_.setTo(0);
  warp_.setTo(0);
}

int Tile0::addSpectrum(const cv::Mat& power_rows, const cv::Mat& mask_rows, const PrecTime& start,
                       double f0, double duration, double bandwidth, bool* added) {
  if (added) *added = false;
  const int L = power_rows.cols;
  const int R = power_rows.rows;
  const double s = (start / gridT_).to_double();
  const double e = ((start + duration) / gridT_).to_double();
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

  // --- Axis-aligned warp, from absolute tile coordinates ---
  const double px_per_hz = static_cast<double>(width_) / gridF_;
  const double rows_per_sec = static_cast<double>(height_) / gridT_.to_double();
  const double ax = px_per_hz * g;
  const double bx = (c0 * g + f0 - freq_min_) * px_per_hz;
  const double ay = rows_per_sec * (duration / R);
  const double by = rows_per_sec * (start - time_min_).to_double();
  auto* w = warp_.ptr<double>();
  w[0] = ax;
  w[1] = 0.0;
  w[2] = bx;
  w[3] = 0.0;
  w[4] = ay;
  w[5] = by;

  AxisTaps& xs = column_taps_;
  AxisTaps& ys = row_taps_;
  xs.build(ax, bx, c1 - c0, static_cast<int>(width_));
  ys.build(ay, by, R, static_cast<int>(height_));
  if (xs.dst.empty() || ys.dst.empty()) return time_result;
  if (added) *added = true;

  const size_t nx = xs.dst.size();
  for (size_t r = 0; r < ys.dst.size(); ++r) {
    const float wy0 = ys.w0[r];
    const float wy1 = ys.w1[r];
    const float* p0 = power_rows.ptr<float>(ys.i0[r]) + c0;
    const float* p1 = power_rows.ptr<float>(ys.i1[r]) + c0;
    const uint8_t* m0 = mask_rows.ptr<uint8_t>(ys.i0[r]) + c0;
    const uint8_t* m1 = mask_rows.ptr<uint8_t>(ys.i1[r]) + c0;
    float* out_p = power_.ptr<float>(ys.dst[r]);
    uint8_t* out_m = mask_.ptr<uint8_t>(ys.dst[r]);
    for (size_t k = 0; k < nx; ++k) {
      const int a = xs.i0[k];
      const int b = xs.i1[k];
      const float wa = xs.w0[k];
      const float wb = xs.w1[k];
      const float v = wy0 * (wa * p0[a] + wb * p0[b]) + wy1 * (wa * p1[a] + wb * p1[b]);
      const float m = wy0 * (wa * m0[a] + wb * m0[b]) + wy1 * (wa * m1[a] + wb * m1[b]);
      const int d = xs.dst[k];
      out_p[d] += v;
      const int sum = out_m[d] + static_cast<int>(m + 0.5f);
      out_m[d] = static_cast<uint8_t>(sum > 255 ? 255 : sum);
    }
  }
  return time_result;
}

}  // namespace tolvane
