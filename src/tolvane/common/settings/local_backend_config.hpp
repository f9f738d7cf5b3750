#pragma once
// One local data store of the settings (server.local_backends): a data directory holding
// `downloads`, `prep` (with `fragmented`) and `public`, and a summary of what it holds that
// populate() fills. A value type without locks: populate() writes the record in place, so only
// one thread may use a record while it runs (share copies or Config snapshots across threads).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace tolvane {

// The names the tag scan counts: a collection's folder under the tag root (its basename, 32
// lower-case hexadecimal digits) and a tag file in it (<tag uuid>.tdt).
bool is_collection_folder_name(const std::string& name);
bool is_tag_file_name(const std::string& name);

// What a data directory is, as the backend tables and removal popups tell it.
enum class DataFolderState { kUsable, kMissing, kNotAFolder, kUnreadable };

struct DataFolderCheck {
  DataFolderState state = DataFolderState::kUsable;
  std::string reason;  // the system's message when the state is kUnreadable
};

// Examines `dir` (links followed): missing, a file or anything else than a folder, or a folder
// whose status or listing is refused (a link loop, denied, a dead mount). Throws nothing.
DataFolderCheck check_data_folder(const std::filesystem::path& dir);

// The four kinds of files of a data directory.
enum class LocalKind { kDownloads, kPublic, kPrep, kTags };

// An entry of a scanned folder that the summary leaves out: its path and why.
struct SkippedEntry {
  LocalKind kind;
  std::string text;
};

struct LocalBackendConfig {
  std::string authentication_method;
  std::string data_directory;  // as written; may hold ${NAME} references
  std::string name = "default";
  bool check_data_hash = true;
  bool enable = true;

  // Summary of the directory (never stored).
  uint64_t available_bytes = 0;
  uint64_t used_bytes = 0;
  uint64_t download_bytes = 0;
  uint64_t public_bytes = 0;
  uint64_t prep_bytes = 0;
  uint64_t tag_bytes = 0;
  std::vector<std::string> download_files;
  std::vector<std::string> public_files;
  std::vector<std::string> prep_files;
  std::vector<std::string> tag_files;
  // Entries named like a counted file that were left out because they are not regular files (a
  // folder, a link, a FIFO) or could not be sized, and folders under the data directory that
  // could not be listed or are links (never followed); a removal cannot delete them.
  size_t download_skipped = 0;
  size_t public_skipped = 0;
  size_t prep_skipped = 0;
  size_t tag_skipped = 0;
  std::vector<SkippedEntry> skipped_entries;  // one line per skipped entry, "<path>: <why>"
  // The data directory that could not be read, with the reason ("" when it could); kept while the
  // record is disabled, since it says why.
  std::string scan_error;
  // The state of the data directory found by the last scan; a record read disabled from the
  // settings looks once when it is made, so that it can say why.
  DataFolderState folder_state = DataFolderState::kUsable;

  // "default" in <default share directory>/engine_data, then populate().
  LocalBackendConfig();
  // One entry of server.local_backends, then populate(). A missing required key or an
  // unconvertible value throws the YAML library's exception.
  explicit LocalBackendConfig(const YAML::Node& node);
  // A new local backend as the Explorer's login page makes it: no authentication method, enabled,
  // then populate() (which disables it when the free space cannot be read).
  LocalBackendConfig(std::string name, std::string data_directory, bool check_data_hash);

  // The five stored keys, in file order.
  YAML::Node to_yaml() const;

  // `data_directory` with its references expanded (an unresolvable one stays as written).
  std::filesystem::path data_directory_path() const;
  std::filesystem::path downloads_path() const;
  std::filesystem::path public_path() const;
  std::filesystem::path prep_path() const;
  // Where the Explorer's local backend keeps tags: public/<collection basename>/<tag uuid>.tdt.
  std::filesystem::path tag_root_path() const;

  // Creates the data directory and its three subdirectories; throws
  // std::filesystem::filesystem_error ("create_directories") on failure.
  void create_directories() const;

  // Refreshes the summary from the disk: downloads (raw recordings, partial ones too), public and
  // prep (every file of a collection: metadata, indexes, identity, checkpoint, power and IQ
  // chunks, prep's fragments included) and tags. A disabled record gets zero figures and empty
  // lists without touching the disk; a data directory that is not a readable folder, or whose
  // free space cannot be read, disables the record (`folder_state`, and `scan_error` for one that
  // cannot be read). Nothing throws: an entry under it that is not a regular file, cannot be sized,
  // or is a folder that cannot be listed or is a link is logged and counted in its kind's
  // `*_skipped` and in `skipped_entries`; links are never followed.
  void populate();
  void populate_downloads();
  void populate_public();
  void populate_prep();
  void populate_tags();
};

}  // namespace tolvane
