// The display area's colouring: colour tables, the warp from plane to display, the clipping,
// scaling and colouring of the spectrogram, and the power-spectrum curves and band. The expected
// values are computed here independently of the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tolvane/client/frontend/colouring.hpp"

namespace tolvane {
namespace {

// Used for ranges with a NaN end and for a NaN fraction.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// applyColorMap gives BGR while the tables compared here hold RGB, so the first and third channels
// are exchanged.
cv::Vec3b swap_red_blue(cv::Vec3b bgr) { return {bgr[2], bgr[1], bgr[0]}; }

// --- Colour tables ---

TEST(ColourMap, OutOfRangeIndicesGiveDeepGreen) {
  // Table 21 is the 256 x 1 three-channel table that every index outside 0 to 21 must return
  // unchanged.
  const cv::Mat deep_green = get_colormap_lut(21);
  ASSERT_EQ(deep_green.size(), cv::Size(1, 256));
  ASSERT_EQ(deep_green.type(), CV_8UC3);
  for (int index : {-1, 22, -100, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(cv::norm(get_colormap_lut(index), deep_green, cv::NORM_INF), 0.0);
  }
}

// A ramp 0 to 255 read through OpenCV's jet map yields every entry of that map, to be matched
// against table 2.
TEST(ColourMap, JetTableIsOpenCvsWithRedAndBlueExchanged) {
  cv::Mat ramp(256, 1, CV_8UC1);
  for (int i = 0; i < 256; ++i) ramp.at<uint8_t>(i) = static_cast<uint8_t>(i);
  cv::Mat jet_bgr;
  cv::applyColorMap(ramp, jet_bgr, cv::COLORMAP_JET);
  const cv::Mat lut = get_colormap_lut(2);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(lut.at<cv::Vec3b>(i), swap_red_blue(jet_bgr.at<cv::Vec3b>(i))) << "entry " << i;
  }
}

// applyColorMap with an integer takes OpenCV's built-in map of that number; only entry 0 of each
// of the 22 maps is compared.
TEST(ColourMap, EveryMapStartsWithOpenCvsFirstColourInRgbOrder) {
  const cv::Mat zero(1, 1, CV_8UC1, cv::Scalar(0));
  for (int m = 0; m <= 21; ++m) {
    SCOPED_TRACE(m);
    cv::Mat first;
    cv::applyColorMap(zero, first, m);
    EXPECT_EQ(get_colormap_lut(m).at<cv::Vec3b>(0), swap_red_blue(first.at<cv::Vec3b>(0)));
  }
}

// --- Warp from plane to display ---

// Where the display shows (t, f), by the direction bits: the display is wd x hd pixels over the
// bounds [t0, t1] x [f0, f1].
cv::Point2d expected_display(int direction, double t, double f) {
  // Bit 1 puts time along x and frequency along y, otherwise frequency along x and time along y;
  // bits 2 and 4 flip time and frequency. For example direction 0 with t 30, f 500 gives along_t
  // 0.25 and along_f 0.75, so (300, 50).
  const double t0 = 20, t1 = 60, f0 = 200, f1 = 600, wd = 400, hd = 200;
  double along_t = (t - t0) / (t1 - t0), along_f = (f - f0) / (f1 - f0);
  if (direction & 2) along_t = 1 - along_t;
  if (direction & 4) along_f = 1 - along_f;
  return (direction & 1) ? cv::Point2d(along_t * wd, along_f * hd)
                         : cv::Point2d(along_f * wd, along_t * hd);
}

TEST(Warp, MapsBoundsCornersByTimeDirection) {
  // One content pixel per second and per hertz, so content (x, y) is (f, t).
  for (int direction = 0; direction < 8; ++direction) {
    SCOPED_TRACE(direction);
    cv::Mat kernel, warp;
    // The content is 1000 x 100 pixels over [0, 1000] Hz and [0, 100] s, shown on a 400 x 200
    // display over [20, 60] s and [200, 600] Hz.
    compute_warp({0, 100}, {0, 1000}, {1000, 100}, {20, 60}, {200, 600}, {400, 200}, direction,
                 kernel, warp);
    ASSERT_EQ(warp.size(), cv::Size(3, 2));
    ASSERT_EQ(warp.type(), CV_64FC1);
    for (auto [t, f] :
         {std::pair{20.0, 200.0}, {60.0, 200.0}, {20.0, 600.0}, {60.0, 600.0}, {30.0, 500.0}}) {
      // Applies the 2 x 3 warp to content point (x, y) = (f, t), checking the four bounds corners
      // and an inner point.
      const cv::Point2d got(
          warp.at<double>(0, 0) * f + warp.at<double>(0, 1) * t + warp.at<double>(0, 2),
          warp.at<double>(1, 0) * f + warp.at<double>(1, 1) * t + warp.at<double>(1, 2));
      const cv::Point2d want = expected_display(direction, t, f);
      EXPECT_NEAR(got.x, want.x, 1e-3) << "t " << t << " f " << f;
      EXPECT_NEAR(got.y, want.y, 1e-3) << "t " << t << " f " << f;
    }
  }
  // Time flipped, vertical: pixel row 0 shows time_max.
  EXPECT_EQ(expected_display(2, 60, 200), cv::Point2d(0, 0));
}

// The kernel spans the content pixels under one display pixel: 1600 columns over 400 pixels give 4
// and 600 rows over 200 give 3; 25 columns give only 10; with time horizontal 600 rows fall on 400
// pixels (1.5, giving 2) and 1600 columns on 200 (8).
TEST(Warp, KernelCoversTheContentPixelsOfOneDisplayPixel) {
  struct Case {
    const char* what;
    int content_w, content_h, direction;
    int rows, cols;
  };
  // Content over [0, 100] s x [0, 1000] Hz, display 400 x 200 over the same bounds.
  const Case cases[] = {
      {"display finer than content", 100, 50, 0, 1, 1},
      {"4 columns and 3 rows per pixel", 1600, 600, 0, 3, 4},
      {"25 columns per pixel is capped", 10000, 100, 0, 1, 10},
      {"time horizontal swaps the display axes", 1600, 600, 1, 2, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat kernel, warp;
    compute_warp({0, 100}, {0, 1000}, {c.content_w, c.content_h}, {0, 100}, {0, 1000}, {400, 200},
                 c.direction, kernel, warp);
    EXPECT_EQ(kernel.rows, c.rows);
    EXPECT_EQ(kernel.cols, c.cols);
    EXPECT_EQ(kernel.type(), CV_8UC1);
    // Every entry of the kernel is 1.
    EXPECT_EQ(cv::countNonZero(kernel == 1), c.rows * c.cols);
  }
}

// Each of the four ranges in turn is given a zero width, a NaN end or an infinite end while the
// others stay valid.
TEST(Warp, DegenerateSpansThrowInvalidArgument) {
  const ValueRange good_t{0, 100}, good_f{0, 1000};
  for (double bad_end : {0.0, kNaN, std::numeric_limits<double>::infinity()}) {
    const ValueRange bad{0, bad_end};
    for (int which = 0; which < 4; ++which) {
      SCOPED_TRACE(::testing::Message() << "range " << which << " end " << bad_end);
      cv::Mat kernel, warp;
      EXPECT_THROW(compute_warp(which == 0 ? bad : good_t, which == 1 ? bad : good_f, {100, 50},
                                which == 2 ? bad : good_t, which == 3 ? bad : good_f, {400, 200}, 0,
                                kernel, warp),
                   std::invalid_argument);
    }
  }
  cv::Mat kernel, warp;
  // A content width of zero is refused as well.
  EXPECT_THROW(compute_warp(good_t, good_f, {0, 50}, good_t, good_f, {400, 200}, 0, kernel, warp),
               std::invalid_argument);
}

// --- Colouring ---

std::shared_ptr<DisplayArea> make_area(double power_min, double power_max, int direction = 0) {
  // The random powers span -20 to 50, past both ends of the usual -10 to 30 range, so clipping
  // happens at both ends; the fixed seed repeats the data, and both flags are set so the first
  // colouring does all its work.
  auto area = std::make_shared<DisplayArea>(cv::Size(64, 48), cv::Size(64, 30));
  area->time_direction = direction;
  area->set_psd_size(cv::Size(64, 30));
  area->bounds = tolvane_plugins::PortalBounds(0, 10, 100, 200, power_min, power_max);
  cv::RNG rng(45);
  rng.fill(area->power, cv::RNG::UNIFORM, -20.0, 50.0);
  rng.fill(area->mask, cv::RNG::UNIFORM, 0, 256);
  area->power_changed = true;
  area->recolour = true;
  return area;
}

TEST(Colorize, MatchesAnIndependentClipScaleAndLookup) {
  auto area = make_area(-10.0, 30.0);
  area->power.at<float>(0, 0) = -10.0f;  // exactly at the minimum: gray 0
  area->power.at<float>(0, 1) = std::numeric_limits<float>::quiet_NaN();  // must not survive
  area->power.at<float>(0, 2) = -std::numeric_limits<float>::infinity();
  const cv::Mat lut = get_colormap_lut(16);
  PortalImages images;
  colorize_display_area(area, lut, images);
  EXPECT_FALSE(area->power_changed);
  EXPECT_FALSE(area->recolour);

  // Scale 255 / 40 = 6.375 and offset 63.75 send -10 to 0 and 30 to 255; e.g. power 10 gives
  // 127.5, which rint rounds to the even 128.
  const float s = static_cast<float>(255.0 / 40.0), o = static_cast<float>(10.0 * 255.0 / 40.0);
  int off_by_one = 0;
  for (int r = 0; r < area->power.rows; ++r) {
    for (int c = 0; c < area->power.cols; ++c) {
      const float power = area->power.at<float>(r, c);
      if (std::isnan(power)) continue;  // either end of the range; checked below
      const double clipped = std::clamp<double>(power, -10.0, 30.0);
      const double want = std::clamp(std::rint(clipped * s + o), 0.0, 255.0);
      const int got = images.spec_gray.at<uint8_t>(r, c);
      // One grey level of difference is allowed, but such pixels may be at most one in a thousand
      // (3 of the 3072), as counted below.
      ASSERT_LE(std::abs(got - want), 1.0) << r << "," << c;
      off_by_one += got != want;
      // The first three channels must be the table entry at the grey level and the fourth the mask
      // value.
      const cv::Vec4b rgba = images.spec_image.at<cv::Vec4b>(r, c);
      const cv::Vec3b colour = lut.at<cv::Vec3b>(got);
      ASSERT_EQ(cv::Vec3b(rgba[0], rgba[1], rgba[2]), colour) << r << "," << c;
      ASSERT_EQ(rgba[3], area->mask.at<uint8_t>(r, c)) << r << "," << c;
    }
  }
  EXPECT_LE(off_by_one, static_cast<int>(area->power.total() / 1000));
  EXPECT_EQ(images.spec_gray.at<uint8_t>(0, 0), 0);
  EXPECT_EQ(images.spec_gray.at<uint8_t>(0, 2), 0);
  EXPECT_TRUE(cv::checkRange(images.clipped));  // no NaN or infinity left by the clipping
  EXPECT_EQ(images.psd_image.type(), CV_8UC4);
  EXPECT_EQ(images.psd_image.size(), cv::Size(64, 30));
}

// The handed-out images are byte for byte what the colour lookup into RGB images, the split and
// the merge with the mask (spectrogram) or with 255 (spectrum) gave, for several colour maps and
// both time axes, on a first colouring and on a call that only brings a new mask.
TEST(Colorize, HandedOutImagesEqualLookupSplitAndMerge) {
  // The reference looks up the colour, splits it, sets the fourth channel to the mask or to 255
  // and merges back.
  auto reference = [](const cv::Mat& gray, const cv::Mat& lut, const cv::Mat* alpha) {
    cv::Mat rgb, out;
    cv::applyColorMap(gray, rgb, lut);
    std::vector<cv::Mat> channels(4);
    cv::split(rgb, channels.data());
    channels[3] = alpha ? *alpha : cv::Mat(gray.size(), CV_8UC1, cv::Scalar(255));
    cv::merge(channels, out);
    return out;
  };
  auto same = [](const cv::Mat& a, const cv::Mat& b) {
    // Equal size, type and every byte.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
  };
  for (const int colormap : {0, 2, 13, 16, 21}) {
    for (const int direction : {0, 1}) {
      SCOPED_TRACE("colour map " + std::to_string(colormap) + ", direction " +
                   std::to_string(direction));
      auto area = make_area(-10.0, 30.0, direction);
      area->power.at<float>(3, 3) = std::numeric_limits<float>::quiet_NaN();
      const cv::Mat lut = get_colormap_lut(colormap);
      PortalImages images;
      colorize_display_area(area, lut, images);
      EXPECT_TRUE(same(images.spec_image, reference(images.spec_gray, lut, &area->mask)));
      EXPECT_TRUE(same(images.psd_image, reference(images.psd_gray, lut, nullptr)));
      // The first call cleared both flags, so the second call sees only this new mask.
      cv::RNG(colormap).fill(area->mask, cv::RNG::UNIFORM, 0, 256);
      colorize_display_area(area, lut, images);  // no flag: only the alpha changes
      EXPECT_TRUE(same(images.spec_image, reference(images.spec_gray, lut, &area->mask)));
    }
  }
}

// The colouring in bands of rows on several threads gives byte for byte the images of passes
// over the whole image (clip, curves, scale, colour with the mask), for odd sizes, both time
// axes, the range's ends, NaN and infinities, and values whose scaling lands next to a rounding
// tie (where a fused and a separate multiply-add round apart).
TEST(Colorize, BandsGiveTheImagesOfWholeImagePasses) {
  // The thread count is forced to 4 so the rows split into bands, and the old count is put back at
  // the end.
  const int threads = cv::getNumThreads();
  cv::setNumThreads(4);
  const double p_min = -10.0, p_max = 30.0;
  const float s = static_cast<float>(255.0 / (p_max - p_min));
  // The same scale and offset as the colouring: 6.375 and 63.75 for this range.
  const float o = static_cast<float>(-p_min * (255.0 / (p_max - p_min)));
  const cv::Mat lut = get_colormap_lut(20);
  for (const cv::Size size : {cv::Size(1890, 481), cv::Size(67, 253), cv::Size(301, 70)}) {
    for (const int direction : {0, 1}) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + ", direction " +
                   std::to_string(direction));
      auto area = std::make_shared<DisplayArea>(size, cv::Size(size.width, 40));
      area->time_direction = direction;
      area->set_psd_size(cv::Size(size.width, 40));
      area->bounds = tolvane_plugins::PortalBounds(0, 10, 100, 200, p_min, p_max);
      cv::RNG rng(size.area() + direction);
      rng.fill(area->power, cv::RNG::UNIFORM, -20.0, 50.0);
      rng.fill(area->mask, cv::RNG::UNIFORM, 0, 256);
      float* power = area->power.ptr<float>(0);
      const size_t n = area->power.total();
      // Every seventh power is put next to the value that scales to g + 0.5, e.g. g 100.5 gives
      // (100.5 - 63.75) / 6.375; the loop below steps it |k| float steps up for positive k or down
      // for negative k, and k 0 leaves it on the tie.
      for (size_t i = 0; i < n; i += 7) {
        // Next to the value that scales to g + 0.5.
        const float g = static_cast<float>(rng.uniform(0, 255)) + 0.5f;
        float v = (g - o) / s;
        for (int k = rng.uniform(-2, 3); k != 0; k += k > 0 ? -1 : 1) {
          v = std::nextafter(v, k > 0 ? 1e9f : -1e9f);
        }
        power[i] = v;
      }
      // NaN, both infinities and both range ends sit at fixed places so each is always tested.
      power[1] = std::numeric_limits<float>::quiet_NaN();
      power[2] = std::numeric_limits<float>::infinity();
      power[3] = -std::numeric_limits<float>::infinity();
      power[4] = static_cast<float>(p_min);
      power[n - 1] = static_cast<float>(p_max);
      area->power_changed = true;
      area->recolour = true;

      cv::Mat clipped, lower, upper, gray, rgb, spec;
      // The reference clip caps at p_max, raises to p_min (so minus infinity becomes p_min) and
      // turns NaN into p_min.
      cv::threshold(area->power, clipped, p_max, 0.0, cv::THRESH_TRUNC);
      cv::max(clipped, p_min, clipped);
      cv::patchNaNs(clipped, p_min);
      // Time runs along rows for direction 0, so the minimum and maximum over time reduce to one
      // row; for direction 1 they reduce to one column, turned into a row.
      const int time_axis = direction == 0 ? 0 : 1;
      cv::reduce(clipped, lower, time_axis, cv::REDUCE_MIN);
      cv::reduce(clipped, upper, time_axis, cv::REDUCE_MAX);
      if (direction != 0) {
        lower = lower.t();
        upper = upper.t();
      }
      // convertTo rounds and saturates to 0 to 255 with the same scale and offset.
      clipped.convertTo(gray, CV_8U, s, o);
      cv::applyColorMap(gray, rgb, lut);
      std::vector<cv::Mat> channels(4);
      cv::split(rgb, channels.data());
      channels[3] = area->mask;
      cv::merge(channels, spec);

      PortalImages images;
      colorize_display_area(area, lut, images);
      EXPECT_EQ(cv::norm(images.clipped, clipped, cv::NORM_INF), 0);
      EXPECT_EQ(cv::norm(images.psd_lower, lower, cv::NORM_INF), 0);
      EXPECT_EQ(cv::norm(images.psd_upper, upper, cv::NORM_INF), 0);
      EXPECT_EQ(cv::norm(images.spec_gray, gray, cv::NORM_INF), 0);
      EXPECT_EQ(cv::norm(images.spec_image, spec, cv::NORM_INF), 0);
    }
  }
  cv::setNumThreads(threads);
}

// After the first call the flags are clear; a new mask shows at once, but a new power without
// power_changed leaves the colour channels as they were.
TEST(Colorize, MaskChangesShowWithoutFlagsPowerChangesDoNot) {
  auto area = make_area(-10.0, 30.0);
  const cv::Mat lut = get_colormap_lut(21);
  PortalImages images;
  colorize_display_area(area, lut, images);
  const cv::Mat before = images.spec_image.clone();

  area->mask.setTo(7);
  area->power.setTo(45.0f);
  colorize_display_area(area, lut, images);
  std::vector<cv::Mat> channels;
  cv::split(images.spec_image, channels);
  EXPECT_EQ(cv::countNonZero(channels[3] != 7), 0);
  std::vector<cv::Mat> old_channels;
  cv::split(before, old_channels);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cv::norm(channels[i], old_channels[i], cv::NORM_INF), 0);
}

