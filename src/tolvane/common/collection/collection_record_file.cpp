/*
 * Checks the names that key a collection item, forms item file paths from them, and reads one item
 * file into an attribute map. read_collection_record first checks the names, then the file's type
 * and size, then reads the file in bounded blocks. It then parses the JSON, converts it to
 * attribute values, and checks that the stored uuid, collection_id and metadata agree with the
 * request. Read failures come back as StoreError values rather than exceptions.
 */
#include "tolvane/common/collection/collection_record_file.hpp"

#include <array>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvane {

namespace {

// Only lower-case digits pass, so "ABCD…" is refused even though it is valid hex.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Returns null when the attribute is missing or is not of string type S. The pointer points into
// `item` and stays valid only while `item` is unchanged.
const std::string* text_of(const cloud::AttributeMap& item, const std::string& name) {
  const auto it = item.find(name);
  if (it == item.end() || it->second.type() != cloud::AttributeValue::Type::S) return nullptr;
  return &it->second.text();
}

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
    // Dashes at positions 8, 13, 18 and 23 give the 8-4-4-4-12 grouping. Every other position must
    // be a lower-case hex digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

std::filesystem::path collection_record_path(const std::filesystem::path& dir,
                                             const std::string& uuid,
                                             const std::string& collection_id) {
  // With both names checked, the file name can hold only hex digits, dashes, "_" and ".json", so
  // no separator or ".." can reach the path.
  if (!is_canonical_uuid(uuid) || !is_collection_id(collection_id)) {
    throw std::invalid_argument("collection_record_path: not a collection item's names");
  }
  return dir / fmt::format("{}_{}.json", collection_id, uuid);
}

StoreResult<cloud::AttributeMap> read_collection_record(const std::filesystem::path& dir,
                                                        const std::string& uuid,
                                                        const std::string& collection_id) {
  // The names are checked here so that collection_record_path below cannot throw.
  if (!is_canonical_uuid(uuid) || !is_collection_id(collection_id)) {
    return StoreError(
        StoreErrorKind::INVALID,
        fmt::format("Not a collection item's uuid and collection id: {} {}", uuid, collection_id));
  }
  const std::string path = collection_record_path(dir, uuid, collection_id).string();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // This is tested before `ec`, so a missing file is reported as ABSENT rather than UNREADABLE.
  if (status.type() == std::filesystem::file_type::not_found) {
    return StoreError(StoreErrorKind::ABSENT,
                      fmt::format("Collection record {} does not exist", path));
  }
  // The type before the open: a FIFO would block the open (and the catalogue's query) for good.
  if (ec || !std::filesystem::is_regular_file(status)) {
    return StoreError(StoreErrorKind::UNREADABLE,
                      fmt::format("Failed to open {} for reading: not a regular file", path));
  }
  const auto too_large = [&](uint64_t size) {
    return StoreError(StoreErrorKind::INVALID,
                      fmt::format("Collection record {} holds {} bytes, more than the {} a "
                                  "collection record may hold",
                                  path, size, kMaxCollectionRecordBytes));
  };
  // Refused before it is read: a damaged or planted file may have any size.
  const uint64_t size = std::filesystem::file_size(path, ec);
  // If file_size fails, `ec` is set and this early check is skipped. The block loop below still
  // enforces the limit.
  if (!ec && size > kMaxCollectionRecordBytes) return too_large(size);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return StoreError(StoreErrorKind::UNREADABLE,
                      fmt::format("Failed to open {} for reading", path));
  }
  // Read in blocks and held to the limit as well: the file may have grown since its size was read.
  std::string text;
  std::array<char, 65536> block{};
  // read() fails on the short final block, but gcount() still holds its length, so that block is
  // appended too. The loop ends when a read returns nothing.
  while (in.read(block.data(), block.size()) || in.gcount() > 0) {
    text.append(block.data(), static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxCollectionRecordBytes) return too_large(text.size());
  }
  // Only bad() is tested, because eof and fail are expected when the last read reaches the end of
  // the file.
  if (in.bad())
    return StoreError(StoreErrorKind::UNREADABLE, fmt::format("Failed to read {}", path));

  const auto damaged = [&](const std::string& why) {
    return StoreError(StoreErrorKind::INVALID,
                      fmt::format("Damaged collection record {}: {}", path, why));
  };
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return damaged("not a JSON object");
  cloud::AttributeMap item;
  try {
    // The conversion reports bad attribute values by throwing, and the exception text becomes the
    // damage reason.
    item = cloud::attribute_map_from_json(json);
  } catch (const std::exception& e) {
    return damaged(e.what());
  }
  const std::string* stored_uuid = text_of(item, "uuid");
  const std::string* stored_id = text_of(item, "collection_id");
  // The stored keys must equal the requested ones, so a file whose contents belong to another item
  // is refused.
  if (!stored_uuid || *stored_uuid != uuid || !stored_id || *stored_id != collection_id) {
    return damaged("its uuid or collection_id is not the file's");
  }
  const auto metadata = item.find("metadata");
  // "metadata" must be present and of map type M. Other attributes, such as plain_tdc_hash, are
  // passed through unchecked.
  if (metadata == item.end() || metadata->second.type() != cloud::AttributeValue::Type::M) {
    return damaged("no metadata map");
  }
  return item;
}

}  // namespace tolvane
