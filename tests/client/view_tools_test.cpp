// The zoom-in, zoom-out and pan tools: the pixel-to-bounds mapping for both panels and every axis
// direction, what each tool requests in the frames of a drag, the zoom-in frame colours read from
// the canvas, and a null mouse state.
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "explorer_test_support.hpp"
#include "tolvane/client/frontend/colouring.hpp"
#include "tolvane/client/frontend/overlays/zoom_tools.hpp"
#include "tolvane/common/font_awesome.hpp"
#include "view_tool_test_support.hpp"

namespace tolvane {
namespace {

using tolvane_plugins::PortalBounds;

using test::drag;
using test::kOrigin;
using test::kShown;

// Pan and zoom-out ratios are single precision: about 1e-7 of a span.
void expect_bounds(const PortalBounds& got, const PortalBounds& want, double tolerance = 1e-4) {
  EXPECT_NEAR(got.time_min, want.time_min, tolerance);
  EXPECT_NEAR(got.time_max, want.time_max, tolerance);
  EXPECT_NEAR(got.freq_min, want.freq_min, tolerance);
  EXPECT_NEAR(got.freq_max, want.freq_max, tolerance);
  EXPECT_NEAR(got.power_min, want.power_min, tolerance);
  EXPECT_NEAR(got.power_max, want.power_max, tolerance);
}

class ZoomIn : public test::ExplorerSettings {};
class ZoomOut : public test::ExplorerSettings {};
class Pan : public test::ExplorerSettings {};

TEST_F(ZoomIn, SelectionToBoundsForEveryPanelAndDirection) {
  MouseState mouse;
  drag(mouse, ImVec2(100, 30), ImVec2(300, 90), false);
  struct Case {
    bool psd;
    int direction;
    PortalBounds want;
  };
  const Case cases[] = {
      {false, 0, PortalBounds(30, 90, 1100, 1300, -10, 30)},
      {false, 2, PortalBounds(210, 270, 1100, 1300, -10, 30)},
      {false, 1, PortalBounds(75, 225, 1040, 1120, -10, 30)},
      {false, 3, PortalBounds(75, 225, 1040, 1120, -10, 30)},  // symmetric selection in time
      {false, 5, PortalBounds(75, 225, 1280, 1360, -10, 30)},
      {false, 4, PortalBounds(30, 90, 1100, 1300, -10, 30)},
      {true, 0, PortalBounds(0, 300, 1100, 1300, 18, 26)},  // power_max on the top row
      {true, 1, PortalBounds(0, 300, 1040, 1120, 0, 20)},   // power_min at the left
      {true, 5, PortalBounds(0, 300, 1280, 1360, 0, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.psd ? "psd " : "spectrogram ") << c.direction);
    expect_bounds(c.psd ? selection_to_psd_bounds(mouse, c.direction, kShown)
                        : selection_to_spec_bounds(mouse, c.direction, kShown),
                  c.want);
  }
  // An asymmetric selection tells a backward frequency axis apart.
  drag(mouse, ImVec2(50, 0), ImVec2(150, 300), false);
  expect_bounds(selection_to_spec_bounds(mouse, 4, kShown),
                PortalBounds(0, 300, 1250, 1350, -10, 30));
}

TEST_F(ZoomIn, ToolIdentity) {
  ZoomInTool in;
  ZoomOutTool out;
  PanTool pan;
  EXPECT_STREQ(in.get_id(), "com.tolvane.zoom_in");
  EXPECT_STREQ(in.get_name(), ICON_FA_MAGNIFYING_GLASS_PLUS);
  EXPECT_STREQ(in.get_description(), "Zoom in by click and drag");
  EXPECT_FALSE(in.has_popup());  // nothing to set: no empty popup is promised
  EXPECT_STREQ(out.get_id(), "com.tolvane.zoom_out");
  EXPECT_STREQ(out.get_name(), "\xef\x80\x90");
  EXPECT_STREQ(out.get_description(), "Zoom out by click and drag");
  EXPECT_FALSE(out.has_popup());
  EXPECT_STREQ(pan.get_id(), "com.tolvane.pan");
  EXPECT_STREQ(pan.get_name(), "\xef\x81\x87");
  EXPECT_STREQ(pan.get_description(), "Pan by click and drag");
  for (tolvane_plugins::OverlayIface* tool : {static_cast<tolvane_plugins::OverlayIface*>(&in),
                                              static_cast<tolvane_plugins::OverlayIface*>(&out),
                                              static_cast<tolvane_plugins::OverlayIface*>(&pan)}) {
    EXPECT_TRUE(tool->is_tool());
    EXPECT_FALSE(tool->resets_on_knob_change());
    EXPECT_TRUE(tool->get_extra_fields().empty());
    EXPECT_EQ(tool->get_select_error(), "");
  }
}

TEST_F(ZoomIn, ReleaseRequestsTheSelectionAndDrawsNothing) {
  ZoomInTool tool;
  tool.reload_config("");
  MouseState mouse;
  drag(mouse, ImVec2(100, 30), ImVec2(300, 90), true);
  cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
  PortalBounds requested(kShown);
  tool.render_spec(0, kShown, &mouse, canvas, &requested);
  expect_bounds(requested, PortalBounds(30, 90, 1100, 1300, -10, 30));
  PortalBounds psd_requested(kShown);
  tool.render_psd(0, kShown, &mouse, canvas, &psd_requested);
  expect_bounds(psd_requested, PortalBounds(0, 300, 1100, 1300, 18, 26));
  EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);

