#include "tolvane/client/frontend/overlays/plugin_factories.hpp"

#include "tolvane/common/loggers.hpp"

namespace tolvane {

void PluginFactories::load_overlay_plugins() {
  get_logger("PluginFactories")->info("Loaded 0 overlay plugins");
}

}  // namespace tolvane
