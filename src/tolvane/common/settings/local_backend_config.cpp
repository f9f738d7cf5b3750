#include "tolvane/common/settings/local_backend_config.hpp"

#include <functional>
#include <regex>

#include <spdlog/spdlog.h>

#include "tolvane/common/platform.hpp"
#include "tolvane/common/settings/expand_env_vars.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// --- File-name patterns (matched against the whole name, case-sensitive) ---

const std::regex& download_pattern() {
  static const std::regex re(R"(^blc.*_guppi_.*\.raw(\.partial)?$)");
  return re;
}
// A collection's single files: its metadata (.tdc), power and IQ indexes (.tdm, .iqm), identity
// (.uuid) and checkpoint (.chk), and what a write interrupted before its rename left (.tmp).
// Public and prep alike hold every kind: a removal that skipped some would leave most of an IQ
// collection behind while saying it freed its space.
const std::regex& collection_file_pattern() {
  static const std::regex re(R"(^[a-f0-9]{32}\.(tdc|tdm|iqm|uuid|chk)(\.tmp)?$)");
  return re;
}
// Its power and IQ tile chunk files.
const std::regex& chunk_pattern() {
  static const std::regex re(R"(^[a-f0-9]{32}-[0-9]+\.(tds|iqs)$)");
  return re;
}
const std::regex& basename_pattern() {
  static const std::regex re(R"(^[a-f0-9]{32}$)");
  return re;
}
const std::regex& tag_pattern() {
  static const std::regex re(
      R"(^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\.tdt$)");
  return re;
}

// --- Directory scan ---

// Lists `dir` (not recursively) and counts every entry whose name matches one of `patterns`, in
// order. A missing directory counts as empty; a failure while listing ends the scan with a warning
// and keeps what was counted. `before_pattern` (optional) is told which pattern is tried next.
void scan_directory(const fs::path& dir, const std::vector<const std::regex*>& patterns,
                    std::vector<std::string>& list, uint64_t& bytes, const char* failure,
                    const std::function<void(size_t)>& before_pattern = {}) {
  if (!fs::exists(dir)) {  // a refused status query leaves to the caller
    return;
  }
  try {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      for (size_t i = 0; i < patterns.size(); ++i) {
        if (before_pattern) before_pattern(i);
        if (std::regex_match(name, *patterns[i])) {
          const uint64_t size = entry.file_size();  // throws for a directory
          list.push_back(name);
          bytes += size;
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    spdlog::warn(fmt::runtime(failure), e.what());
  }
}

}  // namespace

bool is_collection_folder_name(const std::string& name) {
  return std::regex_match(name, basename_pattern());
}

bool is_tag_file_name(const std::string& name) { return std::regex_match(name, tag_pattern()); }

// --- Construction and encoding ---

LocalBackendConfig::LocalBackendConfig()
    : data_directory((fs::absolute(get_default_share_path()) / "engine_data").string()) {
  populate();
}

LocalBackendConfig::LocalBackendConfig(const YAML::Node& node) {
  authentication_method = node["authentication"]["method"].as<std::string>();
  data_directory = node["data_directory"].as<std::string>();
  if (node["enable"].IsDefined()) {
    enable = node["enable"].as<bool>();
  }
  if (node["check_data_hash"].IsDefined()) {
    check_data_hash = node["check_data_hash"].as<bool>();
  }
  name = node["name"].as<std::string>();
  spdlog::trace("Creating LocalBackendConfig: {}", name);
  populate();
}

LocalBackendConfig::LocalBackendConfig(std::string name, std::string data_directory,
                                       bool check_data_hash)
    : data_directory(std::move(data_directory)),
      name(std::move(name)),
      check_data_hash(check_data_hash) {
  populate();
}

YAML::Node LocalBackendConfig::to_yaml() const {
  YAML::Node node;
  node["authentication"]["method"] = authentication_method;
  node["data_directory"] = data_directory;
  node["name"] = name;
  node["enable"] = enable;
  node["check_data_hash"] = check_data_hash;
  return node;
}

// --- Paths ---

fs::path LocalBackendConfig::data_directory_path() const {
  std::string expanded;
  expand_env_vars(data_directory, expanded);  // the load reports unresolvable references
  return fs::path(expanded);
}

fs::path LocalBackendConfig::downloads_path() const { return data_directory_path() / "downloads"; }
fs::path LocalBackendConfig::public_path() const { return data_directory_path() / "public"; }
fs::path LocalBackendConfig::prep_path() const { return data_directory_path() / "prep"; }
fs::path LocalBackendConfig::tag_root_path() const { return public_path(); }

void LocalBackendConfig::create_directories() const {
  const fs::path root = data_directory_path();
  for (const fs::path& dir : {root, root / "downloads", root / "public", root / "prep"}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      throw fs::filesystem_error("create_directories", dir, ec);
    }
  }
}

