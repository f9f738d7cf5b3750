/*
 * Holds the nothing-keeping store's lookup, which reports NOT_FOUND for every uuid and collection
 * id, and a reader of one text attribute of an item.
 */
#include "tolvane/server/job/collection_records.hpp"

namespace tolvane {

ItemOutcome NoCollectionRecords::get_collection(const std::string&, const std::string&) {
  ItemOutcome out;
  out.status = RecordStatus::NOT_FOUND;
  out.message = "not found";
  return out;
}

const std::string* item_text(const cloud::AttributeMap& item, const std::string& name) {
  const auto it = item.find(name);
  // An absent name and a non-S attribute both give nullptr.
  if (it == item.end() || it->second.type() != cloud::AttributeValue::Type::S) return nullptr;
  return &it->second.text();
}

}  // namespace tolvane
