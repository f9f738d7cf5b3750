// The arithmetic of the audio sink's picture and panel, checked against values worked out here:
// the Stokes spectrogram against a direct DFT, the image sizes, the cursor line, the play-time
// text and the mapping of shown times to frames.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tolvane/client/frontend/colouring.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/audio_vis.hpp"

namespace tolvane {
namespace {

using Samples = std::vector<std::complex<float>>;

// Complex Gaussian samples with independent real and imaginary parts, drawn from a seeded Mersenne
// Twister so each seed gives the same samples every run; each channel below takes its own seed, so
// channels differ.
Samples noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  Samples s(n);
  for (auto& v : s) v = {g(rng), g(rng)};
  return s;
}

// Bin k of the DFT of block `row` (N samples) in double, written out.
std::complex<double> direct_dft(const Samples& s, size_t row, size_t n, size_t k) {
  std::complex<double> sum = 0;
  for (size_t j = 0; j < n; ++j) {
    // Reducing k j mod n keeps the angle within (-2 pi, 0] however large k and j get, e.g. n 32, k
    // 5, j 10: 50 mod 32 is 18, angle -2 pi 18 / 32; block `row` starts at sample row n.
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * j % n) / n;
    sum += std::complex<double>(s[row * n + j]) * std::polar(1.0, angle);
  }
  return sum;
}

// 10 / ln 10 times ln(|v| + 1) is 10 log10(|v| + 1), so 0 gives 0, 9 gives 10 and 99 gives 20,
// with the sign of v put back on.
double signed_db(double v) {
  const double db = 10.0 / std::log(10.0) * std::log(std::fabs(v) + 1.0);
  return v > 0 ? db : -db;
}

// Index 1 is Q, 2 is U and 3 is V; 0 and any other index give I, the summed power of both
// channels.
double stokes_of(uint64_t which, std::complex<double> x, std::complex<double> y) {
  switch (which) {
    case 1:
      return std::norm(x) - std::norm(y);
    case 2:
      return 2.0 * (x * std::conj(y)).real();
    case 3:
      return -2.0 * (x * std::conj(y)).imag();
    default:
      return std::norm(x) + std::norm(y);
  }
}

TEST(AudioVis, StokesSpectrogramMatchesADirectDft) {
  // Order 5 means blocks of N = 2^5 = 32 samples; 4 rows of 32 plus 7 samples is 135, which gives
  // exactly 4 whole blocks.
  const uint32_t order = 5;
  const size_t n = 32, rows = 4;
  // Extra samples beyond the last whole block are not shown.
  const IQChannels channels = {noise(rows * n + 7, 1), noise(rows * n + 7, 2)};
  for (uint64_t which : {0, 1, 2, 3}) {
    const cv::Mat power = stokes_spectrogram(channels, order, which);
    ASSERT_EQ(power.rows, static_cast<int>(rows));
    ASSERT_EQ(power.cols, static_cast<int>(n));
    for (size_t r = 0; r < rows; ++r) {
      for (size_t k = 0; k < n; ++k) {
        const double expected = signed_db(
            stokes_of(which, direct_dft(channels[0], r, n, k), direct_dft(channels[1], r, n, k)));
        // Bin k lands in column k + N/2 (mod N): zero frequency in the middle.
        const int col = static_cast<int>((k + n / 2) % n);
        // The tolerance is in signed decibels, after the same transform as signed_db.
        ASSERT_NEAR(power.at<float>(static_cast<int>(r), col), expected, 1e-3)
            << "stokes " << which << " row " << r << " bin " << k;
      }
    }
  }
}

// With both channels equal, Q is norm(x) minus the same norm, exactly zero, while V is -2 Im(x
// conj(x)), zero only up to rounding, hence the different checks; order 6 gives 4 blocks of 64.
TEST(AudioVis, IdenticalChannelsHaveNoQOrV) {
  const Samples s = noise(4 * 64, 3);
  const IQChannels same = {s, s};
  const cv::Mat q = stokes_spectrogram(same, 6, 1);
  const cv::Mat v = stokes_spectrogram(same, 6, 3);
  EXPECT_EQ(cv::countNonZero(q), 0);
  EXPECT_LT(cv::norm(v, cv::NORM_INF), 1e-3);
  // U = 2 abs(X)^2 = I before the decibels.
  const cv::Mat u = stokes_spectrogram(same, 6, 2);
  const cv::Mat i = stokes_spectrogram(same, 6, 0);
  EXPECT_LT(cv::norm(u, i, cv::NORM_INF), 1e-3);
}

