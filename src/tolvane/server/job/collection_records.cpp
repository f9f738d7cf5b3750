#include "tolvane/server/job/collection_records.hpp"

namespace tolvane {

ItemOutcome NoCollectionRecords::get_collection(const std::string&, const std::string&) {
  ItemOutcome out;
  out.status = RecordStatus::NOT_FOUND;
  out.message = "not found";
  return out;
}

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_collection_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

const std::string* item_text(const cloud::AttributeMap& item, const std::string& name) {
  const auto it = item.find(name);
  if (it == item.end() || it->second.type() != cloud::AttributeValue::Type::S) return nullptr;
  return &it->second.text();
}

}  // namespace tolvane
