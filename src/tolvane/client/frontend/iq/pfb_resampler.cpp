#include "tolvane/client/frontend/iq/pfb_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <opencv2/core/utility.hpp>

#include "tolvane/common/loggers.hpp"
#include "tolvane/common/window_function.hpp"

namespace tolvane {

namespace {

// The part of the input a branch reads for input index n: `len` samples from `first`, against
// the branch's taps from `tap0`. Empty when the window lies wholly outside the input.
struct BranchWindow {
  int64_t first = 0;
  int64_t len = 0;
  int64_t tap0 = 0;
};

bool clip_window(uint64_t n, uint64_t taps_before, uint64_t taps_after, int64_t g,
                 BranchWindow& window) {
  // n comes from an unsigned division of a possibly negative position, so a position before the
  // input gives a huge n; its window then lies past the input and the output stays 0.
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2)) return false;
  const int64_t lo = static_cast<int64_t>(n) - static_cast<int64_t>(taps_before);
  const int64_t hi = static_cast<int64_t>(n) + static_cast<int64_t>(taps_after);
  if (hi < 0 || lo > g) return false;
  window.first = std::max<int64_t>(lo, 0);
  window.len = std::min(g, hi) - window.first;
  window.tap0 = std::max<int64_t>(-lo, 0);
  return window.len > 0;
}

// Sum of in[first + k] * taps[tap0 + k]: complex samples times real taps (tap in channel 0).
void branch_sum(const cv::Vec2f* in, const cv::Vec2f* taps, const BranchWindow& window, double& re,
                double& im) {
  const cv::Vec2f* x = in + window.first;
  const cv::Vec2f* t = taps + window.tap0;
  double sum_re = 0.0;
  double sum_im = 0.0;
  for (int64_t k = 0; k < window.len; ++k) {
    const double tap = t[k][0];
    sum_re += x[k][0] * tap;
    sum_im += x[k][1] * tap;
  }
  re = sum_re;
  im = sum_im;
}

}  // namespace

PfbResampler::PfbResampler(const double& in_rate, const double& out_rate, const uint64_t& num_taps,
                           const uint64_t& num_phases, const double& cutoff, const int& window,
                           const double& attenuation_db, const double& transition_width)
    : logger_(get_logger("PfbResampler")),
      in_rate_(in_rate),
      out_rate_(out_rate),
      num_phases_(num_phases) {
  if (num_phases_ == 0) throw std::invalid_argument("PfbResampler: num_phases is 0");
  uint64_t n = num_taps;
  if (n == 0) {
    n = static_cast<uint64_t>(
        std::ceil(static_cast<double>(num_phases_) * attenuation_db / (transition_width * 22.0)));
  }
  n = (n + num_phases_ - 1) / num_phases_ * num_phases_;
  if (n == 0) n = num_phases_;
  if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument(fmt::format("PfbResampler: {} taps are too many", n));
  }
  logger_->debug("num_taps: {}", n);

  const double w = cutoff * 2.0 * CV_PI / static_cast<double>(num_phases_);
  prototype_ = design_filter(window, n, w);

  // Row k of the reshaped prototype holds h[k P] .. h[k P + P - 1]; transposed, row p holds
  // h[p], h[p + P], ...; flipped so that column 0 meets the oldest input sample of a window.
  const int rows = static_cast<int>(n / num_phases_);
  const cv::Mat by_rows = prototype_.reshape(2, rows);
  cv::Mat transposed;
  cv::transpose(by_rows, transposed);
  cv::flip(transposed, bank_, 1);

  taps_before_ = (n / 2 - 1) / num_phases_;
  taps_after_ = n / 2 / num_phases_ + 1;
  logger_->debug("PfbResampler created");
}

PfbResampler::~PfbResampler() = default;

