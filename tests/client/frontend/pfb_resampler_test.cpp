// The polyphase resampler: its design (tap count, prototype, bank) and its output against a
// direct double-precision polyphase interpolation written here from the filter's definition.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "tolvane/client/frontend/iq/pfb_resampler.hpp"
#include "tolvane/common/window_function.hpp"

namespace tolvane {
namespace {

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kPhases = 32;

// The design both users of the resampler ask for.
PfbResampler usual(double in_rate, double out_rate) {
  return PfbResampler(in_rate, out_rate, 0, kPhases, 0.5, hamming, 90.0, 0.05);
}

cv::Mat to_row(const std::vector<std::complex<double>>& samples) {
  cv::Mat row(1, static_cast<int>(samples.size()), CV_32FC2);
  for (size_t i = 0; i < samples.size(); ++i) {
    row.at<cv::Vec2f>(0, static_cast<int>(i)) =
        cv::Vec2f(static_cast<float>(samples[i].real()), static_cast<float>(samples[i].imag()));
  }
  return row;
}

// A tone well inside the band plus noise, so that every tap matters.
std::vector<std::complex<double>> test_signal(size_t count, double cycles_per_sample) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<std::complex<double>> samples(count);
  for (size_t i = 0; i < count; ++i) {
    const double phase = 2.0 * M_PI * cycles_per_sample * static_cast<double>(i);
    samples[i] = std::polar(1.0, phase) + std::complex<double>(noise(random), noise(random));
  }
  return samples;
}

// The prototype in double precision: a Hamming-windowed sinc of n taps centred on tap n / 2,
// cutoff at the input's Nyquist frequency, normalised to sum 1.
std::vector<double> reference_prototype(size_t n) {
  const double w = M_PI / static_cast<double>(kPhases);
  std::vector<double> h(n);
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double a = static_cast<double>(i) - static_cast<double>(n / 2);
    const double sinc = a == 0.0 ? w / M_PI : std::sin(a * w) / (a * M_PI);
    const double window =
        0.53836 - 0.46164 * std::cos(2.0 * M_PI * static_cast<double>(i) / (n - 1.0));
    h[i] = sinc * window;
    sum += h[i];
  }
  for (double& tap : h) tap /= sum;
  return h;
}

// Direct polyphase interpolation: the input zero-stuffed by P and filtered by h, read at the
// bank position E (in 1/P input samples), the prototype centred on input sample E / P. Two
// neighbouring positions are interpolated linearly. As in the resampler, a position before the
// input and one whose second branch starts a window wholly past the input give 0.
std::vector<std::complex<double>> reference_resample(const std::vector<std::complex<double>>& in,
                                                     double in_rate, double out_rate,
                                                     double in_start, double out_start,
                                                     uint64_t count, uint64_t taps_before,
                                                     uint64_t taps_after) {
  const std::vector<double> h = reference_prototype(2624);
  const auto n_taps = static_cast<int64_t>(h.size());
  const auto p = static_cast<int64_t>(kPhases);
  const auto g = static_cast<int64_t>(in.size());
  const int64_t delay = (static_cast<int64_t>(taps_after) - 1) * p;
  auto filtered = [&](int64_t e) {
    std::complex<double> sum = 0.0;
    for (int64_t j = 0; j < g; ++j) {
      const int64_t k = e - j * p + delay;
      if (k >= 0 && k < n_taps) sum += in[j] * h[k];
    }
    return sum;
  };
  auto window_empty = [&](int64_t n) {
    const int64_t lo = n - static_cast<int64_t>(taps_before);
    const int64_t hi = n + static_cast<int64_t>(taps_after);
    return hi <= 0 || lo >= g;
  };
  // Output positions on the bank's grid, rounded as the resampler rounds them: at an output
  // that falls on the first input sample the two sides of 0 differ (0 or the sample).
  const double offset = (out_start - in_start) * in_rate * static_cast<double>(p);
  std::vector<std::complex<double>> out(count);
  for (uint64_t i = 0; i < count; ++i) {
    const double b = static_cast<double>(i) * in_rate * static_cast<double>(p) / out_rate + offset;
    const auto d = static_cast<int64_t>(std::floor(b));
    if (d < 0 || window_empty(d / p)) continue;
    if ((d + 1) % p == 0 && window_empty((d + 1) / p)) continue;
    const double frac = b - static_cast<double>(d);
    out[i] = (1.0 - frac) * filtered(d) + frac * filtered(d + 1);
  }
  return out;
}

