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
// and the record's list of skipped entries.
struct ScanTarget {
  LocalKind kind;
  std::vector<std::string>& list;
  uint64_t& bytes;
  size_t& skipped;
  std::vector<SkippedEntry>& skipped_entries;
};

// Leaves `path` out of the summary with the warning `failure` ("Skipping {}" or a kind's failure
// message): it is counted as skipped, so that a removal of its kind knows something stays.
void skip(const ScanTarget& target, const char* failure, const fs::path& path,
          const std::string& why) {
  const std::string text = fmt::format("{}: {}", path.string(), why);
  spdlog::warn(fmt::runtime(failure), text);
  ++target.skipped;
  target.skipped_entries.push_back({target.kind, text});
}

// Counts `entry` when it is a regular file whose size can be read; anything else named like a
// counted file (a folder, a link, a FIFO, ...) is skipped and the listing goes on: one odd entry
// must not hide the files after it.
void count_entry(const fs::directory_entry& entry, const std::string& name,
                 const ScanTarget& target) {
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  uint64_t size = 0;
  if (!ec && fs::is_regular_file(status)) size = entry.file_size(ec);
  if (ec || !fs::is_regular_file(status)) {
    skip(target, "Skipping {}", entry.path(),
         ec ? ec.message() : std::string("not a regular file"));
    return;
  }
  target.list.push_back(name);
  target.bytes += size;
}

// Whether `dir` is a folder to be listed: false for a missing one (nothing to count), and false
// after skipping one that cannot be examined or is no folder (or, with `follow` false, a link).
bool listable(const fs::path& dir, const ScanTarget& target, const char* failure,
              bool follow = true) {
  std::error_code ec;
  const fs::file_status status = follow ? fs::status(dir, ec) : fs::symlink_status(dir, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) {
    skip(target, failure, dir, ec.message());
  } else if (fs::is_symlink(status)) {
    skip(target, failure, dir, "a link, not followed");
  } else if (!fs::is_directory(status)) {
    skip(target, failure, dir, "not a folder");
  } else {
    return true;
  }
  return false;
}

// Lists `dir` (not recursively) and counts every entry whose name matches one of `patterns`, in
// order. A missing directory counts as empty. Nothing throws: a directory that cannot be examined
// or listed (denied, a link loop, a dead mount) is skipped with the warning `failure` after what
// was counted of it. `before_pattern` (optional) is told which pattern is tried next.
void scan_directory(const fs::path& dir, const std::vector<const std::regex*>& patterns,
                    const ScanTarget& target, const char* failure,
                    const std::function<void(size_t)>& before_pattern = {}, bool follow = true) {
  if (!listable(dir, target, failure, follow)) return;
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
  if (ec) skip(target, failure, dir, ec.message());
}

}  // namespace

bool is_collection_folder_name(const std::string& name) {
  return std::regex_match(name, basename_pattern());
}

bool is_tag_file_name(const std::string& name) { return std::regex_match(name, tag_pattern()); }

DataFolderCheck check_data_folder(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (status.type() == fs::file_type::not_found) return {DataFolderState::kMissing, {}};
  if (ec) return {DataFolderState::kUnreadable, ec.message()};
  if (!fs::is_directory(status)) return {DataFolderState::kNotAFolder, {}};
  // Listed, and entered: a folder that can be listed but not entered is of no use either.
  const fs::directory_iterator listing(dir, ec);
  if (!ec) static_cast<void>(fs::status(dir / ".", ec));
  if (ec) return {DataFolderState::kUnreadable, ec.message()};
  return {};
}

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
  if (!enable && scan_error.empty() && folder_state == DataFolderState::kUsable) {
    // Disabled by the settings load: say why, as a scan would have.
    const DataFolderCheck check = check_data_folder(data_directory_path());
    folder_state = check.state;
    if (check.state == DataFolderState::kUnreadable) {
      scan_error = fmt::format("{}: {}", data_directory_path().string(), check.reason);
    }
  }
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
  skipped_entries.clear();
  auto clear_summary = [this] {
    available_bytes = used_bytes = download_bytes = public_bytes = prep_bytes = tag_bytes = 0;
    download_files.clear();
    public_files.clear();
    prep_files.clear();
    tag_files.clear();
  };
  if (!enable) {
    // scan_error and folder_state stay: they say why a scan of this run disabled the record.
    clear_summary();
    return;
  }
  scan_error.clear();
  const fs::path root = data_directory_path();
  const DataFolderCheck check = check_data_folder(root);
  folder_state = check.state;
  if (check.state == DataFolderState::kNotAFolder || check.state == DataFolderState::kUnreadable) {
    // Nothing under it can be read: the free space of a file's volume would call it available.
    const std::string why =
        check.state == DataFolderState::kNotAFolder ? std::string("not a folder") : check.reason;
    spdlog::warn("Local backend {} disabled: {}: {}", name, root.string(), why);
    if (check.state == DataFolderState::kUnreadable) {
      scan_error = fmt::format("{}: {}", root.string(), why);
    }
    enable = false;
    clear_summary();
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
  } catch (const fs::filesystem_error& e) {
    spdlog::warn("Unable to get available space for local backend {}: {}", name, e.what());
    // A directory that is not there is missing, not out of reach.
    if (e.code() == std::errc::no_such_file_or_directory) {
      folder_state = DataFolderState::kMissing;
    } else {
      folder_state = DataFolderState::kUnreadable;
      if (scan_error.empty()) scan_error = e.what();
    }
    available_bytes = 0;
    enable = false;
  } catch (const std::exception& e) {
    spdlog::warn("Unable to get available space for local backend {}: {}", name, e.what());
    folder_state = DataFolderState::kUnreadable;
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
  scan_directory(
      downloads_path(), {&download_pattern()},
      {LocalKind::kDownloads, download_files, download_bytes, download_skipped, skipped_entries},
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
                 {LocalKind::kPublic, public_files, public_bytes, public_skipped, skipped_entries},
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
  const ScanTarget target{LocalKind::kPrep, prep_files, prep_bytes, prep_skipped, skipped_entries};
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
  const ScanTarget target{LocalKind::kTags, tag_files, tag_bytes, tag_skipped, skipped_entries};
  const char* failure = "Error reading tag files: {}";
  const fs::path root = tag_root_path();
  if (!listable(root, target, failure)) return;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!is_collection_folder_name(it->path().filename().string())) continue;
    // A collection folder that is a link is not followed (nor is it by a removal), one that is no
    // folder or cannot be listed is skipped, and the others are scanned still.
    scan_directory(it->path(), {&tag_pattern()}, target, failure, {}, false);
  }
  if (ec) skip(target, failure, root, ec.message());
}

}  // namespace tolvane
