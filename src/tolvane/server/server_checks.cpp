/*
 * Checks settings and new backend entries against the file system without drawing anything.
 * validate_server_config reports bad settings values and makes missing data directories, and
 * check_new_local_backend vets the add dialog's fields. append_local_backend and
 * memory_limit_range serve the configuration window. File-system calls use the std::error_code
 * overloads, so failures become message text instead of exceptions.
 */
#include "tolvane/server/server_checks.hpp"

#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "tolvane/common/settings/config.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Only ASCII A to Z are folded; every other byte, UTF-8 sequences included, passes unchanged, so
// "Ä" and "ä" stay different names.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Makes `dir` (with its parents when `parents`) unless it exists. Returns the error text, or "".
std::string ensure_directory(const fs::path& dir, bool parents, const char* what,
                             spdlog::logger& logger) {
  std::error_code ec;
  // A failed existence check is reported as an error, not treated as a missing directory.
  const bool exists = fs::exists(dir, ec);
  if (ec) return ec.message();
  if (exists) return {};
  logger.debug("Creating {} directory: {}", what, dir.string());
  if (parents) {
    fs::create_directories(dir, ec);
  } else {
    fs::create_directory(dir, ec);
  }
  // Without `parents`, a missing parent makes the creation fail, and its reason is returned.
  return ec ? ec.message() : std::string();
}

}  // namespace

std::string validate_server_config(const ConfigStruct& config, const std::string& settings_errors,
                                   spdlog::logger& logger) {
  // Errors from loading the settings replace this check entirely; no directory is made.
  if (settings_errors.size() >= 2) return settings_errors;

  std::string errors;
  const std::string& local = config.tolvane_public_local;
  if (local != "require" && local != "allow" && local != "prevent") {
    errors += "server.local must be one of: require, allow, prevent\n";
  }

  const auto& backends = config.local_backends;
  // Each name is compared with all earlier names, and the break reports each later duplicate once:
  // names a, b, a, a give lines for indexes 2 and 3.
  for (size_t i = 0; i < backends.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (backends[j].name == backends[i].name) {
        errors +=
            fmt::format("server.local_backends[{}].name = {} is not unique\n", i, backends[i].name);
        break;
      }
    }
  }

  for (size_t i = 0; i < backends.size(); ++i) {
    const LocalBackendConfig& backend = backends[i];
    // Disabled backends are neither created nor checked.
    if (!backend.enable) continue;
    const fs::path dir = backend.data_directory_path();
    if (std::string why = ensure_directory(dir, true, "data", logger); !why.empty()) {
      errors += fmt::format("server.local_backends[{}].data_directory = {} cannot be created: {}\n",
                            i, backend.data_directory, why);
      // A failed creation skips the directory-type test for that backend.
      continue;
    }
    std::error_code ec;
    // Needed because ensure_directory returns "" for any existing path, even one that is a file.
    const bool is_directory = fs::is_directory(dir, ec);
    if (ec) {
      errors += fmt::format("server.local_backends[{}].data_directory = {} cannot be created: {}\n",
                            i, backend.data_directory, ec.message());
    } else if (!is_directory) {
      errors += fmt::format("server.local_backends[{}].data_directory = {} is not a directory\n", i,
                            backend.data_directory);
    }
  }
  // The sub-folders are made only when every earlier check passed, so settings with errors never
  // get new folders.
  if (!errors.empty()) return errors;

  for (size_t i = 0; i < backends.size(); ++i) {
    const LocalBackendConfig& backend = backends[i];
    if (!backend.enable) continue;
    const std::pair<fs::path, const char*> folders[] = {{backend.downloads_path(), "download"},
                                                        {backend.public_path(), "public"},
                                                        {backend.prep_path(), "prep"}};
    for (const auto& [folder, what] : folders) {
      if (std::string why = ensure_directory(folder, false, what, logger); !why.empty()) {
        errors +=
            fmt::format("server.local_backends[{}].data_directory = {} cannot be created: {}\n", i,
                        backend.data_directory, why);
        // Only the first failing folder of a backend is reported.
        break;
      }
    }
  }
  return errors;
}

std::string check_new_local_backend(const ConfigStruct& config, const std::string& name,
                                    const std::string& directory) {
  // Names are collected lower-cased, so "Data" clashes with an existing "data".
  std::set<std::string> taken;
  for (const LocalBackendConfig& backend : config.local_backends) {
    taken.insert(ascii_lower(backend.name));
  }
  for (const HttpBackendConfig& backend : config.http_backends) {
    taken.insert(ascii_lower(backend.host));
    taken.insert(ascii_lower(backend.address));
  }
  const std::string lower = ascii_lower(name);
  // The order of the tests sets the message: an empty name is reported before an empty directory.
  if (name.empty()) return "Must specify a name";
  if (lower == "tolvane public") return "Name is reserved";
  if (taken.count(lower) != 0) return "Name is not unique";
  if (directory.empty()) return "Must specify a directory";
  std::error_code ec;
  const fs::file_status status = fs::status(directory, ec);
  // not_found is tested before the error code, because status also sets an error for a missing
  // path, and that case gets its own message.
  if (status.type() == fs::file_type::not_found) return "Directory doesn't exist";
  if (ec) return fmt::format("Cannot access {}: {}", directory, ec.message());
  if (!fs::is_directory(status)) return "This isn't a directory";
  return {};
}

void append_local_backend(ConfigStruct& config, const std::string& name,
                          const std::string& directory) {
  // The backend is built before the lock is taken, so only the push_back happens under it.
  LocalBackendConfig backend(name, directory, true);
  const auto lock = Config::edit_lock();
  config.local_backends.push_back(std::move(backend));
}

MemoryLimitRange memory_limit_range(int method) {
  // Cases 0 and 1 are the percent methods and 2 and 3 the GB methods, in the order of the
  // configuration window's combo; any other value gets 0 to 100 percent.
  switch (method) {
    case 0:
      return {10.0f, 80.0f, "%.1f %%"};
    case 1:
      return {20.0f, 90.0f, "%.1f %%"};
    case 2:
    case 3:
      return {1.0f, 64.0f, "%.1f GB"};
    default:
      return {0.0f, 100.0f, "%.1f %%"};
  }
}

}  // namespace tolvane
