/*
 * Holds the one process-wide PlotContext in a unique_ptr: creating replaces and frees any earlier
 * context, destroying frees it, and current returns it or null.
 */
#include "tolvane/common/ui/imgui_plot_context.hpp"

#include <memory>

namespace tolvane {
namespace {
std::unique_ptr<PlotContext> g_plot_context;  // GUI thread only
}

PlotContext* create_plot_context() {
  // Assigning frees the earlier context, so pointers returned before this call no longer point to
  // a live context.
  g_plot_context = std::make_unique<PlotContext>();
  return g_plot_context.get();
}

void destroy_plot_context() { g_plot_context.reset(); }

PlotContext* current_plot_context() { return g_plot_context.get(); }

}  // namespace tolvane