  // A purely horizontal drag and a click request nothing.
  for (const ImVec2 to : {ImVec2(300, 30), ImVec2(100, 30)}) {
    drag(mouse, ImVec2(100, 30), to, true);
    PortalBounds unchanged(kShown);
    tool.render_spec(0, kShown, &mouse, canvas, &unchanged);
    EXPECT_EQ(unchanged, kShown);
  }
  // No mouse state: nothing at all.
  PortalBounds untouched(kShown);
  tool.render_spec(0, kShown, nullptr, canvas, &untouched);
  tool.render_psd(0, kShown, nullptr, canvas, &untouched);
  EXPECT_EQ(untouched, kShown);
  EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);
}

// The frame during a drag: 4 px in the colormap's entry 0 with a 1-px line of entry 255.
TEST_F(ZoomIn, FrameColoursFromTheColormap) {
  for (const int colormap : {21, 22, -1}) {
    SCOPED_TRACE(colormap);
    config_->colormap = colormap;
    ZoomInTool tool;
    test::LoggerCapture log("ZoomInTool");
    tool.reload_config("");
    const int used = (colormap == 21) ? 21 : 17;
    if (used == 17) {
      EXPECT_NE(log.text().find("warning Invalid colormap: " + std::to_string(colormap) +
                                ". Must be between 0 and 21. Using 17=CIVIDIS"),
                std::string::npos)
          << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
    const cv::Mat lut = get_colormap_lut(used);
    const auto low = lut.at<cv::Vec3b>(0);
    const auto high = lut.at<cv::Vec3b>(255);
    MouseState mouse;
    drag(mouse, ImVec2(100, 30), ImVec2(300, 90), false);
    cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
    PortalBounds requested(kShown);
    tool.render_spec(0, kShown, &mouse, canvas, &requested);
    EXPECT_EQ(requested, kShown);  // a drag in progress requests nothing yet
    // The left edge at mid-height: the inner line on the edge (anti-aliased into the outer
    // colour, so near entry 255), the outer band beside it.
    const auto line = canvas.at<cv::Vec4b>(60, 100);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(line[c], high[c], 32) << c;
    EXPECT_EQ(line[3], 255);
    EXPECT_EQ(canvas.at<cv::Vec4b>(60, 98), cv::Vec4b(low[0], low[1], low[2], 255));
    EXPECT_EQ(canvas.at<cv::Vec4b>(60, 102), cv::Vec4b(low[0], low[1], low[2], 255));
    EXPECT_EQ(canvas.at<cv::Vec4b>(60, 200), cv::Vec4b(0, 0, 0, 0));  // inside stays clear
    EXPECT_EQ(canvas.at<cv::Vec4b>(60, 90), cv::Vec4b(0, 0, 0, 0));
  }
}

TEST_F(ZoomOut, DragWidensAroundTheMouseDownPoint) {
  ZoomOutTool tool;
  MouseState mouse;
  // 400 px to the right and 300 px down from (100, 30): both spans double.
  drag(mouse, ImVec2(100, 30), ImVec2(500, 330), false);
  const auto delta = tool.zoom_delta(mouse);
  EXPECT_DOUBLE_EQ(delta.horizontal_factor, 0.5);
  EXPECT_DOUBLE_EQ(delta.vertical_factor, 0.5);
  EXPECT_DOUBLE_EQ(delta.x_offset, 50);
  EXPECT_DOUBLE_EQ(delta.y_offset, 15);
  cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
  PortalBounds requested(kShown);
  tool.render_spec(0, kShown, &mouse, canvas, &requested);
  // Frequency (x, forward): 1100 stays at pixel 100; time (y, forward): 30 s stays at row 30.
  expect_bounds(requested, PortalBounds(-30, 570, 900, 1700, -10, 30));
  // Time reversed: the value under row 30 (270 s) stays there.
  tool.render_spec(2, kShown, &mouse, canvas, &requested);
  expect_bounds(requested, PortalBounds(-270, 330, 900, 1700, -10, 30));
  // The power-spectrum panel: power (y, backward, top 30 dB) keeps 26 dB at row 30.
  tool.render_psd(0, kShown, &mouse, canvas, &requested);
  expect_bounds(requested, PortalBounds(0, 300, 900, 1700, -46, 34));

  // The release frame applies too; a horizontal drag or a click requests nothing.
  drag(mouse, ImVec2(100, 30), ImVec2(500, 31), true);
  PortalBounds released(kShown);
  tool.render_spec(0, kShown, &mouse, canvas, &released);
  EXPECT_NEAR(released.freq_max - released.freq_min, 800, 1e-9);
  EXPECT_NEAR(released.freq_min, 900, 1e-9);
  for (const ImVec2 to : {ImVec2(500, 30), ImVec2(100, 30)}) {
    drag(mouse, ImVec2(100, 30), to, false);
    PortalBounds unchanged(kShown);
    tool.render_spec(0, kShown, &mouse, canvas, &unchanged);
    EXPECT_EQ(unchanged, kShown);
  }
  // Neither dragging nor released, or no mouse state: nothing.
  MouseState idle;
  idle.set_size(ImVec2(400, 300));
  PortalBounds untouched(kShown);
  tool.render_spec(0, kShown, &idle, canvas, &untouched);
  tool.render_psd(0, kShown, nullptr, canvas, &untouched);
  EXPECT_EQ(untouched, kShown);
  EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);
}

