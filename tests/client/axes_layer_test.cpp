// The axes layer and its drawing routines: where the marks land for each time direction (checked
// against nice numbers worked out here, not the tick set's own mapping), label ink beside its
// mark, nothing drawn for degenerate bounds, and the layer's font errors.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "explorer_test_support.hpp"
#include "tolvane/client/frontend/colouring.hpp"
#include "tolvane/client/frontend/overlay_protocol.hpp"
#include "tolvane/client/frontend/overlays/axes_layer.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using tolvane_plugins::PortalBounds;

// Heckbert's nice numbers, written out independently: the major tick values from `a` (pixel 0)
// towards `b` (pixel `length`) for `count` ticks, with their pixel positions.
std::vector<double> expected_positions(double a, double b, int count, double length) {
  const double f = std::fabs(b - a);
  const double p = std::floor(std::log10(f));
  const double r = f / std::pow(10.0, p);
  const double nice = r <= 1 ? 1 : (r <= 2 ? 2 : (r <= 5 ? 5 : 10));
  const double range = std::pow(10.0, p) * nice * (b > a ? 1 : -1);
  const double d = range / (count - 1);
  const double e = std::floor(std::log10(std::fabs(d)));
  const double q = std::fabs(d) / std::pow(10.0, e);
  const double m = q < 1.5 ? 1 : (q < 3 ? 2 : (q < 7 ? 5 : 10));
  const double spacing = m * std::pow(10.0, e) * (d > 0 ? 1 : -1);
  std::vector<double> out;
  for (double v = std::floor(a / spacing) * spacing;; v += spacing) {
    const double x = (v - a) / (b - a) * length;
    if (x > length) break;
    if (x >= 0) out.push_back(x);
  }
  return out;
}

cv::Mat alpha_of(const cv::Mat& canvas) {
  cv::Mat alpha;
  cv::extractChannel(canvas, alpha, 3);
  return alpha;
}

class AxesTest : public test::ExplorerSettings {
 protected:
  std::shared_ptr<TickDimens> make_dims() {
    return std::make_shared<TickDimens>((fs::path(config_->share_path) / config_->font).string(),
                                        cv::Scalar(255, 255, 255, 255), 13, 10, 2, 5, 1, 5, -1, 8);
  }

  // The marks of a horizontal axis lie in the columns worked out above; the labels have ink in
  // their boxes above them.
  void expect_bottom_axis(const cv::Mat& canvas, double a, double b, int kind,
                          const std::shared_ptr<TickDimens>& dims) {
    const AxisTicks ticks = make_horizontal_ticks(a, b, canvas.cols, kind, dims);
    ASSERT_FALSE(ticks.is_empty());
    const cv::Mat alpha = alpha_of(canvas);
    const int mark_row = canvas.rows - 8;  // reached by major marks only
    const auto positions = expected_positions(a, b, ticks.count(), canvas.cols);
    ASSERT_GE(positions.size(), 2u);
    for (const double x : positions) {
      const int col = std::min(static_cast<int>(x), canvas.cols - 1);
      EXPECT_EQ(alpha.at<uchar>(mark_row, col), 255) << "mark at " << x;
    }
    // Away from the vertical axis' labels, the mark row holds the marks alone.
    for (int col = 130; col < canvas.cols; ++col) {
      if (alpha.at<uchar>(mark_row, col) == 0) continue;
      bool near = false;
      // A mark is 3 pixels wide, and its outline one more on each side.
      for (const double x : positions) near = near || std::fabs(col - x) <= 3;
      EXPECT_TRUE(near) << "stray ink at column " << col;
    }
    for (int i = 0; i < 20; ++i) {
      const MajorTick tick = ticks.major_tick(i);
      const double x = ticks.to_pixel(tick.value());
      if (x > canvas.cols) break;
      const cv::Size size = dims->text_size(tick.label());
      const cv::Rect box(static_cast<int>(x) - size.width / 2, canvas.rows - 15 - size.height,
                         size.width + 1, size.height);
      if (box.x < 0 || box.br().x > canvas.cols) continue;
      EXPECT_GT(cv::countNonZero(alpha(box)), 0) << "label " << tick.label();
    }
  }

