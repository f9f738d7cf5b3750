// The portal's time slider text, and both sliders drawn headless.
#include "tolvane/common/ui/sliders.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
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

TEST(ViewerHelpers, UtcTimeTextRoundsToItsDigits) {
  struct Case {
    double value;
    const char* pattern;
    int digits;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1.5, kPortalPattern, 3, "Center Time: 1970-01-01 00:00:01.500"},
      {0.0, "%H:%M:%S", 3, "00:00:00.000"},
      // A typed .05 is stored as .04999...: rounded, it reads as typed.
      {1418086800.05, kPortalPattern, 3, "Center Time: 2014-12-09 01:00:00.050"},
      {1418086800.05, kPortalPattern, 6, "Center Time: 2014-12-09 01:00:00.050000"},
      {1418086800.000123, "%S", 6, "00.000123"},
      {1700000000.9999, "%Y-%m-%d %H:%M:%S", 3, "2023-11-14 22:13:21.000"},  // carries
      {86399.9996, "%j %T", 3, "002 00:00:00.000"},                          // into the next day
      {86399.0625, "%j %T", 3, "001 23:59:59.063"},
      {1.25, "%S", 0, "01"},
      {1.75, "%S", 0, "02"},
      {1.5, "%S", 12, "01.500000000"},  // at most nanoseconds
      {2.25, "%%", 3, "%.250"},
      {2.25, "", 3, ".250"},  // nothing to format: just the fraction
      {2.25, "%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y", 3, ".250"},  // 80 characters do not fit
      // No calendar time: empty.
      {kNaN, kPortalPattern, 3, ""},
      {kInf, kPortalPattern, 3, ""},
      {-kInf, kPortalPattern, 3, ""},
      {1e300, kPortalPattern, 3, ""},
      {1e17, kPortalPattern, 3, ""},  // fits time_t, but its year does not fit the calendar's int
      {-0.5, kPortalPattern, 3, ""},  // before 1970
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imgui_utils::utc_time_text(c.value, c.pattern, c.digits), c.text) << c.value;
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

// A power of -0.001 dB once read "Min Power: -0.00 dB": a value that rounds to zero at the
// format's precision is drawn without a sign; the value itself stays until the user moves it.
TEST(ViewerHelpers, SlidersNeverShowANegativeZero) {
  struct Case {
    double value;
    const char* format;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {-0.001, "Min Power: %0.2f dB", "Min Power: 0.00 dB"},
      {-0.0, "Max Power: %0.2f dB", "Max Power: 0.00 dB"},
      {-0.004999, "%.2f", "0.00"},
      {-0.005001, "%.2f", "-0.01"},
      {-0.4, "%.0f", "0"},
      {-2e-7, "%.6f MHz", "0.000000 MHz"},
      {-3.5, "%.1f", "-3.5"},
      {0.001, "%.2f", "0.00"},
  };
  HeadlessImGui gui;
  gui.begin();
  for (const Case& c : cases) {
    double value = c.value;
    ImGui::PushID(&c);
    imgui_utils::slider_double("##p", value, -10.0, 10.0, c.format, 0);
    ImGui::PopID();
    EXPECT_EQ(value, c.value);
  }
  const std::string logged = gui.end();
  for (const Case& c : cases) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), c.format,
                  imgui_utils::without_negative_zero(c.format, c.value));
    EXPECT_STREQ(text.data(), c.shown) << c.value;
    EXPECT_NE(logged.find(c.shown), std::string::npos) << c.shown << " in " << logged;
  }
  EXPECT_EQ(logged.find("-0.00"), std::string::npos) << logged;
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

// One frame of `draw` with the mouse at `mouse` (button `down`, Ctrl `ctrl`) and `typed` keyed
// in; returns the text ImGui drew (through the clipboard: a tooltip's window ends the log).
template <typename Draw>
std::string slider_frame(HeadlessImGui& gui, Draw draw, ImVec2 mouse, bool down, bool ctrl,
                         const std::string& typed = "") {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = mouse;
  io.MouseDown[0] = down;
  io.KeyCtrl = ctrl;
  for (const char c : typed) io.AddInputCharacter(c);
  gui.begin_through_popup();
  draw();
  return gui.end_through_popup();
}