TEST_F(Pan, ContentFollowsTheMouse) {
  PanTool tool;
  MouseState mouse;
  cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
  struct Case {
    bool psd;
    int direction;
    ImVec2 to;
    PortalBounds want;
  };
  const Case cases[] = {
      // Dragging down with time running down moves to earlier times; right moves to lower
      // frequencies.
      {false, 0, ImVec2(200, 130), PortalBounds(-100, 200, 900, 1300, -10, 30)},
      {false, 6, ImVec2(200, 130), PortalBounds(100, 400, 1100, 1500, -10, 30)},
      {false, 1, ImVec2(200, 130), PortalBounds(-75, 225, 2600.0 / 3, 3800.0 / 3, -10, 30)},
      // Horizontal only: one axis moves.
      {false, 0, ImVec2(200, 30), PortalBounds(0, 300, 900, 1300, -10, 30)},
      // Power runs up the panel: dragging down raises it.
      {true, 0, ImVec2(100, 105), PortalBounds(0, 300, 1000, 1400, 0, 40)},
      {true, 1, ImVec2(200, 30), PortalBounds(0, 300, 1000, 1400, -20, 20)},
      // A click writes the shown bounds.
      {false, 0, ImVec2(100, 30), kShown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.psd ? "psd " : "spectrogram ") << c.direction);
    drag(mouse, ImVec2(100, 30), c.to, false);
    PortalBounds requested(kShown);
    if (c.psd) {
      tool.render_psd(c.direction, kShown, &mouse, canvas, &requested);
    } else {
      tool.render_spec(c.direction, kShown, &mouse, canvas, &requested);
    }
    expect_bounds(requested, c.want);
  }
  PortalBounds untouched(kShown);
  tool.render_spec(0, kShown, nullptr, canvas, &untouched);
  EXPECT_EQ(untouched, kShown);
  EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);
}

}  // namespace
}  // namespace tolvane