  void expect_left_axis(const cv::Mat& canvas, double a, double b, int kind,
                        const std::shared_ptr<TickDimens>& dims) {
    const AxisTicks ticks = make_vertical_ticks(a, b, canvas.rows, kind, dims);
    ASSERT_FALSE(ticks.is_empty());
    const cv::Mat alpha = alpha_of(canvas);
    const int mark_col = 7;
    const auto positions = expected_positions(a, b, ticks.count(), canvas.rows);
    ASSERT_GE(positions.size(), 2u);
    for (const double y : positions) {
      const int row = std::min(static_cast<int>(y), canvas.rows - 1);
      EXPECT_EQ(alpha.at<uchar>(row, mark_col), 255) << "mark at " << y;
    }
    for (int row = 0; row < canvas.rows - 40; ++row) {
      if (alpha.at<uchar>(row, mark_col) == 0) continue;
      bool near = false;
      for (const double y : positions) near = near || std::fabs(row - y) <= 3;
      EXPECT_TRUE(near) << "stray ink at row " << row;
    }
    for (int i = 0; i < 40; ++i) {
      const MajorTick tick = ticks.major_tick(i);
      const double y = ticks.to_pixel(tick.value());
      if (y > canvas.rows) break;
      const cv::Size size = dims->text_size(tick.label());
      const cv::Rect box(15, static_cast<int>(y) - size.height / 2 - 1, size.width + 1,
                         size.height + 2);
      // The rows of the bottom axis' labels are theirs: a left label there is left out.
      if (box.y < 0 || box.br().y > canvas.rows - 40) continue;
      EXPECT_GT(cv::countNonZero(alpha(box)), 0) << "label " << tick.label();
    }
  }

  // Opaque white ringed in near-black (not black, whose zero bytes the renderer would not lay).
  static void expect_only_opaque_white_and_empty_middle(const cv::Mat& canvas) {
    for (int y = 0; y < canvas.rows; ++y) {
      for (int x = 0; x < canvas.cols; ++x) {
        const auto px = canvas.at<cv::Vec4b>(y, x);
        if (px == cv::Vec4b(0, 0, 0, 0)) continue;
        ASSERT_TRUE(px == cv::Vec4b(255, 255, 255, 255) || px == cv::Vec4b(1, 1, 1, 255))
            << x << "," << y << ": " << px;
        ASSERT_FALSE(x >= 130 && y < canvas.rows - 40) << "ink in the middle at " << x << "," << y;
      }
    }
  }
};

TEST_F(AxesTest, SpectrogramAxesFollowTheTimeDirection) {
  const auto dims = make_dims();
  const PortalBounds bounds(1700000000.0, 1700000300.0, 1420.0e6, 1420.5e6, -10, 30);
  for (const int direction : {0, 1, 2, 4, 6}) {
    SCOPED_TRACE(direction);
    cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
    draw_spec_axes(direction, bounds, canvas, dims);
    const bool time_fwd = (direction & 2) == 0;
    const bool freq_fwd = (direction & 4) == 0;
    const double t0 = time_fwd ? bounds.time_min : bounds.time_max;
    const double t1 = time_fwd ? bounds.time_max : bounds.time_min;
    const double f0 = freq_fwd ? 1420.0 : 1420.5;
    const double f1 = freq_fwd ? 1420.5 : 1420.0;
    if ((direction & 1) == 0) {
      expect_left_axis(canvas, t0, t1, 1, dims);
      expect_bottom_axis(canvas, f0, f1, 0, dims);
    } else {
      expect_bottom_axis(canvas, t0, t1, 1, dims);
      expect_left_axis(canvas, f0, f1, 0, dims);
    }
    expect_only_opaque_white_and_empty_middle(canvas);
  }
}

