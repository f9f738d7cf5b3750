/*
 * Tests the plot math: value-to-pixel axis transforms, tick placement for linear and UTC time
 * axes, fitting a range to data, wheel zoom and drag-box ranges. Every test calls the free
 * functions directly, without ImGui, and compares values or tick labels. The time cases start at
 * kStart, an epoch-seconds instant with a fractional second.
 */
#include "tolvane/common/ui/plot_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tolvane::plot;

namespace {

// Pulls the label strings out of the ticks so that tick lists compare as plain vectors.
std::vector<std::string> labels(const std::vector<Tick>& ticks) {
  std::vector<std::string> out;
  for (const Tick& t : ticks) out.emplace_back(t.label);
  return out;
}

// 2024-03-05 14:29:57.3 UTC: an awkward start, so that every tick has to be rounded.
const double kStart = utc_seconds(2024, 3, 5) + 14 * 3600 + 29 * 60 + 57.3;

}  // namespace

TEST(PlotMath, TransformsRoundTripAndOrientAxes) {
  struct Case {
    Range range;
    double a, b;  // pixels of the axis ends, as the axis is drawn
    bool vertical, inverted;
    bool pixels_round_trip;  // epoch seconds over a short span cannot hold 1e-9 px
  };
  // Last case: near 1.7e9, one ulp is about 2.4e-7 s. At 670 px over 10 s (67 px/s), that is about
  // 1.6e-5 px, so the pixel round trip cannot meet 1e-9.
  const Case cases[] = {
      {{1100.0, 1900.0}, 40.0, 1240.0, false, false, true},
      {{-3.5, 2.25}, 10.0, 610.0, true, false, true},
      {{kStart, kStart + 3 * 86400.0}, 30.0, 700.0, true, true, true},
      {{kStart, kStart + 10.0}, 30.0, 700.0, true, true, false},
  };
  for (const Case& c : cases) {
    const AxisTransform t = c.vertical ? vertical_transform(c.range, c.a, c.b, c.inverted)
                                       : horizontal_transform(c.range, c.a, c.b);
    // Where min lands: left, bottom, or top when inverted.
    const double min_pixel = !c.vertical ? c.a : c.inverted ? c.a : c.b;
    EXPECT_NEAR(t.to_pixel(c.range.min), min_pixel, 1e-9);
    for (int i = 0; i <= 20; ++i) {
      // i/20 - 0.1 runs from 10% below min to 90% of the span, so values outside the range are
      // also checked.
      const double v = c.range.min + c.range.size() * (i / 20.0 - 0.1);
      // The tolerance scales with the value's magnitude, so epoch seconds are compared relative to
      // their size.
      EXPECT_NEAR(t.to_plot(t.to_pixel(v)), v, 1e-9 * std::max(1.0, std::fabs(v)));
      if (!c.pixels_round_trip) continue;
      // Pixels are spaced evenly from a to b.
      const double px = c.a + (c.b - c.a) * (i / 20.0);
      EXPECT_NEAR(t.to_pixel(t.to_plot(px)), px, 1e-9 * std::max(1.0, std::fabs(px)));
    }
  }
}

TEST(PlotMath, TimeTicksFallOnRoundUtcValuesWithIsoLabels) {
  struct Case {
    double span;
    double step;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {10.0,
       1.0,
       {"2024-03-05 14:29:58", "14:29:59", "14:30:00", "14:30:01", "14:30:02", "14:30:03",
        "14:30:04", "14:30:05", "14:30:06", "14:30:07"}},
      {3600.0, 600.0, {"2024-03-05 14:30", "14:40", "14:50", "15:00", "15:10", "15:20"}},
      {3 * 86400.0,
       43200.0,
       {"2024-03-06 00:00", "12:00", "2024-03-07 00:00", "12:00", "2024-03-08 00:00", "12:00"}},
  };
  std::vector<Tick> ticks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    // At most 10 ticks. Only the first label, and the first one after a date change, carry the
    // date.
    time_ticks(Range{kStart, kStart + c.span}, 10, ticks);
    EXPECT_EQ(labels(ticks), c.labels);
    for (const Tick& t : ticks) {
      // An exact zero remainder means every tick lies on a whole multiple of the step in epoch
      // seconds.
      EXPECT_EQ(std::fmod(t.value, c.step), 0.0) << t.label;
      EXPECT_GE(t.value, kStart);
      EXPECT_LE(t.value, kStart + c.span);
    }
  }

  // Calendar steps: quarters over two years, then years over decades, below a second in ms.
  time_ticks(Range{utc_seconds(2023, 11, 15), utc_seconds(2025, 11, 15)}, 10, ticks);
  EXPECT_EQ(labels(ticks), (std::vector<std::string>{"2024-01", "2024-04", "2024-07", "2024-10",
                                                     "2025-01", "2025-04", "2025-07", "2025-10"}));
  // The second quarter tick must sit exactly on the calendar boundary, not on a multiple of a
  // fixed number of seconds.
  EXPECT_EQ(ticks[1].value, utc_seconds(2024, 4, 1));
  time_ticks(Range{utc_seconds(1987, 6, 1), utc_seconds(2031, 6, 1)}, 5, ticks);
  EXPECT_EQ(labels(ticks), (std::vector<std::string>{"1990", "2000", "2010", "2020", "2030"}));
  // Over a span of about 46.5 ms with 5 ticks, the step is 10 ms and the labels show milliseconds.
  time_ticks(Range{kStart - 0.001, kStart + 0.0455}, 5, ticks);
  EXPECT_EQ(labels(ticks),
            (std::vector<std::string>{"2024-03-05 14:29:57.300", "14:29:57.310", "14:29:57.320",
                                      "14:29:57.330", "14:29:57.340"}));
}

