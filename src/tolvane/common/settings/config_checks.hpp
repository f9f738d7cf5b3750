#pragma once
// The checks that run on a loaded settings tree after the schema check: value checks correct
// numbers and choices in place and report each correction; path checks expand references, make
// names absolute and report unusable directories and files. Every problem appends one line,
// ending with "\n", to the error text. Called by the settings load on the main thread; they keep
// no state of their own.
#include <filesystem>
#include <string>

#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

namespace tolvane {

// What a path check resolves against and reports to.
struct PathCheckContext {
  std::filesystem::path settings_directory;  // relative directories are taken here
  std::filesystem::path share_directory;     // relative file names are taken here
  std::string& error_text;
  spdlog::logger& logger;
};

// Rewrites `value` to its expanded absolute form and tells whether it names a directory,
// creating a missing one when `create` is set. A path whose status cannot be read (a link loop,
// a denied or dead folder) fails with "* {label} {value} cannot be read: {reason}"; `quiet` keeps
// that line, a failed creation's and a "not a directory" one out of the error text (logged only),
// so that one data directory disables its backend without stopping the load. On an unresolvable
// reference `value` is left as written. Throws nothing for the file system.
bool validate_directory(const PathCheckContext& context, std::string& value,
                        const std::string& label, bool create, bool quiet);

// Rewrites `value` like validate_directory (relative names in the share directory) and tells
// whether it names a regular file, or names nothing and is not `required`; a status that cannot
// be read is a failure with its line.
bool validate_file_in_share(const PathCheckContext& context, std::string& value,
                            const std::string& label, bool required);

// The range checks that run before the backends' path checks: every real value finite, then time
// direction, audible range, memory limit and method, minimum disk space, current local backend,
// font size and window sizes.
void check_value_ranges(YAML::Node root, std::string& error_text);

// The checks that run after the backends' path checks: language and log level.
void check_language_and_loglevel(YAML::Node root, std::string& error_text);

}  // namespace tolvane
