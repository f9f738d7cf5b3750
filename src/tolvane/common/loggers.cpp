/*
 * Keeps a list of logger names, which must be registered before create_loggers. create_loggers
 * gives each name an spdlog logger with two shared sinks: index 0 is a colour console and index 1
 * is a distribution slot that later receives upload sinks. The loggers pass every level and the
 * sinks filter, so set_sink_level and apply_console_log_level act on sink 0 of each listed logger.
 * Child loggers clone a parent and join the list, so later changes reach them. shutdown_loggers
 * runs the registered hooks, empties the slots and shuts spdlog down; names and hooks each have
 * their own mutex.
 */
#include "tolvane/common/loggers.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <set>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace tolvane {

namespace {

std::mutex& names_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& names() {
  static std::vector<std::string> list;
  return list;
}

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

std::vector<LoggerShutdownHook>& hooks() {
  static std::vector<LoggerShutdownHook> list;
  return list;
}

void append_names_locked(const std::vector<std::string>& more) {
  auto& list = names();
  list.insert(list.end(), more.begin(), more.end());
}

const std::vector<std::string> kCommonNames = {"AnonAwsAuth", "AwsLogin", "Config", "Eula",
                                               "PluginFactories"};
const std::vector<std::string> kEngineNames = {
    "Engine",     "EngineProgress", "Stage1Plane", "Stage1",  "Stage1Writer",
    "IQPlane",    "IQWriter",       "GupHead",     "GupRead", "main",
    "TolCentral", "Server",         "Stage2",      "Stage3",  "Stage3Writer"};

}  // namespace

void register_common_loggers() {
  std::lock_guard lock(names_mutex());
  append_names_locked(kCommonNames);
}

void register_engine_loggers() {
  std::lock_guard lock(names_mutex());
  // The common names are appended here too, so calling both register functions lists them twice;
  // create_loggers then skips the second copy.
  append_names_locked(kCommonNames);
  append_names_locked(kEngineNames);
}

void register_logger_names(const std::vector<std::string>& more) {
  std::lock_guard lock(names_mutex());
  append_names_locked(more);
}

void create_loggers() {
  std::lock_guard lock(names_mutex());
  auto console =
      std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  // The console shows info and above until apply_console_log_level changes it.
  console->set_level(spdlog::level::info);
  // Upload sinks join this slot later; it locks its own list, so adding never races with logging.
  auto upload_slot = std::make_shared<spdlog::sinks::dist_sink_mt>();
  upload_slot->set_level(spdlog::level::trace);
  for (const auto& name : names()) {
    if (spdlog::get(name)) continue;  // created already (a second create_loggers in one process)
    // Every logger gets the same two sink objects, so one console and one slot serve them all.
    auto logger =
        std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{console, upload_slot});
    // Trace on the logger (and on the slot above) leaves each sink's own level to decide what
    // passes.
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
}

void set_sink_level(int sink, spdlog::level::level_enum level) {
  std::lock_guard lock(names_mutex());
  for (const auto& name : names()) {
    auto logger = spdlog::get(name);
    if (!logger) {
      // A listed name without a logger throws; because the sinks are shared, any earlier name has
      // already changed the sink's level.
      throw std::runtime_error(fmt::format("Logger {} not found", name));
    }
    auto& sinks = logger->sinks();
    // A sink index outside the logger's sink list is skipped.
    if (sink >= 0 && static_cast<size_t>(sink) < sinks.size()) {
      sinks[static_cast<size_t>(sink)]->set_level(level);
    }
  }
}

void add_upload_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  std::string missing;
  {
    std::lock_guard lock(names_mutex());
    // All loggers share one slot, so this set makes the sink join it once, not once per logger.
    std::set<spdlog::sinks::dist_sink_mt*> done;
    for (const auto& name : names()) {
      auto logger = spdlog::get(name);
      if (!logger) {
        missing = name;
        break;
      }
      // The logger's sink list is fixed after creation, so reading it here is safe.
      const auto& sinks = logger->sinks();
      if (sinks.size() < 2) continue;
      auto slot = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(sinks[1]);
      if (slot && done.insert(slot.get()).second) slot->add_sink(sink);
    }
  }
  // Thrown after the lock is released; any slot reached before the missing name keeps the sink.
  if (!missing.empty()) throw std::runtime_error(fmt::format("Logger {} not found", missing));
}

