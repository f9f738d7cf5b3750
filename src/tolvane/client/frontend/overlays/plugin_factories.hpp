#pragma once
// The registry of overlay plug-ins: loads the libraries of the share directory's folder
// plugins/explorer/overlay, checks that each can create an overlay and keeps its factory. The
// Explorer's plug-in thread runs the process-wide registry once, before it starts the backends;
// the libraries that passed stay loaded until the process ends. `mutex` serialises loading.
//
// The folder can be redirected through TOLVANE_SHARE, so the loader runs code only from absolute
// paths whose folder and file pass has_unsafe_permissions. A plug-in that crashes inside its
// factory or its overlay's destructor takes the process down; the logger is flushed before each
// library is loaded so that the last line names it.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "tolvane/client/frontend/overlay_interfaces.hpp"

namespace tolvane {

// The naming rule on a file's stem (its name without the last extension), compared as bytes:
// begins with "libtolvane_plugin_explorer_overlay_" and ends with "_rel" (the two may share the
// underscore, so "libtolvane_plugin_explorer_overlay_rel" passes).
inline constexpr std::string_view kOverlayPluginPrefix = "libtolvane_plugin_explorer_overlay_";
inline constexpr std::string_view kOverlayPluginSuffix = "_rel";

// Whether a file or folder with this owner, group and mode may not be trusted by a process whose
// user is `uid` and primary group `gid`: owned by neither that user nor root, writable by others,
// or writable by a group other than the user's primary group.
bool has_unsafe_permissions(uid_t owner, gid_t group, mode_t mode, uid_t uid, gid_t gid);

class PluginFactories {
 public:
  // `logger`: where the registry logs; null takes the logger "PluginFactories" when loading starts.
  explicit PluginFactories(std::shared_ptr<spdlog::logger> logger = nullptr);

  // The process-wide registry's load over Config::share_path()/plugins/explorer/overlay; once per
  // process, later calls return at once. File-system errors other than a missing folder throw
  // std::filesystem::filesystem_error (and leave the registry unloaded).
  static void load_overlay_plugins();
  static PluginFactories& instance();

  // Loads the plug-ins of `folder` once per registry: scans it, logs "Loaded {} overlay plugins"
  // and marks the registry loaded. Later calls change and log nothing.
  void load_from(const std::filesystem::path& folder);
  // Examines every entry of `folder` (not its sub-folders) and appends the factories of the
  // libraries that pass.
  void scan_overlay_plugin_dir(const std::filesystem::path& folder);
  // Loads one library and tries its factory once; the factory, or null after a warning.
  tolvane_plugins::OverlayFactory load_overlay_plugin(const std::filesystem::path& path);

  std::vector<tolvane_plugins::OverlayFactory> factories_snapshot();
  bool is_loaded();

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::vector<tolvane_plugins::OverlayFactory> factories_;
  std::mutex mutex_;
  bool loaded_ = false;
};

}  // namespace tolvane
