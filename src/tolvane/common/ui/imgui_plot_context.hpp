#pragma once
// The plotting context that lives beside the ImGui context for the whole run of the window. It
// holds what plots share between frames: each plot's axis ranges and zoom drag (kept across
// frames) and its per-frame buffers (reused, so a steady frame allocates nothing). One current
// context per process, created and destroyed by imgui_utils::setup / teardown on the GUI thread
// only; plot.hpp draws with it.
#include <unordered_map>
#include <vector>

#include "tolvane/common/ui/plot_math.hpp"

namespace tolvane {

// One axis of a plot.
struct PlotAxisState {
  plot::Range range;              // kept across frames
  int flags = 0;                  // as set up this frame
  bool time_scale = false;        // as set up this frame
  const char* label = nullptr;    // the caller's text, valid for this frame only
  plot::Extent extent;            // of this frame's items
  std::vector<plot::Tick> ticks;  // of this frame
  float label_width = 0.0f;       // widest tick label of this frame, in pixels
};

// One item submitted to a plot this frame: `count` points from `first` of PlotState::points,
// either filled quads (four points each) or one polyline.
struct PlotItem {
  bool filled = false;
  int first = 0;
  int count = 0;
  unsigned colour = 0;  // ImU32
  float weight = 1.0f;
};

// A plot's state, keyed in PlotContext by its ImGui id.
struct PlotState {
  PlotAxisState x;
  PlotAxisState y;
  bool fitted = false;     // the first frame fits to the data once
  bool selecting = false;  // a right-button box zoom is being dragged
  int last_frame = -1;     // ImGui's number of the last frame that drew it
  float select_from[2] = {0.0f, 0.0f};
  // This frame: the whole frame and the data area in screen pixels, and whether it is hovered.
  float frame_min[2] = {0.0f, 0.0f};
  float frame_max[2] = {0.0f, 0.0f};
  float area_min[2] = {0.0f, 0.0f};
  float area_max[2] = {0.0f, 0.0f};
  bool item_hovered = false;
  bool laid_out = false;            // the area above is this frame's
  const char* title_end = nullptr;  // end of the shown part of the title (before "##")
  const char* title = nullptr;
  std::vector<PlotItem> items;
  std::vector<double> points;  // x, y pairs
};

struct PlotContext {
  int frames_drawn = 0;  // frames in which any plot was drawn, for diagnostics
  int last_frame = -1;   // ImGui's number of the last of them
  std::unordered_map<unsigned, PlotState> plots;
  PlotState* current = nullptr;  // between begin_plot and end_plot
};

// Creates the current context, replacing (and destroying) any earlier one.
PlotContext* create_plot_context();
// Destroys the current context; harmless when there is none.
void destroy_plot_context();
// The current context, or null outside setup/teardown.
PlotContext* current_plot_context();

}  // namespace tolvane
