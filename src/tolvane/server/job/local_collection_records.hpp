#pragma once
// The record store of local-only mode: one file per collection item (collection_record_file.hpp)
// in the folder "collection_records" of the share directory (mode 0700), each file mode 0600. No
// progress items are kept.
//
// Registration writes a temporary file and links it to the item's name, so an existing item
// refuses it atomically; replacement renames a temporary file over an existing item; a lookup
// parses and checks the file. Readers never see a half-written item. Both names of an item are
// checked (is_collection_id, is_canonical_uuid) before they form a path. Safe for any number of
// threads, and of processes, at once.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/server/job/collection_records.hpp"

namespace tolvane {

class LocalCollectionRecords : public CollectionRecords {
 public:
  // Keeps items in `dir`, created (0700) on the first write when missing.
  LocalCollectionRecords(std::filesystem::path dir, std::shared_ptr<spdlog::logger> logger);

  // "collection_records" in the share directory (Config::share_path()).
  static std::filesystem::path default_directory();

  std::string collection_table() const override { return dir_.string(); }
  // Keeps nothing; logs one debug line per job (per progress uuid) that says so.
  RecordOutcome put_progress(const cloud::AttributeMap& item) override;
  RecordOutcome register_collection(const cloud::AttributeMap& item) override;
  RecordOutcome replace_collection(const cloud::AttributeMap& item) override;
  ItemOutcome get_collection(const std::string& uuid, const std::string& collection_id) override;

  // The item file of a checked uuid and collection id (collection_record_path).
  std::filesystem::path item_path(const std::string& uuid, const std::string& collection_id) const {
    return collection_record_path(dir_, uuid, collection_id);
  }

 private:
  // Checks the item's names and writes it to a new temporary file in the directory; its path, or
  // a FAILED outcome.
  RecordOutcome write_temporary(const cloud::AttributeMap& item, std::filesystem::path& temporary,
                                std::filesystem::path& final_path) const;

  std::filesystem::path dir_;
  std::shared_ptr<spdlog::logger> logger_;
  std::mutex progress_mutex_;
  std::string last_progress_uuid_;
};

}  // namespace tolvane
