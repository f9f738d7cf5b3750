// Tick sets of the viewer's axes: the nice numbers, the labels, the makers' tick counts and the
// faults below two ticks, at equal bounds and beyond the 64-bit range.
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "explorer_test_support.hpp"
#include "tolvane/client/frontend/overlays/axis_ticks.hpp"

namespace tolvane {
namespace {

class AxisTicksTest : public test::ExplorerSettings {
 protected:
  std::shared_ptr<TickDimens> make_dims() {
    const std::string font = (std::filesystem::path(config_->share_path) / config_->font).string();
    return std::make_shared<TickDimens>(font, cv::Scalar(255, 255, 255, 255), 13, 10, 2, 5, 1, 5,
                                        -1, 8);
  }
};

std::vector<std::string> labels_on_axis(const AxisTicks& ticks) {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    const MajorTick tick = ticks.major_tick(i);
    const double x = ticks.to_pixel(tick.value());
    if (x > static_cast<double>(ticks.length())) break;
    if (x >= 0) out.push_back(tick.label());
  }
  return out;
}

TEST(AxisTicks, EqualBoundsThrow) {
  test::ensure_explorer_loggers();
  try {
    AxisTicks ticks(5, 5, 100, 3, 0, nullptr);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Developer error: start == end");
  }
}

TEST(AxisTicks, NiceNumbersTable) {
  test::ensure_explorer_loggers();
  struct Case {
    double start, end;
    int count;
    double spacing, unit, first;
    int64_t multiplier, exponent;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {0, 100, 3, 50, 10, 0, 5, 1, {"0", "50", "100"}},
      {100, 0, 3, -50, -10, 100, 5, 1, {"100", "50", "0"}},
      {0, 1, 3, 0.5, 0.1, 0, 5, -1, {"0", "0.5", "1.0"}},
      // The range rounds up to 100: the tick at 100 lies beyond the axis end.
      {0, 70, 3, 50, 10, 0, 5, 1, {"0", "50"}},
      {-30.5, 12.25, 4, 20, 10, -40, 2, 1, {"-20", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " .. " << c.end);
    const AxisTicks ticks(c.start, c.end, 400, c.count, 0, nullptr);
    EXPECT_DOUBLE_EQ(ticks.spacing(), c.spacing);
    EXPECT_DOUBLE_EQ(ticks.unit(), c.unit);
    EXPECT_DOUBLE_EQ(ticks.first().value(), c.first);
    EXPECT_EQ(ticks.multiplier(), c.multiplier);
    EXPECT_EQ(ticks.exponent(), c.exponent);
    EXPECT_EQ(labels_on_axis(ticks), c.labels);
  }
  // Minor ticks fill the first interval and follow every unit.
  const AxisTicks ticks(0, 70, 400, 3, 0, nullptr);
  EXPECT_DOUBLE_EQ(ticks.minor_tick_value(0), -50);
  EXPECT_DOUBLE_EQ(ticks.minor_tick_value(6), 10);
  const AxisTicks reversed(100, 0, 400, 3, 0, nullptr);
  EXPECT_DOUBLE_EQ(reversed.to_pixel(100), 0);
  EXPECT_DOUBLE_EQ(reversed.to_pixel(0), 400);
  EXPECT_DOUBLE_EQ(reversed.to_pixel(50), 200);
}

TEST(AxisTicks, TimeFormatsByFirstDifferingField) {
  test::ensure_explorer_loggers();
  const double t = 1700000000.0;  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(AxisTicks(t, t + 30, 400, 3, 1, nullptr).format(), "{:%S}.{:03d}");
  EXPECT_EQ(AxisTicks(t, t + 300, 400, 3, 1, nullptr).format(), "{:%M:%S}.{:03d}");
  EXPECT_EQ(AxisTicks(t, t + 3600, 400, 3, 1, nullptr).format(), "{:%H:%M:%S}.{:03d}");
  EXPECT_EQ(AxisTicks(t, t + 86400, 400, 3, 1, nullptr).format(), "{:%m-%d %H:%M:%S}.{:03d}");
  const double last_second_2023 = 1704067199.0;
  EXPECT_EQ(AxisTicks(last_second_2023, last_second_2023 + 1, 400, 3, 1, nullptr).format(),
            "{:%Y-%m-%d %H:%M:%S}.{:03d}");
  EXPECT_EQ(AxisTicks(t, t + 30, 400, 3, 0, nullptr).format(), "");

  EXPECT_EQ(AxisTicks(t, t + 0.001, 400, 3, 1, nullptr).format(), "{:%S}.{:04d}");

  // The fraction is rounded to the digits shown, and one that rounds up to a whole second carries.
  EXPECT_EQ(MajorTick(t + 0.5, 1e-3, -3, 1, "{:%S}.{:03d}").label(), "20.500");
  EXPECT_EQ(MajorTick(t + 0.9996, 1e-3, -3, 1, "{:%S}.{:03d}").label(), "21.000");
  EXPECT_EQ(MajorTick(t + 0.9996, 1e-4, -4, 1, "{:%S}.{:04d}").label(), "20.9996");
  EXPECT_EQ(MajorTick(last_second_2023, 1, 0, 1, "{:%Y-%m-%d %H:%M:%S}.{:03d}").label(),
            "2023-12-31 23:59:59.000");
  EXPECT_EQ(
      MajorTick(last_second_2023 + 0.9999, 1e-3, -3, 1, "{:%Y-%m-%d %H:%M:%S}.{:03d}").label(),
      "2024-01-01 00:00:00.000");
}

// The time labels of a tick set, at spacings from seconds down to a tenth of a millisecond, at
// an epoch time whose ticks are not exact in binary: each label is its tick's time rounded to
// the digits shown, and no two neighbours share a label.
TEST(AxisTicks, TimeLabelsRoundAndTellNeighboursApart) {
  test::ensure_explorer_loggers();
  const double t = 1700000000.0;  // 2023-11-14 22:13:20 UTC
  struct Case {
    double start, end;
    int count;
    std::vector<std::string> labels;  // of the ticks from `start` to `end`
  };
  const Case cases[] = {
      {t, t + 4, 5, {"20.000", "21.000", "22.000", "23.000", "24.000"}},
      {t + 0.01, t + 0.05, 6, {"20.010", "20.020", "20.030", "20.040", "20.050"}},
      {t + 0.046, t + 0.056, 6, {"20.046", "20.048", "20.050", "20.052", "20.054", "20.056"}},
      {t + 0.013, t + 0.0145, 4, {"20.0130", "20.0135", "20.0140", "20.0145"}},
      {t + 0.013,
       t + 0.0135,
       6,
       {"20.0130", "20.0131", "20.0132", "20.0133", "20.0134", "20.0135"}},
  };
  for (const Case& c : cases) {
    const AxisTicks ticks(c.start, c.end, 1000, c.count, 1, nullptr);
    std::vector<std::string> labels;
    for (int i = 0; i < 20; ++i) {
      const MajorTick tick = ticks.major_tick(i);
      const double x = ticks.to_pixel(tick.value());
      if (x < -0.5 || x > 1000.5) continue;
      labels.push_back(tick.label());
    }
    EXPECT_EQ(labels, c.labels) << ticks.format() << " spacing " << ticks.spacing();
    for (size_t i = 1; i < labels.size(); ++i) EXPECT_NE(labels[i - 1], labels[i]);
  }
}

TEST(AxisTicks, LabelsOfSpecialAndHugeValues) {
  test::ensure_explorer_loggers();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(MajorTick(inf, 1, 0, 0, "").label(), "+Inf");
  EXPECT_EQ(MajorTick(-inf, 1, 0, 0, "").label(), "-Inf");
  EXPECT_EQ(MajorTick(std::nan(""), 1, 0, 0, "").label(), "NaN");
  EXPECT_EQ(MajorTick(0, 0.001, -3, 0, "").label(), "0");
  EXPECT_EQ(MajorTick(5, 1, 0, 2, "").label(), "");
  // Beyond the 64-bit range: no undefined conversion, an empty time label, a whole number label.
  std::string label = "x";
  EXPECT_NO_THROW(label = MajorTick(1e300, 1e299, 299, 1, "{:%S}.{:03d}").label());
  EXPECT_EQ(label, "");
  // In the 64-bit range but past what the calendar conversion takes.
  EXPECT_NO_THROW(label = MajorTick(9e18, 1e18, 18, 1, "{:%Y}.{:03d}").label());
  EXPECT_EQ(label, "");
  const AxisTicks huge(1e20, 2e20, 400, 3, 0, nullptr);
  EXPECT_EQ(huge.first().label(), "100000000000000000000");
  EXPECT_EQ(MajorTick(-3e19, 1e19, 19, 0, "").label(), "-30000000000000000000");
  // Snapping rounds halves away from zero.
  EXPECT_DOUBLE_EQ(MajorTick(25, 10, 1, 0, "").value(), 30);
  EXPECT_DOUBLE_EQ(MajorTick(-25, 10, 1, 0, "").value(), -30);
}

TEST_F(AxisTicksTest, TextSizeRaisedToFontHeight) {
  const auto dims = make_dims();
  EXPECT_EQ(dims->text_size("5").height, 13);
  EXPECT_GT(dims->text_size("00").width, dims->text_size("0").width);
  // One major tick per two label heights.
  EXPECT_EQ(make_vertical_ticks(0, 100, 400, 0, dims).count(), 15);
}

TEST_F(AxisTicksTest, HorizontalCountLeavesRoomBetweenLabels) {
  const auto dims = make_dims();
  for (const double end : {1.0, 123.0, 1e6, 1e12}) {
    SCOPED_TRACE(end);
    const AxisTicks ticks = make_horizontal_ticks(0, end, 400, 0, dims);
    ASSERT_FALSE(ticks.is_empty());
    EXPECT_GE(ticks.count(), 2);
    const double gap = 400 * ticks.spacing() / end;
    int widest = 0;
    for (const std::string& label : labels_on_axis(ticks)) {
      widest = std::max(widest, dims->text_size(label).width);
    }
    if (ticks.count() > 2) {
      EXPECT_LE(dims->text_size("00").width, gap - widest);
    }
  }
}

// Below two ticks the makers used to divide by zero or, with a zero spacing, measure for ever.
TEST_F(AxisTicksTest, ShortAxesGiveNoTicks) {
  const auto dims = make_dims();
  auto run = std::async(std::launch::async, [&] {
    std::vector<AxisTicks> sets;
    sets.push_back(make_vertical_ticks(0, 100, 10, 0, dims));
    sets.push_back(make_vertical_ticks(0, 100, 51, 0, dims));  // under four label heights
    sets.push_back(make_horizontal_ticks(0, 100, 10, 0, dims));
    sets.push_back(make_horizontal_ticks(1700000000.0, 1700086400.0, 60, 1, dims));  // one label
    sets.push_back(make_horizontal_ticks(0, std::nan(""), 400, 0, dims));
    sets.push_back(make_vertical_ticks(0, std::numeric_limits<double>::infinity(), 400, 0, dims));
    sets.push_back(AxisTicks(0, 100, 400, 1, 0, dims));
    sets.push_back(AxisTicks(0, 100, 400, 0, 0, dims));
    return sets;
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "hang";
  for (const AxisTicks& ticks : run.get()) {
    EXPECT_TRUE(ticks.is_empty());
    cv::Mat image = cv::Mat::zeros(60, 60, CV_8UC4);
    ticks.draw_horizontal(image, dims);
    ticks.draw_vertical(image, dims);
    EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
  }
}

TEST_F(AxisTicksTest, PutTextPlacesInkAboveBaselineOnRgbaRingedByTheOutline) {
  const auto dims = make_dims();
  cv::Mat image = cv::Mat::zeros(60, 100, CV_8UC4);
  dims->put_text(image, "50", cv::Point(20, 40));
  const cv::Vec4b white(255, 255, 255, 255), ring(1, 1, 1, 255);
  cv::Mat ink_mask, drawn;
  cv::inRange(image, white, white, ink_mask);
  cv::extractChannel(image, drawn, 3);
  std::vector<cv::Point> ink;
  cv::findNonZero(ink_mask, ink);
  ASSERT_FALSE(ink.empty());
  const cv::Rect box = cv::boundingRect(ink);
  EXPECT_GE(box.x, 20);
  EXPECT_LE(box.br().x, 20 + dims->text_size("50").width + 1);
  EXPECT_LE(box.br().y, 41);  // digits have no descender
  EXPECT_GE(box.y, 40 - 13);
  // Every pixel drawn is ink in the colour whole or the ring; the ring lies beside the ink, and
  // no ink pixel touches an undrawn one (the outline keeps the label's edge on any background).
  const auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < 100 && y < 60; };
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      const cv::Vec4b p = image.at<cv::Vec4b>(y, x);
      if (drawn.at<uchar>(y, x) == 0) continue;
      ASSERT_TRUE(p == white || p == ring) << x << "," << y;
      bool by_ink = false, by_nothing = false;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (!inside(x + dx, y + dy)) continue;
          by_ink = by_ink || ink_mask.at<uchar>(y + dy, x + dx) != 0;
          by_nothing = by_nothing || drawn.at<uchar>(y + dy, x + dx) == 0;
        }
      }
      if (p == ring) {
        EXPECT_TRUE(by_ink) << "ring away from the ink at " << x << "," << y;
      }
      if (p == white) {
        EXPECT_FALSE(by_nothing) << "ink without ring at " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace tolvane
