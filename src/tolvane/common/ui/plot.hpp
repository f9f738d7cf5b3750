#pragma once
// A small two-axis plot drawn with ImGui's draw list: filled quads and outline polylines in plot
// coordinates, a linear or UTC time scale per axis, grid and tick labels, no legend. The user
// zooms with a right-button drag (box zoom) and the mouse wheel (over the data area: both axes;
// over an axis: that axis). Axis ranges live across frames in the current PlotContext
// (imgui_plot_context.hpp); a plot fits its data on its first frame and whenever an axis is set
// up with PlotAxisFlags_AutoFit. GUI thread only, inside an ImGui window, between NewFrame and
// Render:
//
//   if (plot::begin_plot("Title", size)) {
//     plot::setup_axis(plot::Axis::X, "x", flags);
//     plot::setup_axis(plot::Axis::Y, "t", flags | plot::PlotAxisFlags_Invert,
//     plot::AxisScale::Time); plot::plot_shaded(...); plot::plot_line(...); plot::end_plot();
//   }
//
// Items are drawn in end_plot, after any fit, in the order submitted.
#include <imgui.h>

#include "tolvane/common/ui/plot_math.hpp"

namespace tolvane::plot {

// Axis flags (values as the callers store them in their settings of a plot).
enum PlotAxisFlags_ : int {
  PlotAxisFlags_None = 0,
  PlotAxisFlags_Invert = 1 << 10,   // values grow towards the left / downwards
  PlotAxisFlags_AutoFit = 1 << 11,  // fit the range to this frame's items (the caller clears it
                                    // after one frame to fit once)
};

enum class Axis { X, Y };
enum class AxisScale { Linear, Time };  // Time: seconds since 1970, shown in UTC

struct PlotPoint {
  double x = 0.0;
  double y = 0.0;
};

// Starts the plot `title` ("##" hides the rest from view, as in ImGui) of `size` pixels (a size
// of 0 or less takes the available width / height). False when there is no plot context or no
// room: then nothing else of this plot is called, not even end_plot.
bool begin_plot(const char* title, ImVec2 size);

// The axis's label (kept by pointer until end_plot), flags and scale. Call before the items.
void setup_axis(Axis axis, const char* label, int flags, AxisScale scale = AxisScale::Linear);

// Fills the band between the curves (xs, ys1) and (xs, ys2) of `count` points, one quad per
// segment; with count 2 a box.
void plot_shaded(const double* xs, const double* ys1, const double* ys2, int count, ImVec4 colour);
// A polyline through `count` points.
void plot_line(const double* xs, const double* ys, int count, ImVec4 colour, float weight);

// Whether the mouse is over the data area of the current plot (and nothing covers it).
bool is_plot_hovered();
// The mouse position in the current plot's coordinates (as of the ranges at begin_plot).
PlotPoint plot_mouse_pos();
// The current range of an axis.
Range axis_range(Axis axis);

// Takes the zoom input, fits when asked, draws everything and ends the plot.
void end_plot();

}  // namespace tolvane::plot
