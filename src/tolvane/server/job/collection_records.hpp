#pragma once
// Where a job keeps its records: the progress item of the job and the item of the collection it
// builds (uuid, collection id, metadata with the collection's key and IV, and once finished the
// digest of the collection file in clear). Items are DynamoDB attribute maps in every store, so a
// stored item reads the same whichever store holds it.
//
// Stores: the cloud tables (records/cloud_collection_records.hpp, when the Engine has a login),
// one file per item in the share directory (LocalCollectionRecords, local-only mode) and
// NoCollectionRecords, which keeps nothing (the stage runner). Every store is safe for the job
// thread and the catalogue's query thread at once.
#include <string>

#include "tolvane/common/collection/attribute_value.hpp"
#include "tolvane/common/collection/collection_record_file.hpp"

namespace tolvane {

enum class RecordStatus {
  OK,
  REFUSED,    // the write's condition does not hold (an item exists, or none to replace)
  NOT_FOUND,  // a lookup found no item
  FAILED,     // anything else: no connection, no login, a damaged or unwritable file
};

struct RecordOutcome {
  RecordStatus status = RecordStatus::OK;
  std::string message;   // the error's text for the log; empty on success
  bool retried = false;  // the request was sent more than once (a cloud store only)

  bool ok() const { return status == RecordStatus::OK; }
  static RecordOutcome success() { return {}; }
  static RecordOutcome failure(RecordStatus status, std::string message) {
    return {status, std::move(message), false};
  }
};

struct ItemOutcome : RecordOutcome {
  cloud::AttributeMap item;  // the item when ok()
};

class CollectionRecords {
 public:
  virtual ~CollectionRecords() = default;

  // Where collection items are kept, for log lines: the table's name or the directory's path.
  virtual std::string collection_table() const = 0;

  // Puts a job's progress item whole, without condition.
  virtual RecordOutcome put_progress(const cloud::AttributeMap& item) = 0;
  // Registers a collection item {"uuid", "collection_id", "metadata"}; REFUSED when an item of
  // that uuid and collection id exists already (it is never overwritten).
  virtual RecordOutcome register_collection(const cloud::AttributeMap& item) = 0;
  // Replaces the existing item of the item's uuid and collection id; REFUSED when there is none.
  virtual RecordOutcome replace_collection(const cloud::AttributeMap& item) = 0;
  // The item of `uuid` and `collection_id`; NOT_FOUND when there is none.
  virtual ItemOutcome get_collection(const std::string& uuid, const std::string& collection_id) = 0;
};

// A store that keeps nothing: writes succeed, lookups find nothing. For headless runs that make
// collections without any record (the stage runner).
class NoCollectionRecords : public CollectionRecords {
 public:
  std::string collection_table() const override { return "no collection records"; }
  RecordOutcome put_progress(const cloud::AttributeMap&) override { return {}; }
  RecordOutcome register_collection(const cloud::AttributeMap&) override { return {}; }
  RecordOutcome replace_collection(const cloud::AttributeMap&) override { return {}; }
  ItemOutcome get_collection(const std::string&, const std::string&) override;
};

// The S text of `name` in `item`, or nullptr when the item has no such S attribute.
const std::string* item_text(const cloud::AttributeMap& item, const std::string& name);

}  // namespace tolvane