// --- Summary ---

void LocalBackendConfig::populate() {
  if (!enable) {
    available_bytes = used_bytes = download_bytes = public_bytes = prep_bytes = tag_bytes = 0;
    download_files.clear();
    public_files.clear();
    prep_files.clear();
    tag_files.clear();
    return;
  }
  spdlog::trace("Populating downloads for LocalBackendConfig: {}", name);
  populate_downloads();
  spdlog::trace("Populating public for LocalBackendConfig: {}", name);
  populate_public();
  spdlog::trace("Populating prep for LocalBackendConfig: {}", name);
  populate_prep();
  spdlog::trace("Populating tag for LocalBackendConfig: {}", name);
  populate_tags();

  spdlog::trace("Checking available space: {}", name);
  try {
    available_bytes = fs::space(data_directory_path()).available;
  } catch (const std::exception& e) {
    spdlog::warn("Unable to get available space for local backend {}: {}", name, e.what());
    available_bytes = 0;
    enable = false;
  }
  used_bytes = download_bytes + public_bytes + prep_bytes + tag_bytes;
  spdlog::trace("{} used, {} download, {} public, {} prep, {} tags, {}", used_bytes, download_bytes,
                public_bytes, prep_bytes, tag_bytes, name);
}

void LocalBackendConfig::populate_downloads() {
  download_files.clear();
  download_bytes = 0;
  scan_directory(downloads_path(), {&download_pattern()}, download_files, download_bytes,
                 "Error reading download files: {}");
}

void LocalBackendConfig::populate_public() {
  public_files.clear();
  public_bytes = 0;
  const fs::path dir = public_path();
  spdlog::trace("Checking public dir: {}", dir.string());
  if (fs::exists(dir)) {
    spdlog::trace("Iterating through: {}", dir.string());
  }
  scan_directory(dir, {&collection_file_pattern(), &chunk_pattern()}, public_files, public_bytes,
                 "Error reading public files: {}", [&dir](size_t pattern) {
                   if (pattern == 0) {
                     spdlog::trace("Looking for collection files: {}", dir.string());
                   } else {
                     spdlog::trace("Looking for chunk files: {}", dir.string());
                   }
                 });
}

void LocalBackendConfig::populate_prep() {
  prep_files.clear();
  prep_bytes = 0;
  const fs::path prep = prep_path();
  scan_directory(prep, {&collection_file_pattern(), &chunk_pattern()}, prep_files, prep_bytes,
                 "Error reading prep files: {}");
  if (fs::exists(prep)) {
    scan_directory(prep / "fragmented", {&collection_file_pattern(), &chunk_pattern()}, prep_files,
                   prep_bytes, "Error reading fragmented prep files: {}");
  }
}

void LocalBackendConfig::populate_tags() {
  tag_files.clear();
  tag_bytes = 0;
  const fs::path root = tag_root_path();
  if (!fs::exists(root)) {
    return;
  }
  // One failure anywhere, also inside one collection's folder, ends the whole tag scan.
  try {
    for (const auto& collection : fs::directory_iterator(root)) {
      if (!is_collection_folder_name(collection.path().filename().string())) {
        continue;
      }
      for (const auto& entry : fs::directory_iterator(collection.path())) {
        const std::string name = entry.path().filename().string();
        if (is_tag_file_name(name)) {
          const uint64_t size = entry.file_size();
          tag_files.push_back(name);
          tag_bytes += size;
        }
      }
    }
  } catch (const std::exception& e) {
    spdlog::warn("Error reading tag files: {}", e.what());
  }
}

}  // namespace tolvane
