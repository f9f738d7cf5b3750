#pragma once
// The archive file list ("oda_files_valid.fb", schemas/oda_list.fbs): verifying and reading it
// into records, building one through the generated builder (tools/make_oda_list, tests), and
// the record that the archive would list for a local GUPPI recording (make_oda_list and the stage
// runner make their records with it). Stateless functions; any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/logger.h>

#include "tolvane/common/collection/store_result.hpp"
#include "tolvane/server/job/open_data_archive_file.hpp"
#include "tolvane/server/level_0/raw_file_identity.hpp"

namespace tolvane {

using ODAFileRecords = std::vector<std::shared_ptr<OpenDataArchiveFile>>;

// Whether the buffer is an archive list: at least 12 and fewer than 2^31 - 1 bytes, and passing
// the flatbuffers verifier at its default options (depth 64, 1,000,000 tables, alignment checked):
// the root, its vector of entries, every 8-byte scalar in bounds and aligned, every string in
// bounds and terminated, and `object` present in every entry.
bool verify_oda_file_list(const uint8_t* data, size_t size);

// The longest download link an entry may hold.
constexpr size_t kMaxLinkBytes = 4096;

// Why the entry cannot be used (a text that is not valid UTF-8, a link longer than
// kMaxLinkBytes), or empty text when it can.
std::string refused_entry_reason(const OpenDataArchiveFile& record);

// The list's records in list order, `index` their position; a list whose root has no vector gives
// none. Nothing when verify_oda_file_list refuses the buffer: a list is never read in part. An
// entry that refused_entry_reason refuses is skipped with one warning on `logger` (the default
// logger when null) naming its position and reason.
std::optional<ODAFileRecords> read_oda_file_list(
    const uint8_t* data, size_t size, const std::shared_ptr<spdlog::logger>& logger = nullptr);

// Reads and verifies a list file (entries skipped as read_oda_file_list does). ABSENT, UNREADABLE
// ("Failed to read {}"), or INVALID with "Could not verify {}" (the path).
StoreResult<ODAFileRecords> load_oda_file_list(
    const std::string& path, const std::shared_ptr<spdlog::logger>& logger = nullptr);

// A finished list of the records, in the given order (their `index` is not stored).
flatbuffers::FlatBufferBuilder build_oda_file_list(const std::vector<OpenDataArchiveFile>& records);

// --- Records of local recordings ---

// "file://" and the absolute, normalised path: the link of a recording that is already local.
std::string local_file_link(const std::string& path);

// `base_url` and `name` joined by one "/".
std::string join_link(const std::string& base_url, const std::string& name);

// The record the archive lists for the GUPPI recording at `path`, downloadable at `link`:
// `size_bytes`, the lower-case MD5, from the first block header `center_frequency` (OBSFREQ,
// MHz), `bandwidth` (OBSNCHAN x |CHAN_BW|, MHz), `tbin` (1 / (|CHAN_BW| x 1e6), s), `object`
// (SRC_NAME) and the other header values, `start_utc` and `utc_time` from the first block's start,
// `duration` to the end of the last block. `index` 0. Reads every block header (not the samples)
// and the whole file once for its digest; `checked` (may be null) receives the identity the file
// had while its digest was read. Throws std::runtime_error when the file cannot be read or holds
// no block, and as the reader does for an invalid header; RawFileChanged when the file changed
// while its digest was read.
OpenDataArchiveFile oda_record_from_guppi(const std::string& path, const std::string& link,
                                          RawFileIdentity* checked = nullptr);

}  // namespace tolvane
