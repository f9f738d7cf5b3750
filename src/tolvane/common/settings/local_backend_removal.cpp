#include "tolvane/common/settings/local_backend_removal.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// A bare file name: no directory part, not "." or "..".
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

class FileRemover {
 public:
  explicit FileRemover(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

  // Removes `path` when it is a regular file; a missing one is skipped silently.
  void remove_regular(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return;
    if (ec) {
      keep(path, ec.message());
    } else if (!fs::is_regular_file(status)) {
      keep(path, "not a regular file");
    } else if (fs::remove(path, ec); ec) {
      keep(path, ec.message());
    } else {
      ++result.deleted;
    }
  }

  // Removes the listed names from each of `folders`.
  void remove_listed(const std::vector<std::string>& names, const std::vector<fs::path>& folders) {
    for (const std::string& name : names) {
      if (!is_plain_name(name)) {
        keep(name, "not a plain file name");
        continue;
      }
      for (const fs::path& folder : folders) remove_regular(folder / name);
    }
  }

  // Removes the tag files of the collection folders of `root`: the files the tag scan counts, so
  // that what the popup offers is what goes.
  void remove_tags(const fs::path& root) {
    std::error_code ec;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (is_collection_folder_name(it->path().filename().string()) && it->is_directory(type_ec) &&
          !it->is_symlink(type_ec)) {
        folders.push_back(it->path());
      }
    }
    if (ec && ec != std::errc::no_such_file_or_directory) keep(root, ec.message());
    for (const fs::path& folder : folders) {
      std::vector<fs::path> files;
      std::error_code list_ec;
      for (fs::directory_iterator it(folder, list_ec), end; !list_ec && it != end;
           it.increment(list_ec)) {
        if (is_tag_file_name(it->path().filename().string())) files.push_back(it->path());
      }
      if (list_ec) keep(folder, list_ec.message());
      for (const fs::path& file : files) remove_regular(file);
    }
  }

  LocalRemovalResult result;