std::string field_text(ImGuiID id) {
  const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (state == nullptr) return "(closed)";
  std::string text(static_cast<size_t>(state->CurLenW) * 4 + 1, '\0');
  ImTextStrToUtf8(text.data(), static_cast<int>(text.size()), state->TextW.Data,
                  state->TextW.Data + state->CurLenW);
  return text.c_str();
}

// The face shows its own text; a Ctrl+click opens a field holding the number it takes (not the
// face cut to 31 characters, which Dear ImGui would put there), the tooltip says what that number
// is, and a typed number becomes the value.
TEST(ViewerHelpers, CtrlClickFieldHoldsTheNumberAndTheHintItsUnit) {
  HeadlessImGui gui;
  double t = 1418086800.05;
  const char* hint = "Ctrl+click to type the center time in seconds since 1970 (UTC)";
  ImVec2 centre(-1, -1);
  ImGuiID id = 0;
  const auto draw = [&] {
    id = ImGui::GetID("##t");
    imgui_utils::slider_double_face("##t", t, 1e9, 2e9,
                                    {.text = imgui_utils::utc_time_text(t, kPortalPattern, 6),
                                     .input_format = "%.6f",
                                     .hint = hint},
                                    ImGuiSliderFlags_AlwaysClamp);
    centre = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                    (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
  };
  const std::string face = slider_frame(gui, draw, ImVec2(-100, -100), false, false);
  EXPECT_NE(face.find("Center Time: 2014-12-09 01:00:00.050000"), std::string::npos) << face;
  EXPECT_EQ(face.find(hint), std::string::npos);  // not hovered
  slider_frame(gui, draw, centre, true, true);    // Ctrl+click
  EXPECT_EQ(field_text(id), "1418086800.050000");
  const std::string open = slider_frame(gui, draw, centre, false, false);
  EXPECT_EQ(field_text(id), "1418086800.050000");
  EXPECT_NE(open.find(hint), std::string::npos) << open;
  EXPECT_EQ(t, 1418086800.05);
  slider_frame(gui, draw, centre, false, false, "1418086801.25");
  EXPECT_EQ(t, 1418086801.25);
}

// A logarithmic slider from a microsecond to a day, at a day: its "%.2f" (the day's four
// significant digits) would let Dear ImGui tell values from 0 only down to 0.01 and squeeze
// everything below into the slider's end. A click a tenth of the way along lands in the
// microseconds; at 20 us the field holds the seconds.
TEST(ViewerHelpers, LogarithmicFaceSliderReachesItsSmallestEnd) {
  HeadlessImGui gui;
  double d = 86400.0;
  std::string format = "%.2f";
  ImVec2 left, right;
  ImGuiID id = 0;
  const auto draw = [&] {
    id = ImGui::GetID("##d");
    imgui_utils::slider_double_face("##d", d, 1e-6, 86400.0,
                                    {.text = "Duration", .input_format = format},
                                    ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_Logarithmic);
    left = ImGui::GetItemRectMin();
    right = ImGui::GetItemRectMax();
  };
  slider_frame(gui, draw, ImVec2(-100, -100), false, false);
  const ImVec2 tenth(left.x + 0.1f * (right.x - left.x), (left.y + right.y) / 2);
  slider_frame(gui, draw, tenth, true, false);
  slider_frame(gui, draw, tenth, false, false);
  EXPECT_GT(d, 1e-6);
  EXPECT_LT(d, 1e-4);

  d = 20e-6;
  format = "%.8f";
  slider_frame(gui, draw, ImVec2(-100, -100), false, false);
  slider_frame(gui, draw, ImVec2(left.x + 1, (left.y + right.y) / 2), true, true);
  EXPECT_EQ(field_text(id), "0.00002000");
}
