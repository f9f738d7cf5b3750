/*
 * Builds the settings record from built-in defaults or from a tree that has already been checked
 * and corrected, and turns a record back into a tree for storing. The YAML constructor reads every
 * key by its path and appends one backend config per list entry; to_yaml writes the same keys in
 * the same nesting. The UUID and the text table are made afresh in both constructors and are never
 * written. shareable_tag_image_path builds the per-tag image name below share_path and makes its
 * folder.
 */
#include "tolvane/common/settings/config_struct.hpp"

#include <filesystem>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "tolvane/common/platform.hpp"
#include "tolvane/common/random_id.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Uses the error-code overloads and throws filesystem_error named after the failed call, so a
// status query that fails, not only a missing folder, stops construction instead of reading as
// absent.
fs::path ensure_default_share_directory() {
  const fs::path share = get_default_share_path();
  std::error_code ec;
  const bool exists = fs::exists(share, ec);
  if (ec) {
    throw fs::filesystem_error("exists", share, ec);
  }
  if (!exists) {
    fs::create_directories(share, ec);
    if (ec) {
      throw fs::filesystem_error("create_directories", share, ec);
    }
  }
  return share;
}

}  // namespace

// local_backends(1) gives one default-constructed local backend; http_backends stays empty.
ConfigStruct::ConfigStruct()
    // Absolute, so that paths resolved against the settings file's folder stay put when the
    // share directory is given as a relative TOLVANE_SHARE.
    : share_path(fs::absolute(ensure_default_share_directory()).lexically_normal().string()),
      uuid(generate_uuid()),
      local_backends(1),
      strings(make_english_strings()) {}

// Every member is assigned from the tree; the backend vectors start empty here, unlike in the
// default constructor, so their sizes equal the file's lists.
ConfigStruct::ConfigStruct(const YAML::Node& root) {
  spdlog::trace("Loading ConfigStruct from YAML");
  language = root["language"].as<int32_t>();
  loglevel = root["loglevel"].as<int32_t>();
  const YAML::Node imgui = root["imgui"];
  enable_viewports = imgui["enable_viewports"].as<bool>();
  enable_dark_mode = imgui["enable_dark_mode"].as<bool>();
  font = imgui["font"].as<std::string>();
  font_bold = imgui["font_bold"].as<std::string>();
  font_size = imgui["font_size"].as<float>();
  share_path = root["share_path"].as<std::string>();

  const YAML::Node client = root["client"];
  client_display_width = client["imgui"]["display_size"]["width"].as<int32_t>();
  client_display_height = client["imgui"]["display_size"]["height"].as<int32_t>();
  const YAML::Node portal = client["portal"];
  colormap = portal["colormap"].as<int32_t>();
  portal_default_width = portal["default_size"]["width"].as<int32_t>();
  portal_default_height = portal["default_size"]["height"].as<int32_t>();
  time_direction = portal["time_direction"].as<int32_t>();
  audible_min = portal["audible_range"]["min"].as<float>();
  audible_max = portal["audible_range"]["max"].as<float>();

  const YAML::Node server = root["server"];
  server_display_width = server["imgui"]["display_size"]["width"].as<int32_t>();
  server_display_height = server["imgui"]["display_size"]["height"].as<int32_t>();
  // A fresh UUID on every load, so two records built from the same tree differ here.
  uuid = generate_uuid();
  const YAML::Node engine = server["engine"];
  memory_limit_method = engine["memory_limit_method"].as<int32_t>();
  // Held as float, although the value checks read this key as double.
  memory_limit = engine["memory_limit"].as<float>();
  iq_default = engine["iq_default"].as<bool>();
  min_disk_space_gb = engine["min_disk_space_GB"].as<float>();
  tolvane_public_local = server["tolvane_public"]["local"].as<std::string>();
  current_local_backend = server["current_local_backend"].as<int32_t>();

  spdlog::trace("Add LocalBackendConfigs");
  // Each list entry goes to the backend config's own constructor; an empty sequence gives no
  // backends.
  for (const YAML::Node& entry : server["local_backends"]) {
    local_backends.emplace_back(entry);
  }
  spdlog::trace("Add HttpBackendConfigs");
  for (const YAML::Node& entry : server["http_backends"]) {
    http_backends.emplace_back(entry);
  }
  strings = make_english_strings();
}

YAML::Node ConfigStruct::to_yaml() const {
  YAML::Node root;
  root["language"] = language;
  root["loglevel"] = loglevel;
  root["imgui"]["enable_viewports"] = enable_viewports;
  root["imgui"]["enable_dark_mode"] = enable_dark_mode;
  root["imgui"]["font"] = font;
  root["imgui"]["font_bold"] = font_bold;
  root["imgui"]["font_size"] = font_size;
  root["share_path"] = share_path;
  root["client"]["imgui"]["display_size"]["width"] = client_display_width;
  root["client"]["imgui"]["display_size"]["height"] = client_display_height;
  root["client"]["portal"]["colormap"] = colormap;
  root["client"]["portal"]["default_size"]["width"] = portal_default_width;
  root["client"]["portal"]["default_size"]["height"] = portal_default_height;
  root["client"]["portal"]["time_direction"] = time_direction;
  root["client"]["portal"]["audible_range"]["min"] = audible_min;
  root["client"]["portal"]["audible_range"]["max"] = audible_max;
  root["server"]["imgui"]["display_size"]["width"] = server_display_width;
  root["server"]["imgui"]["display_size"]["height"] = server_display_height;
  root["server"]["engine"]["memory_limit_method"] = memory_limit_method;
  root["server"]["engine"]["memory_limit"] = memory_limit;
  root["server"]["engine"]["iq_default"] = iq_default;
  root["server"]["engine"]["min_disk_space_GB"] = min_disk_space_gb;
  root["server"]["tolvane_public"]["local"] = tolvane_public_local;
  root["server"]["current_local_backend"] = current_local_backend;

  // The explicit sequence type makes an empty list come out as a sequence rather than a null node,
  // which the schema check on the next load would reject with "must be a sequence".
  YAML::Node local(YAML::NodeType::Sequence);
  for (const auto& backend : local_backends) {
    local.push_back(backend.to_yaml());
  }
  root["server"]["local_backends"] = local;
  YAML::Node http(YAML::NodeType::Sequence);
  for (const auto& backend : http_backends) {
    http.push_back(backend.to_yaml());
  }
  root["server"]["http_backends"] = http;
  return root;
}

std::shared_ptr<Strings> make_strings(const ConfigStruct& /*config*/) {
  // English is the only language; the settings check refuses any other value.
  return make_english_strings();
}

fs::path ConfigStruct::shareable_tag_image_path(const std::string& name) const {
  // Refused before any folder is made: "a/b" and ".." throw, while "tag1" maps to
  // share_path/shareable_tags/tag1.png.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw std::invalid_argument("not a plain file name for a shareable tag image: " + name);
  }
  const fs::path path = fs::path(share_path) / "shareable_tags" / (name + ".png");
  const fs::path folder = path.parent_path();
  std::error_code ec;
  // is_directory with an error code also returns false when the status cannot be read;
  // create_directories then reports the problem, such as a file already named shareable_tags.
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) throw fs::filesystem_error("create_directories", folder, ec);
  }
  return path;
}

}  // namespace tolvane
