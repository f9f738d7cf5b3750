#pragma once
// The registry of overlay plug-ins. The Explorer's plug-in thread calls load_overlay_plugins once,
// before it starts the backends. No plug-in library is loaded yet: the loader reports none.
namespace tolvane {

class PluginFactories {
 public:
  // Loads the overlay plug-ins; logs how many were loaded on the logger "PluginFactories".
  static void load_overlay_plugins();
};

}  // namespace tolvane