// No label is cut by an edge of its panel ("4" left of "1498.0" at the left edge) and none overlaps
// another (the lowest time label over the first frequency label in the bottom-left corner): the
// panels of a portal at 1200 x 800 and 1920 x 1080, in both time directions, over a collection's
// view. Every placed label is drawn: the canvas has ink in each box.
TEST_F(AxesTest, NoLabelIsCutByAnEdgeOrOverlapsAnother) {
  const auto dims = make_dims();
  const PortalBounds view(1418083200.0168, 1418083200.0503, 1497.07e6, 1502.93e6, 3.29, 61.08);
  struct Panel {
    const char* name;
    cv::Size size;
  };
  // The spectrogram and spectrum panels of the portal window at both sizes, time vertical (side
  // by side halves for time horizontal).
  const Panel panels[] = {{"1200x800 below", {774, 276}},
                          {"1200x800 beside", {383, 560}},
                          {"1920x1080 below", {1254, 380}},
                          {"1920x1080 beside", {623, 768}},
                          {"narrow", {300, 200}}};
  for (const Panel& panel : panels) {
    for (const int direction : {0, 1, 2, 5}) {
      for (const bool spec : {true, false}) {
        const std::string at = std::string(panel.name) + " direction " + std::to_string(direction) +
                               (spec ? " spectrogram" : " spectrum");
        const auto labels = spec ? spec_axes_labels(direction, view, panel.size, dims)
                                 : psd_axes_labels(direction, view, panel.size, dims);
        EXPECT_GE(labels.size(), 4u) << at;
        const cv::Rect inside(cv::Point(0, 0), panel.size);
        for (size_t i = 0; i < labels.size(); ++i) {
          EXPECT_EQ(labels[i].box & inside, labels[i].box) << at << ": " << labels[i].text;
          for (size_t j = i + 1; j < labels.size(); ++j) {
            EXPECT_TRUE((labels[i].box & labels[j].box).empty())
                << at << ": " << labels[i].text << " over " << labels[j].text;
          }
        }
        cv::Mat canvas = cv::Mat::zeros(panel.size, CV_8UC4);
        if (spec) {
          draw_spec_axes(direction, view, canvas, dims);
        } else {
          draw_psd_axes(direction, view, canvas, dims);
        }
        const cv::Mat alpha = alpha_of(canvas);
        for (const PlacedLabel& label : labels) {
          EXPECT_GT(cv::countNonZero(alpha(label.box)), label.box.area() / 10) << at << label.text;
        }
      }
    }
  }
}

TEST_F(AxesTest, PsdAxesPutHighPowerTopOrRight) {
  const auto dims = make_dims();
  const PortalBounds bounds(1700000000.0, 1700000300.0, 1420.0e6, 1420.5e6, -10, 30);
  cv::Mat below = cv::Mat::zeros(300, 400, CV_8UC4);
  draw_psd_axes(0, bounds, below, dims);
  expect_bottom_axis(below, 1420.0, 1420.5, 0, dims);
  expect_left_axis(below, 30, -10, 0, dims);
  cv::Mat beside = cv::Mat::zeros(300, 400, CV_8UC4);
  draw_psd_axes(5, bounds, beside, dims);
  expect_left_axis(beside, 1420.5, 1420.0, 0, dims);
  expect_bottom_axis(beside, -10, 30, 0, dims);
}

