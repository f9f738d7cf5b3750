#pragma once
// The file form of a collection item where no cloud table keeps it (the Engine's local-only mode):
// one file per item, "{collection_id}_{uuid}.json" in the folder "collection_records" of the share
// directory, holding the item as the cloud table would (DynamoDB JSON of AttributeValue):
// {"uuid", "collection_id", "metadata", and once the collection is finished "plain_tdc_hash"}.
// The Engine writes these files (LocalCollectionRecords in the job code); anything else only reads
// them. Free functions without shared state; any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tolvane/common/collection/attribute_value.hpp"
#include "tolvane/common/collection/store_result.hpp"

namespace tolvane {

// The folder of the item files inside the share directory.
inline constexpr const char* kCollectionRecordsFolder = "collection_records";

// The largest item file read: as large as the largest collection file a data folder may hold,
// hundreds of times any item the Engine writes (a cloud table item holds at most 400 KB).
inline constexpr uint64_t kMaxCollectionRecordBytes = uint64_t{64} << 20;

// The names that key a collection item, checked wherever they come from outside (a UUID file, a
// stored item, a folder listing) before they form a request or a file name.
// A collection id (a collection's basename): 32 lower-case hex digits.
bool is_collection_id(std::string_view text);
// A UUID as generate_uuid writes it: 36 characters, lower-case hex digits in 8-4-4-4-12 groups.
bool is_canonical_uuid(std::string_view text);

// The item file of `uuid` and `collection_id` in `dir`. Throws std::invalid_argument when either
// is not such a name, so no other path can be formed.
std::filesystem::path collection_record_path(const std::filesystem::path& dir,
                                             const std::string& uuid,
                                             const std::string& collection_id);

// The item of `uuid` and `collection_id`, read and checked: a JSON object of attribute values
// whose "uuid" and "collection_id" are the file's and whose "metadata" is a map. Failures: ABSENT
// "Collection record {} does not exist"; UNREADABLE "Failed to open {} for reading" or "Failed to
// read {}"; INVALID "Collection record {} holds {} bytes, more than the {} a collection record may
// hold" (beyond kMaxCollectionRecordBytes, refused before it is read), "Damaged collection record
// {}: {}" with the reason, and "Not a collection item's uuid and collection id: {} {}" for names
// that are not an item's.
StoreResult<cloud::AttributeMap> read_collection_record(const std::filesystem::path& dir,
                                                        const std::string& uuid,
                                                        const std::string& collection_id);

}  // namespace tolvane