// Order 4 gives blocks of 16; column col shows bin (col + 8) mod 16, the inverse of bin k in
// column (k + 8) mod 16, and only block 1 is checked.
TEST(AudioVis, OtherChannelCountsSumTheirPowers) {
  const Samples a = noise(3 * 16, 4), b = noise(3 * 16, 5), c = noise(3 * 16, 6);
  const cv::Mat one = stokes_spectrogram({a}, 4, 3);  // Stokes index ignored
  const cv::Mat three = stokes_spectrogram({a, b, c}, 4, 0);
  for (int col = 0; col < 16; ++col) {
    const size_t k = (col + 8) % 16;
    const double pa = std::norm(direct_dft(a, 1, 16, k));
    const double sum = pa + std::norm(direct_dft(b, 1, 16, k)) + std::norm(direct_dft(c, 1, 16, k));
    EXPECT_NEAR(one.at<float>(1, col), signed_db(pa), 1e-3);
    EXPECT_NEAR(three.at<float>(1, col), signed_db(sum), 1e-3);
  }
  // No channel gives nothing, and 15 samples are short of one block of 16, so no row.
  EXPECT_TRUE(stokes_spectrogram({}, 4, 0).empty());
  EXPECT_TRUE(stokes_spectrogram({Samples(15)}, 4, 0).empty());
  // Unequal channels stop at the shorter one.
  EXPECT_EQ(stokes_spectrogram({noise(5 * 16, 7), noise(3 * 16, 8)}, 4, 0).rows, 3);
}

// Worked through signed_db: 9 gives 10 log10(10) = 10, 99 gives 10 log10(100) = 20, and -9 gives
// -10.
TEST(AudioVis, SignedDecibelsKeepTheSign) {
  cv::Mat v = (cv::Mat_<float>(1, 4) << 0.0f, 9.0f, -9.0f, 99.0f);
  to_signed_db(v);
  EXPECT_EQ(v.at<float>(0), 0.0f);
  EXPECT_NEAR(v.at<float>(1), 10.0f, 1e-5);
  EXPECT_NEAR(v.at<float>(2), -10.0f, 1e-5);
  EXPECT_NEAR(v.at<float>(3), 20.0f, 1e-5);
}