// WCAG's relative luminance of an sRGB colour, and the contrast ratio of two luminances.
double luminance(const cv::Vec4b& rgba) {
  double l = 0.0;
  const double weights[3] = {0.2126, 0.7152, 0.0722};
  for (int c = 0; c < 3; ++c) {
    const double v = rgba[c] / 255.0;
    l += weights[c] * (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
  }
  return l;
}
double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// On the lightest and the darkest colour of every colour map (a power spectrum's background is a
// map colour), as the renderer lays the axes: every label and mark pixel is the white ink or its
// ring, no ink pixel meets the background (so its edge keeps the ink-against-ring contrast), and
// the ring or the ink stands out from the background by at least WCAG's 4.5:1 for text. White
// alone measured 1.3:1 on TWILIGHT's lightest colour.
TEST_F(AxesTest, LabelsKeepTheirContrastOnEveryColourMap) {
  const auto dims = make_dims();
  const PortalBounds bounds(1700000000.0, 1700000300.0, 1420.0e6, 1420.5e6, -10, 30);
  for (int map = 0; map <= cv::COLORMAP_DEEPGREEN; ++map) {
    const cv::Mat lut = get_colormap_lut(map);
    cv::Vec4b lightest, darkest;
    double high = -1.0, low = 2.0;
    for (int i = 0; i < 256; ++i) {
      const cv::Vec3b c = lut.at<cv::Vec3b>(i);
      const cv::Vec4b rgba(c[0], c[1], c[2], 255);
      if (luminance(rgba) > high) high = luminance(rgba), lightest = rgba;
      if (luminance(rgba) < low) low = luminance(rgba), darkest = rgba;
    }
    for (const cv::Vec4b& background : {lightest, darkest}) {
      SCOPED_TRACE(::testing::Message() << "map " << map << " on " << background);
      cv::Mat picture(300, 400, CV_8UC4,
                      cv::Scalar(background[0], background[1], background[2], background[3]));
      cv::Mat canvas = cv::Mat::zeros(picture.size(), CV_8UC4);
      draw_psd_axes(0, bounds, canvas, dims);
      lay_canvas(canvas, picture);
      const cv::Vec4b ink(255, 255, 255, 255), ring(1, 1, 1, 255);
      double best = contrast(luminance(ink), luminance(background));
      best = std::max(best, contrast(luminance(ring), luminance(background)));
      EXPECT_GE(best, 4.5);
      EXPECT_GE(contrast(luminance(ink), luminance(ring)), 7.0);
      int inked = 0;
      for (int y = 1; y + 1 < picture.rows; ++y) {
        for (int x = 1; x + 1 < picture.cols; ++x) {
          const cv::Vec4b p = picture.at<cv::Vec4b>(y, x);
          if (p != ink) continue;
          ++inked;
          for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
              const cv::Vec4b q = picture.at<cv::Vec4b>(y + dy, x + dx);
              ASSERT_TRUE(q == ink || q == ring) << "ink meets the background at " << x << "," << y;
            }
          }
        }
      }
      EXPECT_GT(inked, 200);  // the labels are there
    }
  }
}

TEST_F(AxesTest, MegahertzLabelsCarryTheDecimalsOfTheUnit) {
  const auto dims = make_dims();
  const AxisTicks ticks = make_horizontal_ticks(1420.0, 1420.5, 400, 0, dims);
  ASSERT_LT(ticks.exponent(), 0);
  for (int i = 0; i < 5; ++i) {
    const std::string label = ticks.major_tick(i).label();
    if (label == "0") continue;
    const auto dot = label.find('.');
    ASSERT_NE(dot, std::string::npos) << label;
    EXPECT_EQ(static_cast<int64_t>(label.size() - dot - 1), -ticks.exponent()) << label;
  }
}

