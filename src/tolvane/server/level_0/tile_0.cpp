#include "tolvane/server/level_0/tile_0.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tolvane {

namespace {

// A coverage byte with `m` more, saturating at 255.
uint8_t add_coverage(uint8_t coverage, float m) {
  const int sum = coverage + static_cast<int>(m + 0.5f);
  return static_cast<uint8_t>(sum > 255 ? 255 : sum);
}

// Zeros columns [from, to) of one row of the power and coverage.
void clear_columns(float* power, uint8_t* mask, int from, int to) {
  std::memset(power + from, 0, static_cast<size_t>(to - from) * sizeof(float));
  std::memset(mask + from, 0, static_cast<size_t>(to - from));
}

}  // namespace

Tile0::Tile0(int64_t tz, int64_t fz, const PrecTime& gridT, double gridF, int64_t height,
             int64_t width, std::shared_ptr<spdlog::logger> logger)
    : ti_(std::numeric_limits<int64_t>::min()),
      fi_(std::numeric_limits<int64_t>::min()),
      tz_(tz),
      fz_(fz),
      grid_{gridT, gridF, height, width},
      logger_(std::move(logger)),
      rows_(height) {
  grid_.check();
  if (tz_ != 0 || fz_ != 0) throw std::runtime_error("impossible condition: tzfz != 0");
  const size_t pixels = static_cast<size_t>(height * width);
  memory_ = PageMemory(pixels * (sizeof(float) + 1));
  power_ = cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_32F, memory_.data());
  mask_ = cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8U,
                  memory_.data() + pixels * sizeof(float));
  warp_.create(2, 3, CV_64F);
}

void Tile0::setIndex(int64_t ti, int64_t fi) {
  ti_ = ti;
  fi_ = fi;
  // Power tiles count from the Unix epoch and from 0 Hz.
  window_ = tile_window(grid_, ti, fi, PrecTime(), 0.0);
  rows_.reset();
  warp_.setTo(0);
}

void Tile0::expectRows(int64_t first, int64_t end) {
  const size_t row = static_cast<size_t>(grid_.width) * sizeof(float);
  memory_.expectUse(0, static_cast<size_t>(grid_.height) * row, static_cast<size_t>(first) * row,
                    static_cast<size_t>(end) * row);
}

int Tile0::addSpectrum(const cv::Mat& power_rows, const cv::Mat& mask_rows, const PrecTime& start,
                       double f0, double duration, double bandwidth, bool* added) {
  if (added) *added = false;
  const int L = power_rows.cols;
  const int R = power_rows.rows;
  const BatchSpan batch{start, duration, f0, bandwidth};
  const int time_result = locate_in_tile(ti_, window_, PrecTime(), grid_.gridT, batch, *logger_);
  if (!meets_tile(time_result)) return time_result;

  const auto in_tile = batch_in_tile(grid_, window_, batch, L, R, *logger_);
  if (!in_tile) return time_result;
  const auto& [c0, c1, map] = *in_tile;
  map.store(warp_);

  // --- Bilinear resampling over the pixels the batch touches ---

  AxisTaps& xs = column_taps_;
  AxisTaps& ys = row_taps_;
  xs.build(map.ax, map.bx, c1 - c0, static_cast<int>(grid_.width));
  ys.build(map.ay, map.by, R, static_cast<int>(grid_.height));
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
    // The power and coverage that destination column k of this row takes from the batch.
    const auto resampled = [&](size_t k) {
      const int a = xs.i0[k];
      const int b = xs.i1[k];
      const float wa = xs.w0[k];
      const float wb = xs.w1[k];
      return std::pair<float, float>{
          wy0 * (wa * p0[a] + wb * p0[b]) + wy1 * (wa * p1[a] + wb * p1[b]),
          wy0 * (wa * m0[a] + wb * m0[b]) + wy1 * (wa * m1[a] + wb * m1[b])};
    };
    if (rows_.claim(ys.dst[r])) {
      // A row reached for the first time starts from zeros: the batch's columns (ascending, each
      // once) are written as added to zero, and only the others are cleared, so that the row is
      // written once rather than cleared and then added to.
      int next = 0;
      for (size_t k = 0; k < nx; ++k) {
        const auto [v, m] = resampled(k);
        const int d = xs.dst[k];
        if (d > next) clear_columns(out_p, out_m, next, d);
        out_p[d] = 0.0f + v;  // as added to zero: a -0 becomes +0
        out_m[d] = add_coverage(0, m);
        next = d + 1;
      }
      if (next < power_.cols) clear_columns(out_p, out_m, next, power_.cols);
      continue;
    }
    for (size_t k = 0; k < nx; ++k) {
      const auto [v, m] = resampled(k);
      const int d = xs.dst[k];
      out_p[d] += v;
      out_m[d] = add_coverage(out_m[d], m);
    }
  }
  return time_result;
}

}  // namespace tolvane
