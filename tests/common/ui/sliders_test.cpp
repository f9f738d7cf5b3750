// The portal's time slider text, and both sliders drawn headless.
#include "tolvane/common/ui/sliders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/ui/headless_imgui.hpp"

using namespace tolvane;

namespace {
const char* kPortalPattern = "Center Time: %Y-%m-%d %H:%M:%S";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(ViewerHelpers, UtcTimeTextTruncatesToMilliseconds) {
  struct Case {
    double value;
    const char* pattern;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1.5, kPortalPattern, "Center Time: 1970-01-01 00:00:01.500"},
      {0.0, "%H:%M:%S", "00:00:00.000"},
      {1700000000.9999, "%Y-%m-%d %H:%M:%S", "2023-11-14 22:13:20.999"},  // not rounded up
      {86399.0625, "%j %T", "001 23:59:59.062"},
      {2.25, "%%", "%.250"},
      {2.25, "", ".250"},  // nothing to format: just the milliseconds
      {2.25, "%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y", ".250"},  // 80 characters do not fit
      // No calendar time: empty.
      {kNaN, kPortalPattern, ""},
      {kInf, kPortalPattern, ""},
      {-kInf, kPortalPattern, ""},
      {1e300, kPortalPattern, ""},
      {1e17, kPortalPattern, ""},  // fits time_t, but its year does not fit the calendar's int
      {-0.5, kPortalPattern, ""},  // before 1970
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imgui_utils::utc_time_text(c.value, c.pattern), c.text) << c.value;
  }
}

TEST(ViewerHelpers, SlidersShowTheirTextAndAreDrawnForAnyValue) {
  HeadlessImGui gui;
  gui.begin();
  double t = 1.5;
  EXPECT_FALSE(imgui_utils::slider_utc_time("##t", t, 0.0, 10.0, kPortalPattern, 0));
  // A '%' that strftime puts out is shown as it is, not read as a format.
  double odd = 3.0;
  imgui_utils::slider_utc_time("##p", odd, 0.0, 10.0, "100%% at %S%s", 0);
  double power = 42.0;
  EXPECT_FALSE(imgui_utils::slider_double("##d", power, 0.0, 100.0, "%.1f dB", 0));
  for (double v : {kNaN, kInf, -kInf, 1e300}) {
    ImGui::PushID(&v);
    const auto before = ImGui::GetCursorPosY();
    imgui_utils::slider_utc_time("##bad", v, 0.0, 2e300, kPortalPattern, 0);
    EXPECT_GT(ImGui::GetCursorPosY(), before);  // still drawn
    ImGui::PopID();
  }
  const std::string logged = gui.end();
  EXPECT_NE(logged.find("Center Time: 1970-01-01 00:00:01.500"), std::string::npos) << logged;
  EXPECT_NE(logged.find("100% at 033.000"), std::string::npos) << logged;
  EXPECT_NE(logged.find("42.0 dB"), std::string::npos) << logged;
  EXPECT_EQ(t, 1.5);
}

// Dear ImGui aborts the program when a double slider's end lies beyond +-DBL_MAX / 2; a
// collection's values reach the portal's sliders, so no range may get there unclamped.
TEST(ViewerHelpers, SliderRangesAreClampedOrderedAndFreeOfNaN) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kHalf = kMax / 2;
  struct Case {
    double min, max;
    double lo, hi;
  };
  const std::vector<Case> cases = {
      {0.0, 10.0, 0.0, 10.0},          // unchanged
      {-1e308, 1e308, -kHalf, kHalf},  // huge ends
      {kMax, kMax, kHalf, kHalf},      // the unset power pair's minimum, both ends
      {kMax, -kMax, -kHalf, kHalf},    // reversed: put in order
      {5.0, -3.0, -3.0, 5.0},         {-kInf, kInf, -kHalf, kHalf},
      {kNaN, 4.0, 4.0, 4.0},  // a NaN end takes the other
      {4.0, kNaN, 4.0, 4.0},          {kNaN, kNaN, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const auto r = imgui_utils::slider_range(c.min, c.max);
    EXPECT_EQ(r.min, c.lo) << c.min << " " << c.max;
    EXPECT_EQ(r.max, c.hi) << c.min << " " << c.max;
  }

  // Drawn with every such range, as the portal's knobs are: no abort, and the stored value is
  // left as it is until the user moves the slider.
  HeadlessImGui gui;
  gui.begin();
  int id = 0;
  for (const auto& c : cases) {
    for (double v : {0.0, kNaN, -1e308, kMax}) {
      double value = v;
      ImGui::PushID(++id);
      EXPECT_FALSE(
          imgui_utils::slider_double("##k", value, c.min, c.max, "%.2f",
                                     ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_Logarithmic));
      ImGui::PopID();
      if (std::isnan(v)) {
        EXPECT_TRUE(std::isnan(value));
      } else {
        EXPECT_EQ(value, v);
      }
    }
  }
  gui.end();
}
