#pragma once
// Whether the user accepted the end-user agreement of each program, kept in "engine_eula.yml" and
// "explorer_eula.yml" in the share directory: a YAML map whose key "accepted" holds the epoch
// seconds of acceptance, or null after a decline. Each program holds one record; only its GUI
// thread uses it (the flags are atomics all the same).
#include <atomic>
#include <filesystem>
#include <memory>

#include <spdlog/spdlog.h>

#include "tolvane/common/settings/config_struct.hpp"

namespace tolvane {

class Eula {
 public:
  // Reads both files from the share directory of the current settings (Config::config_struct).
  Eula();
  // Reads both files from `share_path` (no settings record held).
  explicit Eula(std::filesystem::path share_path);

  // Never throw: a file that cannot be read or understood counts as not accepted (warned).
  void load_engine_acceptance();
  void load_explorer_acceptance();

  // Reload both files first when an answer was set since the last query.
  bool is_engine_accepted();
  bool is_explorer_accepted();

  // Stores the answer in the flag and writes the program's file; the next query reads the files
  // again, so a failed write shows up there.
  void set_engine_accepted(bool accepted);
  void set_explorer_accepted(bool accepted);

  static constexpr const char* kEngineFile = "engine_eula.yml";
  static constexpr const char* kExplorerFile = "explorer_eula.yml";

 private:
  Eula(std::shared_ptr<ConfigStruct> config, std::filesystem::path share_path);
  bool load(const char* file_name) const;
  void write(const char* file_name, bool accepted) const;
  void reload_if_needed();

  std::atomic<bool> explorer_accepted_{false};
  std::atomic<bool> engine_accepted_{false};
  std::atomic<bool> reload_needed_{true};
  std::shared_ptr<ConfigStruct> config_;  // the settings current at construction
  std::filesystem::path share_path_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace tolvane