void add_logger_shutdown_hook(LoggerShutdownHook hook) {
  std::lock_guard lock(hooks_mutex());
  auto& list = hooks();
  // A hook equal to one already listed is not added again.
  if (std::find(list.begin(), list.end(), hook) == list.end()) list.push_back(hook);
}

void shutdown_loggers() {
  // The hooks run outside the list's lock: they may log, and may register further hooks.
  std::vector<LoggerShutdownHook> to_run;
  {
    std::lock_guard lock(hooks_mutex());
    to_run = hooks();
  }
  for (const auto hook : to_run) hook();
  // Upload sinks hold their login, whose own logger holds the upload slot: empty the slots so that
  // those logins are released (and their threads joined). They are released outside the slot's
  // lock, since a login logs while it ends.
  std::vector<std::shared_ptr<spdlog::sinks::sink>> released;
  {
    std::lock_guard lock(names_mutex());
    std::set<spdlog::sinks::dist_sink_mt*> done;
    for (const auto& name : names()) {
      auto logger = spdlog::get(name);
      if (!logger || logger->sinks().size() < 2) continue;
      auto slot = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(logger->sinks()[1]);
      if (!slot || !done.insert(slot.get()).second) continue;
      std::vector<std::shared_ptr<spdlog::sinks::sink>> none;
      released.insert(released.end(), slot->sinks().begin(), slot->sinks().end());
      // Each shared slot is emptied once; its sinks move to released.
      slot->set_sinks(std::move(none));
    }
  }
  released.clear();
  spdlog::shutdown();
}

bool apply_console_log_level(int loglevel) {
  spdlog::level::level_enum level;
  // 0 gives err, 1 warn, 2 info, 3 debug, 4 trace and 5 critical; any other value changes nothing
  // and returns false.
  switch (loglevel) {
    case 0:
      level = spdlog::level::err;
      break;
    case 1:
      level = spdlog::level::warn;
      break;
    case 2:
      level = spdlog::level::info;
      break;
    case 3:
      level = spdlog::level::debug;
      break;
    case 4:
      level = spdlog::level::trace;
      break;
    case 5:
      level = spdlog::level::critical;
      break;
    default:
      return false;
  }
  set_sink_level(0, level);
  return true;
}

std::shared_ptr<spdlog::logger> create_child_logger(const std::string& parent,
                                                    const std::string& suffix) {
  std::lock_guard lock(names_mutex());
  auto parent_logger = spdlog::get(parent);
  if (!parent_logger) {
    throw std::runtime_error(fmt::format("Parent logger {} not found", parent));
  }
  // An empty suffix returns the parent itself, not a clone.
  if (suffix.empty()) return parent_logger;
  const std::string name = fmt::format("{}_{}", parent, suffix);
  // Repeat calls with the same parent and suffix return the existing child, so each child is
  // listed once.
  if (auto existing = spdlog::get(name)) return existing;
  // clone copies the parent's sink pointers and level, so the child writes to the same console and
  // slot.
  auto child = parent_logger->clone(name);
  spdlog::register_logger(child);
  // Listing the child lets set_sink_level, add_upload_sink and shutdown_loggers reach it.
  names().push_back(name);
  return child;
}

std::vector<std::string> logger_names_snapshot() {
  std::lock_guard lock(names_mutex());
  return names();
}

std::shared_ptr<spdlog::logger> default_or_silent_logger() {
  if (auto logger = spdlog::default_logger()) return logger;
  // With no default logger, this sinkless logger is returned, so messages sent through it are
  // dropped.
  static const auto silent = std::make_shared<spdlog::logger>("silent");
  return silent;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  // An unknown name falls back to the default or silent logger instead of returning null.
  if (auto logger = spdlog::get(name)) return logger;
  return default_or_silent_logger();
}

}  // namespace tolvane