TEST(Colorize, PowerAboveTheRangeIsFullScaleWithBandAlongTheTop) {
  auto area = make_area(-10.0, 30.0);
  // 80 is above the maximum of 30, so every pixel clips to 30 and grey 255, and the band lies only
  // in the top row, all 64 columns.
  area->power.setTo(80.0f);
  PortalImages images;
  colorize_display_area(area, get_colormap_lut(21), images);
  EXPECT_EQ(cv::countNonZero(images.spec_gray != 255), 0);
  EXPECT_EQ(cv::countNonZero(images.clipped != 30.0f), 0);
  EXPECT_EQ(cv::countNonZero(images.psd_mask.row(0)), 64);
  EXPECT_EQ(cv::countNonZero(images.psd_mask.rowRange(1, 30)), 0);
  EXPECT_EQ(cv::countNonZero(images.psd_gray.row(0) != 255), 0);
}

// Sound form of a power range that cannot be scaled: gray 0, no band, nothing non-finite.
TEST(Colorize, DegeneratePowerRangesGiveGrayZeroAndNoBand) {
  struct Case {
    const char* what;
    double power_min, power_max;
  };
  // A zero width, a NaN end or an infinite maximum cannot be scaled.
  const Case cases[] = {{"zero width", 5.0, 5.0},
                        {"NaN minimum", kNaN, 30.0},
                        {"NaN maximum", -10.0, kNaN},
                        {"infinite maximum", -10.0, std::numeric_limits<double>::infinity()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto area = make_area(c.power_min, c.power_max);
    PortalImages images;
    // Even so, the images keep the power's size, the grey is all zero, there is no band, and the
    // clipped powers and lower curve hold only finite values.
    ASSERT_NO_THROW(colorize_display_area(area, get_colormap_lut(21), images));
    EXPECT_EQ(images.spec_gray.size(), area->power.size());
    EXPECT_EQ(cv::countNonZero(images.spec_gray), 0);
    EXPECT_EQ(cv::countNonZero(images.psd_mask), 0);
    EXPECT_EQ(cv::countNonZero(images.psd_gray), 0);
    EXPECT_TRUE(cv::checkRange(images.clipped));
    EXPECT_TRUE(cv::checkRange(images.psd_lower));
    EXPECT_EQ(images.spec_image.size(), area->power.size());
  }
}

// --- Power-spectrum curves and band ---

TEST(Psd, GradientRampsTowardsHighPower) {
  // The ramp is 255 at the high-power edge and falls with distance from it, e.g. row 99 of 100
  // gives 2 and row 50 gives 127; with time horizontal it rises from 0 at column 0 to 252 at
  // column 99.
  DisplayArea vertical(cv::Size(10, 10), cv::Size(8, 100));
  vertical.set_psd_size(cv::Size(8, 100));
  EXPECT_EQ(vertical.psd_gradient.at<uint8_t>(0, 3), 255);
  EXPECT_EQ(vertical.psd_gradient.at<uint8_t>(99, 3), 2);
  EXPECT_EQ(vertical.psd_gradient.at<uint8_t>(50, 0), 127);

  DisplayArea horizontal(cv::Size(10, 10), cv::Size(100, 8));
  horizontal.time_direction = 1;
  horizontal.set_psd_size(cv::Size(100, 8));
  EXPECT_EQ(horizontal.psd_gradient.at<uint8_t>(4, 0), 0);
  EXPECT_EQ(horizontal.psd_gradient.at<uint8_t>(4, 99), 252);
}

// Flattens a one-row float matrix, flagging any other shape.
std::vector<float> row_values(const cv::Mat& m) {
  EXPECT_EQ(m.rows, 1);
  return std::vector<float>(m.begin<float>(), m.end<float>());
}

TEST(Psd, CurvesByModeFractionAndDirection) {
  // 5 time lines x 3 frequency pixels: line r holds 10 r + c.
  cv::Mat vertical(5, 3, CV_32FC1);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 3; ++c) vertical.at<float>(r, c) = static_cast<float>(10 * r + c);
  const cv::Mat horizontal = vertical.t();
  auto line = [](int r) { return std::vector<float>{10.0f * r, 10.0f * r + 1, 10.0f * r + 2}; };
  struct Case {
    int mode;
    double fraction;
    int direction;
    int upper_line;
  };
  const Case cases[] = {
      {0, 0.0, 0, 4}, {0, 0.0, 1, 4},  {7, 0.3, 0, 4},   // maximum over time
      {2, 1.0, 0, 4}, {2, -0.5, 0, 0}, {2, 0.5, 0, 2},   // unflipped
      {2, 1.0, 2, 0}, {2, -0.5, 2, 4}, {2, 0.2, 2, 3},   // flipped
      {2, 1.0, 1, 4}, {2, 1.0, 3, 0},  {2, kNaN, 0, 0},  // horizontal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " fraction " << c.fraction
                                      << " direction " << c.direction);
    PortalImages images;
    images.time_direction = c.direction;
    // Horizontal cases pass the transposed lines, time along columns.
    compute_psd((c.direction & 1) ? horizontal : vertical, images, c.mode, c.fraction);
    EXPECT_EQ(row_values(images.psd_lower), line(0));
    EXPECT_EQ(row_values(images.psd_upper), line(c.upper_line));
  }
}

