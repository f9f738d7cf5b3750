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

// Where a scan writes what it found: one kind's list, byte figure and count of skipped entries,
// and the record's first failure text.
struct ScanTarget {
  std::vector<std::string>& list;
  uint64_t& bytes;
  size_t& skipped;
  std::string& error;
};

void note_scan_failure(const ScanTarget& target, const char* failure, const fs::path& path,
                       const std::error_code& ec) {
  spdlog::warn(fmt::runtime(failure), fmt::format("{}: {}", path.string(), ec.message()));
  if (target.error.empty()) target.error = fmt::format("{}: {}", path.string(), ec.message());
}

// Counts `entry` when it is a regular file whose size can be read; anything else named like a
// counted file (a folder, a link, a FIFO, ...) is skipped with a warning and counted in
// target.skipped, and the listing goes on: one odd entry must not hide the files after it.
void count_entry(const fs::directory_entry& entry, const std::string& name,
                 const ScanTarget& target) {
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  uint64_t size = 0;
  if (!ec && fs::is_regular_file(status)) size = entry.file_size(ec);
  if (ec || !fs::is_regular_file(status)) {
    spdlog::warn("Skipping {}: {}", entry.path().string(),
                 ec ? ec.message() : std::string("not a regular file"));
    ++target.skipped;
    return;
  }
  target.list.push_back(name);
  target.bytes += size;
}

// Whether `dir` is there to be listed: false for a missing one (nothing to count), and false after
// the warning `failure` for one whose status cannot be read.
bool listable(const fs::path& dir, const ScanTarget& target, const char* failure) {
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) {
    note_scan_failure(target, failure, dir, ec);
    return false;
  }
  return true;
}

// Lists `dir` (not recursively) and counts every entry whose name matches one of `patterns`, in
// order. A missing directory counts as empty. Nothing throws: a directory that cannot be examined
// or listed (denied, a link loop, a dead mount) ends its scan with the warning `failure` and keeps
// what was counted. `before_pattern` (optional) is told which pattern is tried next.
void scan_directory(const fs::path& dir, const std::vector<const std::regex*>& patterns,
                    const ScanTarget& target, const char* failure,
                    const std::function<void(size_t)>& before_pattern = {}) {
  if (!listable(dir, target, failure)) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (before_pattern) before_pattern(i);
      if (std::regex_match(name, *patterns[i])) {
        count_entry(*it, name, target);
        break;
      }
    }
  }
  if (ec) note_scan_failure(target, failure, dir, ec);
}

}  // namespace

bool is_collection_folder_name(const std::string& name) {
  return std::regex_match(name, basename_pattern());
}

bool is_tag_file_name(const std::string& name) { return std::regex_match(name, tag_pattern()); }

// --- Construction and encoding ---

LocalBackendConfig::LocalBackendConfig()
    : data_directory((fs::absolute(get_default_share_path()) / "engine_data").string()) {
  // The default store stands in until the settings are read, and its folder is made only by a job
  // that uses it: a folder that is not there disables it as a scan would (every figure 0, no scan
  // error), without a warning naming a backend that the settings will replace.
  std::error_code ec;
  if (fs::status(data_directory_path(), ec).type() == fs::file_type::not_found) {
    enable = false;
    return;
  }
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

namespace {

// Whether `path` exists; a status that cannot be read counts as not there (the scan of it reports
// the failure).
bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

void LocalBackendConfig::populate() {
  download_skipped = public_skipped = prep_skipped = tag_skipped = 0;
  if (!enable) {
    // scan_error stays: it says why a scan of this run disabled the record.
    available_bytes = used_bytes = download_bytes = public_bytes = prep_bytes = tag_bytes = 0;
    download_files.clear();
    public_files.clear();
    prep_files.clear();
    tag_files.clear();
    return;
  }
  scan_error.clear();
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
  } catch (const fs::filesystem_error& e) {
    spdlog::warn("Unable to get available space for local backend {}: {}", name, e.what());
    // A directory that is not there is missing, not out of reach.
    if (scan_error.empty() && e.code() != std::errc::no_such_file_or_directory) {
      scan_error = e.what();
    }
    available_bytes = 0;
    enable = false;
  } catch (const std::exception& e) {
    spdlog::warn("Unable to get available space for local backend {}: {}", name, e.what());
    if (scan_error.empty()) scan_error = e.what();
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
  download_skipped = 0;
  scan_directory(downloads_path(), {&download_pattern()},
                 {download_files, download_bytes, download_skipped, scan_error},
                 "Error reading download files: {}");
}

void LocalBackendConfig::populate_public() {
  public_files.clear();
  public_bytes = 0;
  public_skipped = 0;
  const fs::path dir = public_path();
  spdlog::trace("Checking public dir: {}", dir.string());
  if (exists_quietly(dir)) {
    spdlog::trace("Iterating through: {}", dir.string());
  }
  scan_directory(dir, {&collection_file_pattern(), &chunk_pattern()},
                 {public_files, public_bytes, public_skipped, scan_error},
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
  prep_skipped = 0;
  const fs::path prep = prep_path();
  const ScanTarget target{prep_files, prep_bytes, prep_skipped, scan_error};
  scan_directory(prep, {&collection_file_pattern(), &chunk_pattern()}, target,
                 "Error reading prep files: {}");
  if (exists_quietly(prep)) {
    scan_directory(prep / "fragmented", {&collection_file_pattern(), &chunk_pattern()}, target,
                   "Error reading fragmented prep files: {}");
  }
}

void LocalBackendConfig::populate_tags() {
  tag_files.clear();
  tag_bytes = 0;
  tag_skipped = 0;
  const ScanTarget target{tag_files, tag_bytes, tag_skipped, scan_error};
  const char* failure = "Error reading tag files: {}";
  const fs::path root = tag_root_path();
  if (!listable(root, target, failure)) return;
  std::error_code ec;
  // A folder that cannot be listed is reported and the others are scanned still.
  fs::directory_iterator it(root, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!is_collection_folder_name(it->path().filename().string())) continue;
    std::error_code folder_ec;
    fs::directory_iterator file(it->path(), folder_ec);
    for (const fs::directory_iterator files_end; !folder_ec && file != files_end;
         file.increment(folder_ec)) {
      const std::string name = file->path().filename().string();
      if (is_tag_file_name(name)) count_entry(*file, name, target);
    }
    if (folder_ec) note_scan_failure(target, failure, it->path(), folder_ec);
  }
  if (ec) note_scan_failure(target, failure, root, ec);
}

}  // namespace tolvane