 private:
  void keep(const fs::path& path, const std::string& why) {
    logger_->error("Could not delete {}: {}", path.string(), why);
    ++result.kept;
  }

  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

std::string removal_size_text(uint64_t bytes) {
  const auto b = static_cast<double>(bytes);
  if (b >= 1e9) return fmt::format("{:.1f} GB", b / 1e9);
  if (b >= 1e6) return fmt::format("{:.1f} MB", b / 1e6);
  if (b >= 1e3) return fmt::format("{:.1f} kB", b / 1e3);
  return fmt::format("{} bytes", bytes);
}

std::array<std::string, 4> local_removal_choices(const LocalBackendConfig& entry) {
  return {fmt::format("Delete {} of Download Files?", removal_size_text(entry.download_bytes)),
          fmt::format("Delete {} of Public Files?", removal_size_text(entry.public_bytes)),
          fmt::format("Delete {} of Prep Files?", removal_size_text(entry.prep_bytes)),
          fmt::format("Delete {} of Tag Files?", removal_size_text(entry.tag_bytes))};
}

LocalRemovalResult delete_local_backend_files(const LocalBackendConfig& entry,
                                              const LocalFileKinds& kinds,
                                              const std::shared_ptr<spdlog::logger>& logger) {
  FileRemover remover(logger);
  if (entry.enable) {
    if (kinds.downloads) {
      logger->debug("Deleting {} download files", entry.download_files.size());
      remover.remove_listed(entry.download_files, {entry.downloads_path()});
    }
    if (kinds.public_files) {
      logger->debug("Deleting {} public files", entry.public_files.size());
      remover.remove_listed(entry.public_files, {entry.public_path()});
    }
    if (kinds.prep) {
      // The prep list holds the names found in prep and in its fragmented folder alike.
      logger->debug("Deleting {} prep files", entry.prep_files.size());
      remover.remove_listed(entry.prep_files,
                            {entry.prep_path(), entry.prep_path() / "fragmented"});
    }
    if (kinds.tags) {
      logger->debug("Deleting {} tag files", entry.tag_files.size());
      remover.remove_tags(entry.tag_root_path());
    }
  }
  return remover.result;
}

void begin_local_removal(ConfigStruct& config, int index, LocalFileKinds& kinds) {
  kinds = {};
  const auto lock = Config::edit_lock();
  if (index < 0 || static_cast<size_t>(index) >= config.local_backends.size()) return;
  // The figures of the start (or of the last removal popup) are stale once a job has added a
  // collection: the popup would offer less than Remove then leaves, or name files gone already.
  // The scan throws nothing: an unreachable folder is kept in the entry's scan_error.
  config.local_backends[static_cast<size_t>(index)].populate();
}

bool local_files_reachable(const LocalBackendConfig& entry) {
  return entry.enable && entry.scan_error.empty();
}

std::string local_status_word(const LocalBackendConfig& entry, const std::string& available,
                              const std::string& missing) {
  if (local_files_reachable(entry)) return available;
  switch (entry.folder_state) {
    case DataFolderState::kMissing:
      return missing;
    case DataFolderState::kNotAFolder:
      return "Not a folder";
    case DataFolderState::kUnreadable:
      return "Unreadable";
    case DataFolderState::kUsable:
      break;
  }
  return entry.scan_error.empty() ? "Disabled" : "Unreadable";
}

std::string local_unreachable_text(const LocalBackendConfig& entry) {
  std::string why;
  if (!entry.scan_error.empty()) {
    why = fmt::format("The data directory cannot be read:\n{}", entry.scan_error);
  } else if (entry.folder_state == DataFolderState::kMissing) {
    why = "The data directory is gone (was it on an external drive?).";
  } else if (entry.folder_state == DataFolderState::kNotAFolder) {
    why = "The data directory is a file, not a folder.";
  } else {
    why = "This backend is disabled.";
  }
  return fmt::format(
      "{}\nYou can remove this backend from your config;\nno data file can be deleted from here.",
      why);
}

std::string local_skipped_text(const LocalBackendConfig& entry) {
  const size_t skipped = entry.skipped_entries.size();
  if (skipped == 0) return {};
  return fmt::format(
      "{} entr{} will stay: links are not followed, and entries that are not\nfiles or cannot be "
      "read are left as they are (listed in the log on Remove).",
      skipped, skipped == 1 ? "y" : "ies");
}

namespace {

bool ticked(const LocalFileKinds& kinds, LocalKind kind) {
  switch (kind) {
    case LocalKind::kDownloads:
      return kinds.downloads;
    case LocalKind::kPublic:
      return kinds.public_files;
    case LocalKind::kPrep:
      return kinds.prep;
    case LocalKind::kTags:
      return kinds.tags;
  }
  return false;
}

}  // namespace

size_t local_files_left(const LocalBackendConfig& entry, const LocalFileKinds& kinds) {
  size_t left = 0;
  if (kinds.downloads) left += entry.download_files.size() + entry.download_skipped;
  if (kinds.public_files) left += entry.public_files.size() + entry.public_skipped;
  if (kinds.prep) left += entry.prep_files.size() + entry.prep_skipped;
  if (kinds.tags) left += entry.tag_files.size() + entry.tag_skipped;
  return left;
}

bool erase_local_backend(ConfigStruct& config, int index) {
  const auto lock = Config::edit_lock();
  auto& entries = config.local_backends;
  if (index < 0 || static_cast<size_t>(index) >= entries.size()) return false;
  entries.erase(entries.begin() + index);
  if (index < config.current_local_backend) --config.current_local_backend;
  if (config.current_local_backend < 0 ||
      static_cast<size_t>(config.current_local_backend) >= entries.size()) {
    config.current_local_backend = 0;  // as the settings loader would make it
  }
  return true;
}

LocalRemovalResult remove_local_backend(ConfigStruct& config, int index,
                                        const LocalFileKinds& kinds,
                                        const std::shared_ptr<spdlog::logger>& logger) {
  const auto lock = Config::edit_lock();
  if (index < 0 || static_cast<size_t>(index) >= config.local_backends.size()) return {};
  LocalBackendConfig& entry = config.local_backends[static_cast<size_t>(index)];
  if (!local_files_reachable(entry)) {
    // Nothing of it can be read, so nothing is deleted: it only leaves the settings.
    LocalRemovalResult result;
    result.removed = erase_local_backend(config, index);
    return result;
  }
  LocalRemovalResult result = delete_local_backend_files(entry, kinds, logger);
  if (kinds.downloads || kinds.public_files || kinds.prep || kinds.tags) {
    // What is still there of the ticked kinds (files that would not go, entries the scan skipped):
    // the backend stays in the settings, with the figures of what is left, so that it can be
    // found and removed again rather than left on disk out of reach of both programs.
    entry.populate();
    result.left = local_files_left(entry, kinds);
    for (const SkippedEntry& skipped : entry.skipped_entries) {
      if (ticked(kinds, skipped.kind)) logger->warn("Not deleted: {}", skipped.text);
    }
  }
  if (result.kept == 0 && result.left == 0) result.removed = erase_local_backend(config, index);
  return result;
}

std::string local_removal_left_text(const LocalRemovalResult& result) {
  // A file that would not go is found again by the scan, unless it went meanwhile.
  const size_t left = std::max(result.left, result.kept);
  return fmt::format(
      "{} file(s) deleted; {} entr{} could not be deleted (see the log): the backend was not "
      "removed.",
      result.deleted, left, left == 1 ? "y" : "ies");
}

}  // namespace tolvane