// Over a power range of 0 to 10 in an 11-row panel, power 0 lands on row 10 and 5 on row 5; the 4
// curve values fall on x 0, 2, 4 and 6, and the polygon runs along the lower curve and back along
// the upper one, ending at (0, 5).
TEST(Psd, BandSpansLowerToUpperCurveAndFollowsTheGradient) {
  PortalImages images;
  images.bounds = tolvane_plugins::PortalBounds(0, 1, 0, 1, 0, 10);
  images.psd_lower = cv::Mat(1, 4, CV_32FC1, cv::Scalar(0.0f));
  images.psd_upper = cv::Mat(1, 4, CV_32FC1, cv::Scalar(5.0f));
  DisplayArea area(cv::Size(4, 4), cv::Size(8, 11));
  area.set_psd_size(cv::Size(8, 11));
  draw_psd(area.psd_gradient, images);
  ASSERT_EQ(images.psd_polygon.size(), 8u);
  EXPECT_EQ(images.psd_polygon[0], cv::Point(0, 10));  // lower curve at power_min: bottom row
  EXPECT_EQ(images.psd_polygon[7], cv::Point(0, 5));   // upper curve half way up
  EXPECT_EQ(images.psd_polygon[3], cv::Point(6, 10));
  EXPECT_EQ(cv::countNonZero(images.psd_mask.rowRange(0, 5)), 0);
  EXPECT_GT(cv::countNonZero(images.psd_mask.rowRange(5, 11)), 0);
  // The band's grey is the gradient inside the mask and zero outside it.
  cv::Mat expected_gray = cv::Mat::zeros(area.psd_gradient.size(), CV_8UC1);
  area.psd_gradient.copyTo(expected_gray, images.psd_mask);
  EXPECT_EQ(cv::norm(images.psd_gray, expected_gray, cv::NORM_INF), 0);
}

