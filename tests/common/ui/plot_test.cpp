#include "tolvane/common/ui/plot.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/ui/headless_imgui.hpp"
#include "tolvane/common/ui/imgui_plot_context.hpp"
#include "tolvane/common/ui/plot_math.hpp"

using namespace tolvane;
using plot::Axis;
using plot::Range;

namespace {

constexpr double kT0 = 1.7e9;  // s since 1970

// Two overlapping recordings' boxes, as the file plot draws them, moved by `shift` seconds.
class PlotFrames : public ::testing::Test {
 protected:
  PlotFrames() { create_plot_context(); }
  ~PlotFrames() override { destroy_plot_context(); }

  void frame(int flags, double shift = 0.0) {
    imgui_.begin();
    if (plot::begin_plot("Bounds", ImVec2(560, 400))) {
      plot::setup_axis(Axis::X, "Frequency (MHz)", flags);
      plot::setup_axis(Axis::Y, "Time (UTC)", flags | plot::PlotAxisFlags_Invert,
                       plot::AxisScale::Time);
      box(1100, 1200, kT0 + shift, kT0 + shift + 300);
      box(1150, 1300, kT0 + shift + 200, kT0 + shift + 600);
      hovered_ = plot::is_plot_hovered();
      mouse_ = plot::plot_mouse_pos();
      plot::end_plot();
    }
    imgui_.end();
  }

  static void box(double lo, double hi, double start, double end) {
    const double f[5] = {lo, lo, hi, hi, lo};
    const double t[5] = {start, end, end, start, start};
    plot::plot_shaded(f + 1, t + 1, t + 3, 2, ImVec4(0, 0, 1, 0.5f));
    plot::plot_line(f, t, 5, ImVec4(1, 0, 0, 1), 1.0f);
  }

  PlotState& state() { return current_plot_context()->plots.begin()->second; }
  Range x() { return state().x.range; }
  Range y() { return state().y.range; }
  // The pixel nearest to a point of the data area given as fractions of its width and height
  // from its top left (ImGui works with whole mouse pixels).
  ImVec2 at(float fx, float fy) {
    const PlotState& s = state();
    return ImVec2(std::round(s.area_min[0] + fx * (s.area_max[0] - s.area_min[0])),
                  std::round(s.area_min[1] + fy * (s.area_max[1] - s.area_min[1])));
  }
  // The plot values of a pixel, for a range `r` of an axis (time grows downwards).
  double x_at(ImVec2 p, Range r) {
    const PlotState& s = state();
    return r.min + r.size() * (p.x - s.area_min[0]) / (s.area_max[0] - s.area_min[0]);
  }
  double y_at(ImVec2 p, Range r) {
    const PlotState& s = state();
    return r.min + r.size() * (p.y - s.area_min[1]) / (s.area_max[1] - s.area_min[1]);
  }
  void mouse(ImVec2 pos, bool right_down = false, float wheel = 0.0f) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pos;
    io.MouseDown[1] = right_down;
    io.MouseWheel = wheel;
  }

  HeadlessImGui imgui_;
  bool hovered_ = false;
  plot::PlotPoint mouse_;
};

void expect_range(Range actual, double min, double max) {
  EXPECT_NEAR(actual.min, min, 1e-6 * std::max(1.0, std::fabs(min)));
  EXPECT_NEAR(actual.max, max, 1e-6 * std::max(1.0, std::fabs(max)));
}

}  // namespace

TEST_F(PlotFrames, FitsOnItsFirstFrameAndWhenAskedOnlyThen) {
  frame(0);
  expect_range(x(), 1100 - 4, 1300 + 4);  // 2 % padding
  expect_range(y(), kT0 - 12, kT0 + 612);
  frame(0, 1000.0);  // the data moved: the view stays
  expect_range(y(), kT0 - 12, kT0 + 612);
  frame(plot::PlotAxisFlags_AutoFit, 1000.0);
  expect_range(y(), kT0 + 988, kT0 + 1612);
  frame(0, 0.0);
  expect_range(y(), kT0 + 988, kT0 + 1612);
  expect_range(x(), 1100 - 4, 1300 + 4);
}

TEST_F(PlotFrames, MousePositionIsInPlotCoordinatesWithTimeGrowingDownwards) {
  frame(0);
  mouse(at(0.25f, 0.75f));
  frame(0);
  frame(0);
  EXPECT_TRUE(hovered_);
  EXPECT_NEAR(mouse_.x, x_at(at(0.25f, 0.75f), x()), 1e-6);
  EXPECT_NEAR(mouse_.y, y_at(at(0.25f, 0.75f), y()), 1e-3);
  EXPECT_GT(mouse_.y, y().min + 0.7 * y().size());  // near the bottom: late
  mouse(ImVec2(at(0, 0).x - 20, at(0, 0.5f).y));    // over the time axis's labels
  frame(0);
  EXPECT_FALSE(hovered_);
}

