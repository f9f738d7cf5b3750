#pragma once
// The process-wide settings: finds the share directory, loads "tolvane_config.yml" (or writes it
// with defaults on first run), checks it against the schema and the value and path rules, builds
// the current ConfigStruct and writes the file back. Problems never throw at the caller: they
// become lines of Config::error_text ("* ...\n" each) that the applications show.
//
// Threads: create_instance/destroy_instance run on the main thread before the readers start and
// after they are joined. config_struct() hands out the live record for the GUI thread, which edits
// it while holding edit_lock() and then calls write_instance(). Worker threads read only
// snapshot(), a copy taken under the same lock. error_text is written by the load and afterwards
// only on the GUI thread.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/common/settings/config_struct.hpp"

namespace tolvane {

class Config {
 public:
  // Runs the whole load and keeps the new Config as the process-wide instance, releasing any
  // previous one. Throws only std::filesystem::filesystem_error (a refused status query of the
  // settings file itself, a default share directory that cannot be made) and the UUID
  // generator's std::system_error.
  static void create_instance();
  // Releases the current record, then the instance. Holders of the record keep it alive.
  static void destroy_instance();

  // The live current record (edits through it are edits of the settings). Throws
  // std::runtime_error "Config::config_struct is null" when there is none.
  static std::shared_ptr<ConfigStruct> config_struct();
  // A copy of the current record taken under the edit lock, for worker threads. Throws like
  // config_struct().
  static std::shared_ptr<const ConfigStruct> snapshot();
  // Held by the GUI thread while it edits the live record. Recursive, so an editor may call
  // write_instance() while holding it.
  static std::unique_lock<std::recursive_mutex> edit_lock();

  // The share directory (empty before the first load).
  static std::filesystem::path share_path();

  // Writes the current record to the settings file (temporary file and rename), then the fonts.
  // Failures are logged, not reported; without a record it only logs.
  static void write_instance();

  // The user-facing problems of the last load (and of the applications' own checks).
  static std::string error_text;
  // The settings file, in the default share directory.
  static std::string config_file_path;

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  ~Config();

  // Path checks of the load; see config_checks.hpp. They log on this Config's logger and append to
  // error_text.
  bool validate_directory(std::string& value, const std::string& label, bool create, bool quiet);
  bool validate_file_in_share(std::string& value, const std::string& label, bool required);

 private:
  Config();  // the load
  void load();

  std::shared_ptr<spdlog::logger> logger_;
};

// True when the named file can be opened for reading.
bool file_exists(const std::string& path);

}  // namespace tolvane
