#pragma once
// The Engine window's checks that need no window: the start-up check of the server settings, the
// add dialog's checks of a new local backend, the memory-limit slider's range by method (and,
// through help_windows.hpp, the split of the "How to use" text into its sections). Server calls
// them; tests call them directly.
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

#include "tolvane/common/settings/config_struct.hpp"
#include "tolvane/common/ui/help_windows.hpp"  // split_usage_text

namespace tolvane {

// The Engine's own check of its settings at start. With settings problems (`settings_errors` of 2
// characters or more) it returns them unchanged and touches nothing. Otherwise it returns one line
// per problem, each beginning with the settings key: a `local` value that is not require, allow or
// prevent; a repeated backend name (for the later index only; exact comparison); a data directory
// (${NAME} expanded) that is not a directory; and a data directory that cannot be inspected or
// created ("... cannot be created: {reason}"). Missing data directories of enabled backends are
// created with their parents, and, when no line was written, their downloads, public and prep
// folders. File-system errors never throw.
std::string validate_server_config(const ConfigStruct& config, const std::string& settings_errors,
                                   spdlog::logger& logger);

// The add dialog's refusal of a new local backend, or "" when it may be added. In order: an empty
// name, the reserved name "tolvane public" (any case), a name taken (any case) by a local
// backend's name or an HTTP backend's host or address, an empty directory, a directory that does
// not exist, a path that is not a directory. A path whose status cannot be read gives
// "Cannot access {path}: {reason}".
std::string check_new_local_backend(const ConfigStruct& config, const std::string& name,
                                    const std::string& directory);

// Appends the new local backend (enabled, hashes checked, populated) under Config::edit_lock().
// The active backend does not change.
void append_local_backend(ConfigStruct& config, const std::string& name,
                          const std::string& directory);

// The "Memory Limit" slider for a memory-limit method.
struct MemoryLimitRange {
  float minimum;
  float maximum;
  const char* format;
};
MemoryLimitRange memory_limit_range(int method);

}  // namespace tolvane