// A spectrum with no frequency pixel gives no curves and no polygon; released curves over a
// 16-pixel panel give no band either.
TEST(Psd, NoFrequencyPixelDrawsNothing) {
  PortalImages images;
  images.bounds = tolvane_plugins::PortalBounds(0, 1, 0, 1, 0, 10);
  compute_psd(cv::Mat(5, 0, CV_32FC1), images, 0, 0.0);
  DisplayArea area(cv::Size(0, 5), cv::Size(0, 30));
  area.set_psd_size(cv::Size(0, 30));
  ASSERT_NO_THROW(draw_psd(area.psd_gradient, images));
  EXPECT_TRUE(images.psd_polygon.empty());
  // No curve values over a panel that has pixels: still no band.
  images.psd_lower.release();
  images.psd_upper.release();
  DisplayArea wide(cv::Size(4, 4), cv::Size(16, 30));
  wide.set_psd_size(cv::Size(16, 30));
  ASSERT_NO_THROW(draw_psd(wide.psd_gradient, images));
  EXPECT_EQ(cv::countNonZero(images.psd_mask), 0);
  EXPECT_TRUE(images.psd_polygon.empty());
}

// The alpha of 255 is added after the three colour channels, which stay as they were.
TEST(Psd, UpdateRgbaAddsAnOpaqueAlpha) {
  PortalImages images;
  images.psd_rgb = cv::Mat(3, 5, CV_8UC3, cv::Scalar(10, 20, 30));
  images.update_psd_rgba();
  ASSERT_EQ(images.psd_rgba.type(), CV_8UC4);
  EXPECT_EQ(images.psd_rgba.at<cv::Vec4b>(2, 4), cv::Vec4b(10, 20, 30, 255));
}

}  // namespace
}  // namespace tolvane
