#pragma once
// The plotting context that lives beside the ImGui context for the whole run of the window. It
// holds what plots share between frames; the Engine's file plot adds to it. One current context
// per process, created and destroyed by imgui_utils::setup / teardown on the GUI thread only.
namespace tolvane {

struct PlotContext {
  int frames_drawn = 0;  // frames in which any plot was drawn, for diagnostics
};

// Creates the current context, replacing (and destroying) any earlier one.
PlotContext* create_plot_context();
// Destroys the current context; harmless when there is none.
void destroy_plot_context();
// The current context, or null outside setup/teardown.
PlotContext* current_plot_context();

}  // namespace tolvane
