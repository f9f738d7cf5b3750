#include "tolvane/client/frontend/overlays/plugin_factories.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {

namespace {

std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "no error text";
}

// Empty when `path` (links followed) may be trusted, else why not.
std::string unsafe_reason(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (has_unsafe_permissions(st.st_uid, st.st_gid, st.st_mode, ::geteuid(), ::getegid())) {
    return "unsafe";
  }
  return "";
}

}  // namespace

bool has_unsafe_permissions(uid_t owner, gid_t group, mode_t mode, uid_t uid, gid_t gid) {
  if (owner != uid && owner != 0) return true;
  if ((mode & S_IWOTH) != 0) return true;
  // Debian's user-private groups make umask 002 common: the user's own group may write.
  return (mode & S_IWGRP) != 0 && group != gid;
}

PluginFactories::PluginFactories(std::shared_ptr<spdlog::logger> logger)
    : logger_(std::move(logger)) {}

PluginFactories& PluginFactories::instance() {
  static PluginFactories registry;
  return registry;
}

void PluginFactories::load_overlay_plugins() {
  instance().load_from(Config::share_path() / "plugins" / "explorer" / "overlay");
}

void PluginFactories::load_from(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  if (loaded_) return;
  if (!logger_) logger_ = get_logger("PluginFactories");
  scan_overlay_plugin_dir(std::filesystem::absolute(folder));
  // At info, not debug: the release console shows no debug lines and this one tells what ran.
  logger_->info("Loaded {} overlay plugins", factories_.size());
  loaded_ = true;
}

void PluginFactories::scan_overlay_plugin_dir(const std::filesystem::path& folder) {
  if (!logger_) logger_ = get_logger("PluginFactories");
  if (!std::filesystem::exists(folder)) {
    logger_->info("Overlay plugins directory ({}) does not exist. Skipping overlay plugin load",
                  folder.string());
    return;
  }
  // Whoever may write into the folder may place a library in it.
  if (!unsafe_reason(folder).empty()) {
    logger_->warn("{} has unsafe permissions, skip", folder.string());
    return;
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) {
      logger_->debug("{} not a file, skip", entry.path().string());
      continue;
    }
    const std::string stem = entry.path().stem().string();
    if (!stem.starts_with(kOverlayPluginPrefix)) {
      logger_->info("{} doesn't match prefix, skip", stem);
      continue;
    }
    if (!stem.ends_with(kOverlayPluginSuffix)) {
      logger_->info("{} doesn't match suffix, skip", stem);
      continue;
    }
    if (!unsafe_reason(entry.path()).empty()) {
      logger_->warn("{} has unsafe permissions, skip", entry.path().string());
      continue;
    }
    logger_->info("Attempting to load matching file: {}", stem);
    // A library that crashes while loading ends the process: this line must be out by then.
    logger_->flush();
    if (auto factory = load_overlay_plugin(entry.path())) factories_.push_back(factory);
  }
}

tolvane_plugins::OverlayFactory PluginFactories::load_overlay_plugin(
    const std::filesystem::path& path) {
  if (!logger_) logger_ = get_logger("PluginFactories");
  // Absolute, so that dlopen never searches the library path for it.
  const std::string file = std::filesystem::absolute(path).string();
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    logger_->warn("Failed to load overlay plugin: {} ({})", file, last_dl_error());
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(handle, tolvane_plugins::kOverlayFactorySymbol);
  if (symbol == nullptr) {
    logger_->warn("Failed to locate module entry point. ({})", last_dl_error());
    dlclose(handle);
    return nullptr;
  }
  const auto factory = reinterpret_cast<tolvane_plugins::OverlayFactory>(symbol);
  // On the failures below the library stays loaded: code of it may still be referenced (an
  // exception object's type, a half-run static initialiser).
  tolvane_plugins::OverlayIface* overlay = nullptr;
  try {
    overlay = factory();
  } catch (const std::exception& e) {
    logger_->warn("Failed to create overlay plugin: {}", e.what());
    return nullptr;
  } catch (...) {
    logger_->warn("Failed to create overlay plugin: unknown exception");
    return nullptr;
  }
  if (overlay == nullptr) {
    logger_->warn("Failed to create overlay plugin.");
    return nullptr;
  }
  delete overlay;
  return factory;
}

std::vector<tolvane_plugins::OverlayFactory> PluginFactories::factories_snapshot() {
  std::lock_guard lock(mutex_);
  return factories_;
}

bool PluginFactories::is_loaded() {
  std::lock_guard lock(mutex_);
  return loaded_;
}

}  // namespace tolvane