TEST_F(PlotFrames, RightDragZoomsToTheBoxAndAFlatDragOnlyOneAxis) {
  frame(0);
  const Range x0 = x(), y0 = y();
  mouse(at(0.2f, 0.1f));
  frame(0);
  mouse(at(0.2f, 0.1f), true);
  frame(0);
  mouse(at(0.6f, 0.5f), true);
  frame(0);
  mouse(at(0.6f, 0.5f), false);
  frame(0);
  expect_range(x(), x_at(at(0.2f, 0.1f), x0), x_at(at(0.6f, 0.5f), x0));
  expect_range(y(), y_at(at(0.2f, 0.1f), y0), y_at(at(0.6f, 0.5f), y0));

  // Straight down: the frequency range stays.
  const Range x1 = x(), y1 = y();
  mouse(at(0.5f, 0.0f), true);
  frame(0);
  mouse(at(0.5f, 0.5f), true);
  frame(0);
  mouse(at(0.5f, 0.5f), false);
  frame(0);
  expect_range(x(), x1.min, x1.max);
  expect_range(y(), y1.min, y_at(at(0.5f, 0.5f), y1));
}

TEST_F(PlotFrames, WheelOverAnAxisZoomsThatAxisAndOverTheDataBoth) {
  frame(0);
  const Range x0 = x(), y0 = y();
  const ImVec2 over_time_axis(at(0, 0).x - 20, at(0, 0.5f).y);
  mouse(over_time_axis);
  frame(0);
  mouse(over_time_axis, false, 1.0f);
  frame(0);
  expect_range(x(), x0.min, x0.max);
  EXPECT_NEAR(y().size(), y0.size() * plot::wheel_zoom_factor(1.0f), 1e-6);

  const ImVec2 over_frequency_axis(at(0.5f, 1).x, at(0.5f, 1).y + 10);
  const Range y1 = y();
  mouse(over_frequency_axis, false, -1.0f);
  frame(0);
  EXPECT_NEAR(x().size(), x0.size() * plot::wheel_zoom_factor(-1.0f), 1e-6);
  expect_range(y(), y1.min, y1.max);

  const Range x2 = x(), y2 = y();
  mouse(at(0.5f, 0.5f), false, 2.0f);
  frame(0);
  EXPECT_LT(x().size(), x2.size());
  EXPECT_LT(y().size(), y2.size());
}

// 10,000 boxes need more than the 64k vertices that one draw list holds for a renderer without
// vertex offsets (ImGui asserts at Render): the plot leaves out what does not fit.
TEST(PlotDrawList, ManyItemsWithoutVertexOffsetsStayWithinOneDrawList) {
  HeadlessImGui imgui;
  create_plot_context();
  ASSERT_EQ(ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset, 0);
  for (int frame = 0; frame < 2; ++frame) {
    imgui.begin();
    ASSERT_TRUE(plot::begin_plot("Many", ImVec2(560, 400)));
    plot::setup_axis(Axis::X, "x", 0);
    plot::setup_axis(Axis::Y, "t", plot::PlotAxisFlags_Invert, plot::AxisScale::Time);
    for (int i = 0; i < 10000; ++i) {
      const double lo = i % 100, hi = lo + 1, s = kT0 + (i / 100) * 10.0, e = s + 9.0;
      const double f[5] = {lo, lo, hi, hi, lo};
      const double t[5] = {s, e, e, s, s};
      plot::plot_shaded(f + 1, t + 1, t + 3, 2, ImVec4(0, 0, 1, 0.5f));
      plot::plot_line(f, t, 5, ImVec4(1, 0, 0, 1), 1.0f);
    }
    plot::end_plot();
    EXPECT_LT(ImGui::GetWindowDrawList()->_VtxCurrentIdx, 65536u);
    imgui.end();  // Render: would assert beyond 64k vertices
  }
  destroy_plot_context();
}

// The Engine's frame loop catches an exception thrown inside a panel and draws on: a plot left
// open by it must not refuse every later frame.
TEST(PlotDrawList, APlotLeftOpenByAnEarlierFrameDoesNotBlockLaterOnes) {
  HeadlessImGui imgui;
  create_plot_context();
  imgui.begin();
  ASSERT_TRUE(plot::begin_plot("Left open", ImVec2(200, 200)));
  EXPECT_FALSE(plot::begin_plot("Nested", ImVec2(100, 100)));
  imgui.end();
  imgui.begin();
  EXPECT_TRUE(plot::begin_plot("Left open", ImVec2(200, 200)));
  plot::end_plot();
  imgui.end();
  destroy_plot_context();
}