TEST(PfbResampler, DesignOfTheUsualParameters) {
  const PfbResampler resampler = usual(9980.0, 48000.0);
  EXPECT_EQ(resampler.num_taps(), 2624u);
  EXPECT_EQ(resampler.taps_before(), 40u);
  EXPECT_EQ(resampler.taps_after(), 42u);
  ASSERT_EQ(resampler.bank().size(), cv::Size(82, 32));
  ASSERT_EQ(resampler.bank().type(), CV_32FC2);

  // Row p holds h[p + (L - 1 - c) P] at column c; every branch sums to about 1 / P.
  const cv::Mat& h = resampler.prototype();
  for (int p : {0, 1, 17, 31}) {
    SCOPED_TRACE(p);
    for (int c : {0, 1, 40, 81}) {
      EXPECT_EQ(resampler.bank().at<cv::Vec2f>(p, c), h.at<cv::Vec2f>(0, p + (81 - c) * 32));
    }
    EXPECT_NEAR(cv::sum(resampler.bank().row(p))[0], 1.0 / 32.0, 2e-5);
  }
}

TEST(PfbResampler, ExplicitTapCountIsRaisedToAMultipleOfThePhases) {
  const PfbResampler resampler(1000.0, 1000.0, 100, kPhases, 0.5, hamming, 90.0, 0.05);
  EXPECT_EQ(resampler.num_taps(), 128u);
  EXPECT_EQ(resampler.bank().size(), cv::Size(4, 32));
  EXPECT_EQ(resampler.taps_before() + resampler.taps_after(), 4u);
}

TEST(PfbResampler, PrototypeSumsToOneAndPeaksAtItsCentre) {
  for (uint64_t taps : {uint64_t{128}, uint64_t{0}}) {
    const PfbResampler resampler(1000.0, 1000.0, taps, kPhases, 0.5, hamming, 90.0, 0.05);
    const cv::Mat& h = resampler.prototype();
    SCOPED_TRACE(h.cols);
    ASSERT_EQ(h.type(), CV_32FC2);
    EXPECT_NEAR(cv::sum(h)[0], 1.0, 1e-5);
    std::vector<cv::Mat> channels;
    cv::split(h, channels);
    EXPECT_EQ(cv::norm(channels[0], channels[1], cv::NORM_INF), 0.0);
    cv::Point peak;
    cv::minMaxLoc(channels[0], nullptr, nullptr, nullptr, &peak);
    EXPECT_EQ(peak.x, h.cols / 2);
  }
}

TEST(PfbResampler, ConstantInputComesOutAtAboutOneOverThePhases) {
  const PfbResampler resampler = usual(1000.0, 1500.0);
  const cv::Mat ones(1, 1000, CV_32FC2, cv::Scalar(1.0, 1.0));
  cv::Mat out;
  ASSERT_EQ(resampler.resample(out, ones, 0.0, kNotANumber, kNotANumber), 0);
  ASSERT_EQ(out.cols, 1500);
  // Away from both ends (the filter reaches 42 input samples, 63 output samples).
  for (int i = 100; i < 1400; ++i) {
    const cv::Vec2f y = out.at<cv::Vec2f>(0, i);
    ASSERT_NEAR(y[0], 1.0 / 32.0, 2e-5) << i;
    ASSERT_NEAR(y[1], 1.0 / 32.0, 2e-5) << i;
  }
  // Between input samples near the ends the clipped filter is not renormalised (at an input
  // sample itself only the centre tap counts: the prototype's zeros fall on the other samples).
  EXPECT_GT(std::fabs(out.at<cv::Vec2f>(0, 1)[0] - 1.0 / 32.0), 0.05 / 32.0);
  EXPECT_GT(std::fabs(out.at<cv::Vec2f>(0, 1499)[0] - 1.0 / 32.0), 0.05 / 32.0);
}

TEST(PfbResampler, NoOutputLeavesTheRowUntouched) {
  const PfbResampler resampler = usual(1000.0, 1500.0);
  const cv::Mat in(1, 100, CV_32FC2, cv::Scalar(1.0, 0.0));
  struct Case {
    const char* name;
    double out_start;
    double out_end;
  };
  for (const Case& c : {Case{"end before start", 1.0, 0.5}, Case{"empty range", 0.2, 0.2},
                        Case{"under one sample", 0.0, 0.5 / 1500.0}}) {
    SCOPED_TRACE(c.name);
    cv::Mat out(1, 3, CV_32FC2, cv::Scalar(7.0, 7.0));
    EXPECT_EQ(resampler.resample(out, in, 0.0, c.out_start, c.out_end), 1);
    EXPECT_EQ(out.cols, 3);
    EXPECT_EQ(out.at<cv::Vec2f>(0, 0), cv::Vec2f(7.0f, 7.0f));
  }
}