TEST(PlotMath, LinearTicksUseOneTwoFiveSteps) {
  struct Case {
    Range range;
    int max_ticks;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {{1100.3, 1900.7}, 8, {"1200", "1400", "1600", "1800"}},
      {{0.05, 0.3}, 5, {"0.05", "0.10", "0.15", "0.20", "0.25", "0.30"}},
      {{-1.05, 1.05}, 4, {"-1", "0", "1"}},
  };
  std::vector<Tick> ticks;
  for (const Case& c : cases) {
    // The number of decimals follows the step: 0.05 gives two decimals, while whole-number steps
    // give none.
    linear_ticks(c.range, c.max_ticks, ticks);
    EXPECT_EQ(labels(ticks), c.labels);
  }
  // Nothing for an unusable range.
  for (const Range r : {Range{1, 1}, Range{2, 1}, Range{0, NAN}, Range{-INFINITY, 0}}) {
    linear_ticks(r, 5, ticks);
    EXPECT_TRUE(ticks.empty());
    time_ticks(r, 5, ticks);
    EXPECT_TRUE(ticks.empty());
  }
}

TEST(PlotMath, FitShowsTheDataWithPaddingAndKeepsTheRangeWithoutData) {
  Extent e;
  // With no data, the fallback range is returned unchanged.
  EXPECT_EQ(fit_range(e, 0.02, Range{3, 4}), (Range{3, 4}));
  e.add(NAN);
  EXPECT_TRUE(e.empty);
  e.add(1100.0);
  // A NaN adds nothing. A single value is widened by 0.5 on each side.
  EXPECT_EQ(fit_range(e, 0.02, Range{3, 4}), (Range{1099.5, 1100.5}));  // one value
  e.add(1900.0);
  e.add(1500.0);
  // A span of 800 times 0.02 gives 16 of padding on each side, so the range is 1084 to 1916.
  const Range r = fit_range(e, 0.02, Range{3, 4});
  EXPECT_DOUBLE_EQ(r.min, 1084.0);
  EXPECT_DOUBLE_EQ(r.max, 1916.0);
}

TEST(PlotMath, ZoomKeepsTheAnchorAndUndoes) {
  const Range r{kStart, kStart + 3600.0};
  const double anchor = kStart + 900.0;
  const Range in = zoom_range(r, anchor, wheel_zoom_factor(1.0f));
  EXPECT_LT(in.size(), r.size());
  // The anchor keeps its relative place.
  EXPECT_NEAR((anchor - in.min) / in.size(), 0.25, 1e-9);
  // A wheel step of -1 reverses +1, to within rounding.
  const Range back = zoom_range(in, anchor, wheel_zoom_factor(-1.0f));
  EXPECT_NEAR(back.min, r.min, 1e-6);
  EXPECT_NEAR(back.max, r.max, 1e-6);
  // Zooming in without end stops at a size that epoch seconds can still resolve.
  Range deep = r;
  // Halving 400 times would shrink 3600 s far below the resolution of epoch seconds, so
  // min_range_size(anchor) sets the floor.
  for (int i = 0; i < 400; ++i) deep = zoom_range(deep, anchor, 0.5);
  EXPECT_GE(deep.size(), min_range_size(anchor) * 0.999);
  EXPECT_LT(deep.min, deep.max);
  // A factor of zero or NaN leaves the range as it was.
  EXPECT_EQ(zoom_range(r, anchor, 0.0), r);
  EXPECT_EQ(zoom_range(r, anchor, NAN), r);
}

TEST(PlotMath, DragRangeOrdersTheBoxAndIgnoresAFlatDrag) {
  // A time axis drawn downwards from pixel 100 (min) to 500 (max).
  const AxisTransform t = vertical_transform(Range{0, 400}, 100, 500, true);
  // Pixel 300 maps to 200 and pixel 150 maps to 50. The drag runs upwards, so the result is put in
  // order.
  EXPECT_EQ(drag_range(t, 300, 150, 4), (Range{50, 200}));
  // A drag of 2 pixels, under the 4 passed, leaves the range as it was.
  EXPECT_EQ(drag_range(t, 300, 302, 4), (Range{0, 400}));
}