TEST_F(AxesTest, DegenerateBoundsDrawNothingAndDoNotThrow) {
  const auto dims = make_dims();
  const double nan = std::nan("");
  const std::vector<PortalBounds> all_bad = {
      PortalBounds(5, 5, 1e6, 1e6, 3, 3),
      PortalBounds(nan, 5, nan, 1e6, nan, nan),
      // Extents that overflow to infinity (frequency is drawn in MHz, so it cannot).
      PortalBounds(-1e308, 1e308, 7, 7, -1e308, 1e308),
  };
  for (const PortalBounds& bounds : all_bad) {
    for (const int direction : {0, 1, 6}) {
      cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
      EXPECT_NO_THROW(draw_spec_axes(direction, bounds, canvas, dims));
      EXPECT_NO_THROW(draw_psd_axes(direction, bounds, canvas, dims));
      EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);
    }
  }
  // Huge but finite extents draw without undefined conversions.
  cv::Mat huge = cv::Mat::zeros(300, 400, CV_8UC4);
  EXPECT_NO_THROW(draw_spec_axes(1, PortalBounds(-1e300, 1e300, -1e300, 1e300, 0, 1), huge, dims));
  // Only the degenerate axis is left out.
  cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
  EXPECT_NO_THROW(draw_spec_axes(0, PortalBounds(5, 5, 1420.0e6, 1420.5e6, 0, 1), canvas, dims));
  expect_bottom_axis(canvas, 1420.0, 1420.5, 0, dims);
  EXPECT_EQ(cv::countNonZero(alpha_of(canvas)(cv::Rect(0, 0, 12, 250))), 0);
}

TEST_F(AxesTest, LayerIdentityAndPassesWithoutFont) {
  AxesLayer layer;
  EXPECT_STREQ(layer.get_id(), "com.tolvane.axes");
  EXPECT_FALSE(layer.is_tool());
  EXPECT_STREQ(layer.get_name(), "Axes");
  EXPECT_STREQ(layer.get_description(), "Shows axes on all plots");
  EXPECT_FALSE(layer.has_popup());  // nothing to set: no empty popup is promised
  EXPECT_TRUE(layer.get_extra_fields().empty());
  const PortalBounds bounds(0, 300, 1e9, 2e9, -10, 30);
  cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
  layer.render_spec(0, bounds, nullptr, canvas, nullptr);
  layer.render_psd(0, bounds, nullptr, canvas, nullptr);
  EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);
  layer.reload_config("");
  ASSERT_TRUE(layer.dims());
  EXPECT_EQ(layer.dims()->font_height, static_cast<int>(config_->font_size));
  layer.render_spec(0, bounds, nullptr, canvas, nullptr);
  EXPECT_GT(cv::countNonZero(alpha_of(canvas)), 0);
}

TEST_F(AxesTest, HostileFontKeepsTheEarlierOne) {
  AxesLayer layer;
  layer.reload_config("ignored");
  const auto good = layer.dims();
  ASSERT_TRUE(good);
  const fs::path share(config_->share_path);
  {
    std::ifstream in(share / config_->font, std::ios::binary);
    std::string bytes(1000, '\0');
    in.read(bytes.data(), 1000);
    std::ofstream(share / "cut.ttf", std::ios::binary) << bytes;
  }
  fs::create_directory(share / "dir.ttf");
  for (const std::string name : {"cut.ttf", "dir.ttf", "", "missing.ttf"}) {
    SCOPED_TRACE(name);
    config_->font = name;
    EXPECT_ANY_THROW(layer.reload_config(""));
    EXPECT_EQ(layer.dims(), good);
    cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
    layer.render_spec(1, PortalBounds(0, 300, 1e9, 2e9, -10, 30), nullptr, canvas, nullptr);
    EXPECT_GT(cv::countNonZero(alpha_of(canvas)), 0);
  }
  config_->font = "missing.ttf";
  try {
    layer.reload_config("");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "axisFontPath must exist!");
  }
  cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
  layer.render_psd(0, PortalBounds(0, 300, 1e9, 2e9, -10, 30), nullptr, canvas, nullptr);
  EXPECT_GT(cv::countNonZero(alpha_of(canvas)), 0);
  EXPECT_THROW(TickDimens("", cv::Scalar::all(255), 13, 10, 2, 5, 1, 5, -1, 8), std::runtime_error);
}

}  // namespace
}  // namespace tolvane