TEST(PfbResampler, NanTimesDefaultToTheInputsSpan) {
  const PfbResampler resampler = usual(9980.0, 48000.0);
  const cv::Mat in(1, 9980 / 4 + 3, CV_32FC2, cv::Scalar(1.0, 0.0));
  cv::Mat out;
  ASSERT_EQ(resampler.resample(out, in, 0.0, kNotANumber, kNotANumber), 0);
  EXPECT_EQ(out.cols, static_cast<int>(static_cast<double>(in.cols) / 9980.0 * 48000.0));
  // Only the start defaulted: the end is explicit; only the end defaulted: from in_start.
  ASSERT_EQ(resampler.resample(out, in, 5.0, kNotANumber, 5.1), 0);
  EXPECT_EQ(out.cols, static_cast<int>((5.1 - 5.0) * 48000.0));
  ASSERT_EQ(resampler.resample(out, in, 5.0, 5.2, kNotANumber), 0);
  EXPECT_EQ(out.cols, static_cast<int>((5.0 + in.cols / 9980.0 - 5.2) * 48000.0));
}

TEST(PfbResampler, OutputsBeforeTheInputAreZero) {
  const PfbResampler resampler = usual(1000.0, 1500.0);
  const cv::Mat in(1, 200, CV_32FC2, cv::Scalar(1.0, -1.0));
  cv::Mat out;
  // The output starts 50 ms (75 output samples) before the input.
  ASSERT_EQ(resampler.resample(out, in, 10.0, 9.95, 10.1), 0);
  ASSERT_EQ(out.cols, 225);
  // (Output 75 falls on the input's first sample, give or take rounding.)
  for (int i = 0; i < 75; ++i) ASSERT_EQ(out.at<cv::Vec2f>(0, i), cv::Vec2f(0.0f, 0.0f)) << i;
  EXPECT_NE(out.at<cv::Vec2f>(0, 76)[0], 0.0f);
  EXPECT_NEAR(out.at<cv::Vec2f>(0, 200)[0], 1.0 / 32.0, 2e-5);
}

TEST(PfbResampler, MatchesADirectPolyphaseInterpolation) {
  struct Case {
    const char* name;
    double in_rate;
    double out_rate;
    size_t inputs;
    double in_start;
    double out_start;
    double out_end;
  };
  const Case cases[] = {
      {"audio rate", 9980.0, 48000.0, 2000, 0.0, kNotANumber, kNotANumber},
      // The output starts before the input and ends after it.
      {"output starts first", 1000.0, 1500.0, 600, 20.0, 19.9, 20.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::complex<double>> in = test_signal(c.inputs, 0.13);
    const PfbResampler resampler = usual(c.in_rate, c.out_rate);
    cv::Mat out;
    ASSERT_EQ(resampler.resample(out, to_row(in), c.in_start, c.out_start, c.out_end), 0);
    const double out_start = std::isnan(c.out_start) ? c.in_start : c.out_start;
    const double out_end =
        std::isnan(c.out_end) ? c.in_start + static_cast<double>(c.inputs) / c.in_rate : c.out_end;
    const auto count = static_cast<uint64_t>((out_end - out_start) * c.out_rate);
    ASSERT_EQ(out.cols, static_cast<int>(count));
    const std::vector<std::complex<double>> expected =
        reference_resample(in, c.in_rate, c.out_rate, c.in_start, out_start, count,
                           resampler.taps_before(), resampler.taps_after());
    double peak = 0.0;
    double worst = 0.0;
    for (uint64_t i = 0; i < count; ++i) {
      const cv::Vec2f y = out.at<cv::Vec2f>(0, static_cast<int>(i));
      peak = std::max(peak, std::abs(expected[i]));
      worst = std::max(worst, std::abs(std::complex<double>(y[0], y[1]) - expected[i]));
    }
    EXPECT_GT(peak, 0.02);
    EXPECT_LE(worst, 1e-5 * peak);
  }
}

}  // namespace
}  // namespace tolvane