cv::Mat PfbResampler::design_filter(int window, uint64_t num_taps, double w) {
  const int n = static_cast<int>(num_taps);
  const cv::Mat win = make_window_matrix(n, 1, window, true);
  cv::Mat h = cv::Mat::zeros(1, n, CV_32FC2);
  const int64_t half = static_cast<int64_t>(num_taps / 2);
  auto* taps = h.ptr<cv::Vec2f>(0);
  for (int i = 0; i < n; ++i) {
    const int64_t a = i - half;
    if (a == 0) continue;
    // The sine in single precision, the division in double: the stored design.
    const float angle = static_cast<float>(static_cast<double>(a) * w);
    const double value = static_cast<double>(std::sin(angle)) / (static_cast<double>(a) * CV_PI);
    taps[i] = cv::Vec2f(static_cast<float>(value), static_cast<float>(value));
  }
  const auto centre = static_cast<float>(w / CV_PI);
  taps[half] = cv::Vec2f(centre, centre);
  cv::multiply(h, win, h);
  const double sum = cv::sum(h)[0];
  h /= sum;
  return h;
}

int PfbResampler::resample(cv::Mat& out, const cv::Mat& in, const double& in_start,
                           double out_start, double out_end) const {
  const int64_t g = in.empty() ? 0 : in.cols;
  if (std::isnan(out_start)) out_start = in_start;
  if (std::isnan(out_end)) out_end = in_start + static_cast<double>(g) / in_rate_;
  if (!(out_start < out_end)) return 1;
  const double span = (out_end - out_start) * out_rate_;
  if (!(span >= 1.0)) return 1;
  if (span > static_cast<double>(std::numeric_limits<int>::max())) {
    throw std::length_error(
        fmt::format("PfbResampler: {} output samples exceed one image row", span));
  }
  const auto count = static_cast<uint64_t>(span);

  // An `out` of the right size is written in place (a caller's kept row touches no fresh memory),
  // unless it shares memory with the input.
  cv::Mat result;
  const bool reuse = out.rows == 1 && static_cast<uint64_t>(out.cols) == count &&
                     out.type() == CV_32FC2 && out.isContinuous() &&
                     (in.empty() || out.datastart != in.datastart);
  if (reuse) {
    result = out;
    result.setTo(cv::Scalar::all(0));
  } else {
    result = cv::Mat::zeros(1, static_cast<int>(count), CV_32FC2);
  }
  auto* y = result.ptr<cv::Vec2f>(0);
  const cv::Vec2f* x = g > 0 ? in.ptr<cv::Vec2f>(0) : nullptr;
  const uint64_t p = num_phases_;
  const double phases = static_cast<double>(p);
  const double offset = (out_start - in_start) * in_rate_ * phases;

  // Every output sample is computed on its own: ranges of them go to OpenCV's threads, and the
  // result does not depend on how many there are.
  const auto one = [&](uint64_t i) {
    const double b = static_cast<double>(i) * in_rate_ * phases / out_rate_ + offset;
    const auto d = static_cast<int64_t>(std::floor(b));
    const auto du = static_cast<uint64_t>(d);
    const uint64_t n = du / p;
    const uint64_t phase = du % p;

    BranchWindow first;
    if (!clip_window(n, taps_before_, taps_after_, g, first)) return;
    const auto frac = static_cast<float>(b - static_cast<double>(d));

    double re1 = 0.0;
    double im1 = 0.0;
    branch_sum(x, bank_.ptr<cv::Vec2f>(static_cast<int>(phase)), first, re1, im1);

    const uint64_t phase2 = (phase + 1) % p;
    double re2 = 0.0;
    double im2 = 0.0;
    if (phase2 != 0) {
      branch_sum(x, bank_.ptr<cv::Vec2f>(static_cast<int>(phase2)), first, re2, im2);
    } else {
      // The next branch belongs to the next input sample.
      BranchWindow second;
      if (!clip_window((du + 1) / p, taps_before_, taps_after_, g, second)) return;
      branch_sum(x, bank_.ptr<cv::Vec2f>(0), second, re2, im2);
    }
    const double f = frac;
    y[i] = cv::Vec2f(static_cast<float>((1.0 - f) * re1 + f * re2),
                     static_cast<float>((1.0 - f) * im1 + f * im2));
  };
  constexpr uint64_t kStripe = 16384;  // output samples a thread takes at a time, at least
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(count)),
      [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) one(static_cast<uint64_t>(i));
      },
      static_cast<double>((count + kStripe - 1) / kStripe));
  out = result;
  return 0;
}

}  // namespace tolvane
