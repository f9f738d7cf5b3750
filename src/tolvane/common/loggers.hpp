#pragma once
// Named loggers. Every component takes its logger by name from spdlog's registry. The list of
// names is process-wide and guarded by one mutex, so child loggers may be made on any thread
// while other threads walk the list.
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace tolvane {

// Appends the names shared by both programs to the list.
void register_common_loggers();
// register_common_loggers, then the Engine's own names.
void register_engine_loggers();
// Adds further names (the Explorer's list) to the list.
void register_logger_names(const std::vector<std::string>& names);

// Creates the one coloured console sink (level info) and a trace-level logger per listed name.
// Every logger's sink list is {console, upload slot}: the upload slot is one distributing sink,
// shared like the console, that upload sinks are added to later while other threads log.
void create_loggers();

// Adds `sink` to the upload slot of every named logger (once per distinct slot; child loggers share
// their parent's). Safe while other threads log through those loggers. Throws "Logger {} not found"
// for a listed name without a registered logger; slots of loggers before it keep the sink.
void add_upload_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Work that must end before the loggers go, registered by the rooms above this one (the log
// uploader stops its thread here). A hook must not throw.
using LoggerShutdownHook = void (*)();

// Adds `hook` to the list that shutdown_loggers runs, in the order added; adding a hook that is
// already listed does nothing. Hooks stay listed for later shutdowns. Any thread.
void add_logger_shutdown_hook(LoggerShutdownHook hook);

// Runs the shutdown hooks (the log uploader waits for an upload in flight and drops queued ones),
// empties the upload slots and shuts spdlog down. The programs call it last.
void shutdown_loggers();

// Sets the level of the sink at `sink` (0 console, 1 upload) of every named logger. A logger that
// has no sink at that position is skipped. Throws "Logger {} not found" for an unregistered name.
void set_sink_level(int sink, spdlog::level::level_enum level);

// Maps the settings' loglevel (0 error ... 4 trace, 5 critical) to the console level and applies
// it; any other value leaves the console as it is. Returns whether a level was applied.
bool apply_console_log_level(int loglevel);

// The child logger "{parent}_{suffix}" (the parent itself for an empty suffix), made on first use
// as a copy of the parent with the same sinks. Throws "Parent logger {} not found".
std::shared_ptr<spdlog::logger> create_child_logger(const std::string& parent,
                                                    const std::string& suffix);

// A copy of the list of names, taken under its lock.
std::vector<std::string> logger_names_snapshot();

// The named logger, or the default logger when the name is not registered (tests, tools), or -
// once spdlog has been shut down and released its loggers - a logger without sinks: never null, so
// a thread that logs late at exit writes nowhere instead of through a released logger.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// spdlog's default logger, or the logger without sinks once spdlog has been shut down.
std::shared_ptr<spdlog::logger> default_or_silent_logger();

}  // namespace tolvane
