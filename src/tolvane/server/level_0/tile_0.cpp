#include "tolvane/server/level_0/tile_0.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace tolvane {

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
    if (rows_.claim(ys.dst[r])) {
      std::memset(out_p, 0, static_cast<size_t>(power_.cols) * sizeof(float));
      std::memset(out_m, 0, static_cast<size_t>(mask_.cols));
    }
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