// The cases fit this rule: even directions keep the full width and take half of height minus
// frame, 800 x 600 frame 30 giving 800 x 285; odd directions take half the width and height minus
// frame, truncated, 801.9 x 601.5 giving 400 x 571; 20 - 30 over 2 gives -5.
TEST(AudioVis, ImageSizesFollowTheTimeDirection) {
  struct Case {
    float w, h, frame;
    int direction;
    std::pair<int, int> size;
  } cases[] = {
      {800, 600, 30, 0, {800, 285}},    {800, 600, 30, 1, {400, 570}},
      {800, 600, 30, 6, {800, 285}},    {801.9f, 601.5f, 30, 3, {400, 571}},
      {1920, 1080, 30, 0, {1920, 525}}, {4, 20, 30, 0, {4, -5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vis_image_size(c.w, c.h, c.frame, c.direction), c.size) << c.w << " " << c.direction;
  }
}

// Even directions draw a full-width line at row fraction times 100, odd directions a full-height
// line at column fraction times 200; bit 2 counts from the other end, so direction 2 at 0.25 is
// row 75 and direction 7 at 0.1 is column 0.9 times 200 = 180.
TEST(AudioVis, CursorLineLiesAtTheFractionFromTheStartOfTime) {
  struct Case {
    int direction;
    double fraction;
    cv::Point from, to;
  } cases[] = {
      {0, 0.5, {0, 50}, {200, 50}},   {2, 0.5, {0, 50}, {200, 50}},  {1, 0.5, {100, 0}, {100, 100}},
      {3, 0.5, {100, 0}, {100, 100}}, {0, 0.0, {0, 0}, {200, 0}},    {1, 0.0, {0, 0}, {0, 100}},
      {2, 0.0, {0, 100}, {200, 100}}, {0, 0.25, {0, 25}, {200, 25}}, {2, 0.25, {0, 75}, {200, 75}},
      {7, 0.1, {180, 0}, {180, 100}},
  };
  for (const Case& c : cases) {
    const auto [from, to] = cursor_line_ends(100, 200, c.fraction, c.direction);
    EXPECT_EQ(from, c.from) << c.direction << " " << c.fraction;
    EXPECT_EQ(to, c.to) << c.direction << " " << c.fraction;
  }
}

// warpAffine without an inverse flag takes the matrix as source to destination, here x' = 1.37 x -
// 3.2 and y' = -2.21 y + 80.3; up to 64 x 48 / 100 = 30 pixels may differ.
TEST(AudioVis, NearestWarpSamplesLikeOpenCvAndTakesWideSources) {
  cv::Mat src(40, 50, CV_32FC1);
  cv::randu(src, -50.0f, 50.0f);
  // Shrunk, flipped in y and shifted, as a display of part of the content.
  const cv::Mat warp = (cv::Mat_<double>(2, 3) << 1.37, 0.0, -3.2, 0.0, -2.21, 80.3);
  cv::Mat expected;
  cv::warpAffine(src, expected, warp, cv::Size(64, 48), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                 cv::Scalar(0));
  const cv::Mat got = warp_nearest(src, warp, cv::Size(64, 48));
  ASSERT_EQ(got.size(), cv::Size(64, 48));
  cv::Mat differs = got != expected;
  EXPECT_LE(cv::countNonZero(differs), 64 * 48 / 100);

  // 65536 bins onto 512 pixels: column x shows bin 128 x.
  cv::Mat wide(3, 65536, CV_32FC1);
  for (int c = 0; c < wide.cols; ++c) wide.col(c).setTo(c);
  // Source column c goes to x = c / 128 and source row r to y = 10 r, so output row 15 reads
  // source row 1.5 and column x should hold about 128 x, within half a step of 128.
  const cv::Mat shrink = (cv::Mat_<double>(2, 3) << 1.0 / 128, 0, 0, 0, 10, 0);
  const cv::Mat narrow = warp_nearest(wide, shrink, cv::Size(512, 30));
  for (int x : {0, 1, 255, 511}) EXPECT_NEAR(narrow.at<float>(15, x), 128.0 * x, 64.0) << x;
}

// With a user table, applyColorMap copies the table's entries in their own channel order, so the
// expected image is the table colour plus alpha 255.
TEST(AudioVis, OpaqueColouringEqualsTheColourMapWithFullAlpha) {
  cv::Mat gray(37, 61, CV_8UC1);
  cv::randu(gray, 0, 256);
  for (const int map : {0, 21}) {
    const cv::Mat lut = get_colormap_lut(map);
    cv::Mat rgb, expected;
    cv::applyColorMap(gray, rgb, lut);
    cv::cvtColor(rgb, expected, cv::COLOR_BGR2BGRA);  // adds alpha 255, channels unchanged
    cv::Mat got;
    colour_opaque(gray, lut, got);
    ASSERT_EQ(got.type(), CV_8UC4);
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << map;
  }
}

// At 48000 frames a second, 178728000 frames are 3723.5 s, i.e. 1 h 2 min 3.5 s; 47999 frames
// truncate to .999, and hours pass 24 without wrapping.
TEST(AudioVis, PlayTimeTextTruncatesEachPart) {
  EXPECT_EQ(play_time_text(178728000), "1:02:03.500");
  EXPECT_EQ(play_time_text(0), "0:00:00.000");
  EXPECT_EQ(play_time_text(47999), "0:00:00.999");
  EXPECT_EQ(play_time_text(48000ull * 3600 * 25), "25:00:00.000");
}

// The frame is (t - start) / (end - start) times frames, e.g. 105 gives 0.5 times 1000 = 500;
// frame_at_time gives nothing outside [start, end], for non-finite t or for a zero range, while
// end_frame_at_time clamps into [0, frames] and gives all frames for a zero range.
TEST(AudioVis, FramesOfShownTimesStayInsideTheBuffer) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Data from 100 s to 110 s played as 1000 frames.
  EXPECT_EQ(frame_at_time(100, 100, 110, 1000), 0u);
  EXPECT_EQ(frame_at_time(105, 100, 110, 1000), 500u);
  EXPECT_EQ(frame_at_time(110, 100, 110, 1000), 1000u);  // the end itself
  EXPECT_EQ(frame_at_time(110.01, 100, 110, 1000), std::nullopt);
  EXPECT_EQ(frame_at_time(99.99, 100, 110, 1000), std::nullopt);  // negative frame
  EXPECT_EQ(frame_at_time(1e300, 100, 110, 1000), std::nullopt);
  EXPECT_EQ(frame_at_time(inf, 100, 110, 1000), std::nullopt);
  EXPECT_EQ(frame_at_time(nan, 100, 110, 1000), std::nullopt);
  EXPECT_EQ(frame_at_time(100, 100, 100, 1000), std::nullopt);  // no data range

  EXPECT_EQ(end_frame_at_time(105, 100, 110, 1000), 500u);
  EXPECT_EQ(end_frame_at_time(120, 100, 110, 1000), 1000u);
  EXPECT_EQ(end_frame_at_time(50, 100, 110, 1000), 0u);
  EXPECT_EQ(end_frame_at_time(-inf, 100, 110, 1000), 0u);
  EXPECT_EQ(end_frame_at_time(1e300, 100, 110, 1000), 1000u);
  EXPECT_EQ(end_frame_at_time(100, 100, 100, 1000), 1000u);
}

}  // namespace
}  // namespace tolvane
