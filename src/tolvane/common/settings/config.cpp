/*
 * Implements Config on function-local statics: the record and the share path are guarded by one
 * recursive mutex, and the instance pointer is touched only on the main thread. The load first
 * publishes a default record. It then reads the file, compares it with the schema, checks and
 * rewrites paths in the YAML tree, and builds and publishes a new record. A step that fails
 * appends to error_text and returns, leaving the defaults current. write_instance renders the YAML
 * under the lock and writes the file outside it.
 */
#include "tolvane/common/settings/config.hpp"

#include <cstdio>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config_checks.hpp"
#include "tolvane/common/settings/config_file_write.hpp"
#include "tolvane/common/settings/config_schema.hpp"
#include "tolvane/common/settings/embedded_fonts.hpp"

namespace tolvane {

namespace fs = std::filesystem;

std::string Config::error_text;
std::string Config::config_file_path;

namespace {

// --- Process-wide state ---

std::recursive_mutex& state_mutex() {
  // Function-local statics are built on first call, so they can be used from any other
  // initialiser.
  static std::recursive_mutex m;
  return m;
}

// Guarded by state_mutex().
std::shared_ptr<ConfigStruct>& current_record() {
  static std::shared_ptr<ConfigStruct> record;
  return record;
}
fs::path& current_share_path() {
  static fs::path path;
  return path;
}

// Only create_instance/destroy_instance touch it, on the main thread.
std::shared_ptr<Config>& current_instance() {
  static std::shared_ptr<Config> instance;
  return instance;
}

void set_current_record(std::shared_ptr<ConfigStruct> record) {
  std::lock_guard lock(state_mutex());
  current_record() = std::move(record);
}

void set_share_path(const fs::path& path) {
  std::lock_guard lock(state_mutex());
  current_share_path() = path;
}

}  // namespace

// --- Instance ---

void Config::create_instance() {
  // The constructor is private, so make_shared cannot reach it and the pointer is made from new.
  std::shared_ptr<Config> config(new Config());
  current_instance() = std::move(config);
}

void Config::destroy_instance() {
  // The record is moved out under the lock and released after unlocking, so a ConfigStruct
  // destructor never runs with the mutex held.
  std::shared_ptr<ConfigStruct> record;
  {
    std::lock_guard lock(state_mutex());
    record = std::move(current_record());
    current_record().reset();
  }
  record.reset();
  current_instance().reset();
}

std::shared_ptr<ConfigStruct> Config::config_struct() {
  std::lock_guard lock(state_mutex());
  if (!current_record()) {
    throw std::runtime_error("Config::config_struct is null");
  }
  // Returns the shared record itself rather than a copy, so edits through it are seen by every
  // holder. Only the pointer copy is made under the lock.
  return current_record();
}

std::shared_ptr<const ConfigStruct> Config::snapshot() {
  std::lock_guard lock(state_mutex());
  if (!current_record()) {
    throw std::runtime_error("Config::config_struct is null");
  }
  // A deep copy made while locked, so a worker keeps a consistent record even while the GUI edits
  // the live one later.
  return std::make_shared<const ConfigStruct>(*current_record());
}

std::unique_lock<std::recursive_mutex> Config::edit_lock() {
  // The caller holds the mutex until the returned lock is destroyed. Being recursive, it can be
  // locked again on the same thread by write_instance.
  return std::unique_lock<std::recursive_mutex>(state_mutex());
}

fs::path Config::share_path() {
  std::lock_guard lock(state_mutex());
  return current_share_path();
}

void Config::write_instance() {
  std::string text;
  {
    // Only rendering the YAML happens under the lock. The file write and the fonts follow after
    // unlocking, so readers are not held up by disk I/O.
    std::lock_guard lock(state_mutex());
    if (!current_record()) {
      spdlog::critical("Config::write_instance() config_struct is null");
      return;
    }
    YAML::Emitter out;
    out << current_record()->to_yaml();
    text = out.c_str();
  }
  text += '\n';
  write_file_replacing(config_file_path, text, *get_logger("Config"));
  write_embedded_fonts();
}

Config::Config() : logger_(get_logger("Config")) { load(); }

Config::~Config() { logger_->debug("Config::~Config()"); }

// --- The load ---

void Config::load() {
  // Cleared first, so error_text lists only this load's problems.
  error_text.clear();
  auto defaults = std::make_shared<ConfigStruct>();
  // The settings file always sits in the default share directory from ConfigStruct's defaults,
  // even when the file names another share_path.
  const fs::path default_share = defaults->share_path;
  // The defaults are published before the file is read, so every early return below leaves a
  // usable record.
  set_current_record(defaults);
  set_share_path(default_share);
  config_file_path = (default_share / "tolvane_config.yml").string();

  const fs::file_status status = fs::status(config_file_path);  // throws unless found or missing
  // A path that exists but is not a regular file, such as a directory, is treated as missing, and
  // the defaults are written.
  if (!fs::is_regular_file(status)) {
    logger_->debug("Config file {} does not exist. Creating default config file.",
                   config_file_path);
    write_instance();
    return;
  }
  logger_->debug("Loading config file: {}", config_file_path);
  write_embedded_fonts(default_share);

  YAML::Node root;
  try {
    root = YAML::LoadFile(config_file_path);
  } catch (const std::exception& e) {
    error_text += fmt::format("* Unable to parse config file: {}\n", e.what());
    logger_->error("{}", error_text);
    return;
  }

  // The schema is parsed on every load. compare_schema only appends to error_text, so a non-empty
  // text means a mismatch.
  const YAML::Node schema = YAML::Load(std::string(config_schema_text()));
  compare_schema(root, schema, "", error_text);
  if (!error_text.empty()) {
    logger_->error("Schema comparison error: {}", error_text);
    return;
  }

  std::shared_ptr<ConfigStruct> record;
  try {
    // validate_directory may rewrite `share`, which it takes by reference. Writing the value back
    // into the tree makes the record and the saved file carry the checked form.
    std::string share = root["share_path"].as<std::string>();
    if (!validate_directory(share, "share_path", false, false)) {
      return;
    }
    root["share_path"] = share;
    // Published before the font checks, which resolve against share_path().
    set_share_path(share);
    // The text fonts are looked for in the configured share directory: put the built-in ones
    // there before checking.
    write_embedded_fonts(share);
    // Both fonts are required, and the first one that fails ends the load with the defaults in
    // place.
    for (const char* key : {"font", "font_bold"}) {
      std::string font = root["imgui"][key].as<std::string>();
      if (!validate_file_in_share(font, fmt::format("imgui.{}", key), true)) {
        return;
      }
      root["imgui"][key] = font;
    }

    // Range problems are added to error_text but do not stop the load.
    check_value_ranges(root, error_text);

    // A yaml-cpp Node is a handle into the tree, so the assignments below change root itself.
    for (YAML::Node backend : root["server"]["local_backends"]) {
      std::string directory = backend["data_directory"].as<std::string>();
      const bool usable =
          validate_directory(directory, "server.local_backends.data_directory", true, true);
      // An unusable data directory disables that backend instead of failing the load. The
      // directory may be created, and the check is quiet.
      backend["enable"] = usable;
      backend["data_directory"] = directory;
    }
    for (YAML::Node backend : root["server"]["http_backends"]) {
      YAML::Node ssl = backend["ssl"];
      // Only enabled backends with SSL enabled and a non-empty cacert are checked. A failing
      // cacert ends the load.
      if (!backend["enable"].as<bool>() || !ssl["enable"].as<bool>()) {
        continue;
      }
      std::string cacert = ssl["cacert"].as<std::string>();
      if (cacert.empty()) {
        continue;
      }
      if (!validate_file_in_share(cacert, "server.http_backends.ssl.cacert", false)) {
        return;
      }
      ssl["cacert"] = cacert;
    }

    check_language_and_loglevel(root, error_text);
    // The record is built from the amended tree, which carries the checked paths and the enable
    // flags.
    record = std::make_shared<ConfigStruct>(root);
  } catch (const YAML::Exception& e) {
    // The schema check admits only trees the steps above can read; this guards the invariant.
    error_text += fmt::format("* Unable to parse config file: {}\n", e.what());
    logger_->error("{}", error_text);
    return;
  }
  set_current_record(record);
  // Writing back persists the checked paths and the disabled backends to the file.
  write_instance();
}

// --- Path checks ---

bool Config::validate_directory(std::string& value, const std::string& label, bool create,
                                bool quiet) {
  // The context is rebuilt on each call, so it sees the share path as currently published.
  const PathCheckContext context{fs::path(config_file_path).parent_path(), share_path(), error_text,
                                 *logger_};
  return tolvane::validate_directory(context, value, label, create, quiet);
}

bool Config::validate_file_in_share(std::string& value, const std::string& label, bool required) {
  const PathCheckContext context{fs::path(config_file_path).parent_path(), share_path(), error_text,
                                 *logger_};
  return tolvane::validate_file_in_share(context, value, label, required);
}

// Tests openability rather than existence, so an existing file that cannot be read also gives
// false.
bool file_exists(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    return false;
  }
  std::fclose(file);
  return true;
}

}  // namespace tolvane
