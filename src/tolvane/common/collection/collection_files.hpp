#pragma once
// Reading and writing a collection's stored files: index files (.tdm/.iqm, whole or fragmented),
// the collection file (.tdc, in clear or encrypted), the checkpoint (.chk, always encrypted) and
// the UUID file. Whole files (collection, checkpoint, index, UUID) are written under the final
// path + ".tmp", every write and the close are checked, and only then renamed over the final
// path; a failed write removes the temporary file and leaves the previous file untouched.
// Every buffer read is verified before use. Failures come back as StoreResult errors whose
// messages are the texts the callers log (the level each caller uses is given below); a logger,
// where one is taken, receives only progress lines. Runs on the caller's thread; takes no lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/logger.h>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/store_result.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"

namespace tolvane {

inline constexpr const char* kTemporarySuffix = ".tmp";

// ---- Index files ----

// Writes every entry's record in set order and returns the BLAKE3 hex of the file. UNWRITABLE
// with "Unable to open {}", "Failed to write {}: {}" or "Failed to rename {} to {}: {}" (logged
// at error level).
StoreResult<std::string> saveTDM(const std::string& path, const TolMetadatumSet& entries);
StoreResult<std::string> saveTDM(const std::string& path, const IQMetadatumSet& entries);

// Reads an index file. A positive `byte_limit` stops at the first record starting at or past it;
// a non-empty `expected_digest` is checked against the whole file first. A trailing partial
// record is ignored. Without `skip_duplicates` a duplicate key fails (with it, the first entry of
// a key stays). Failures (the callers throw them on): INVALID "Hash mismatch for {} during
// loadTDM. {} vs {}" (also when the file is missing), ABSENT or UNREADABLE "Unable to open {}",
// UNREADABLE "Failed to read {}", INVALID "Duplicate metadatum in {}: {} vs {}" and "Duplicate
// iq metadatum in {}".
StoreResult<std::shared_ptr<TolMetadatumSet>> loadTDM(const std::string& path, bool skip_duplicates,
                                                      int64_t byte_limit = 0,
                                                      const std::string& expected_digest = "");
StoreResult<std::shared_ptr<IQMetadatumSet>> loadIQM(const std::string& path, bool skip_duplicates,
                                                     int64_t byte_limit = 0,
                                                     const std::string& expected_digest = "");
// For the callers that must check an index (stages 2 and 3, finalising): an empty expected
// digest, which the loaders take as "no check", is a mismatch instead. INVALID "No digest to
// check {} against" when `expected` is empty; nothing is read.
StoreResult<void> require_index_digest(const std::string& path, const std::string& expected);

// Fragments: every record kept, equal keys in file order; no limit, no duplicate check. The
// digest mismatch of the power index reads "hash mismatch for {} during loadFragmentedTDM...".
StoreResult<std::shared_ptr<TolMetadatumMultiset>> loadFragmentedTDM(
    const std::string& path, const std::string& expected_digest = "");
StoreResult<std::shared_ptr<IQMetadatumMultiset>> loadFragmentedIQM(
    const std::string& path, const std::string& expected_digest = "");

// ---- Collection file ----

// Writes "{basename}.tdc" in `dir` (created when missing), encrypted with the metadata's key and
// IV when `encrypt` is set, after logging "Writing collection details to {}" at info level.
// Failures (logged at error level; the previous file then stays): CRYPTO with the cipher's
// report, UNWRITABLE with the file system's text for the directory, "Failed to open {} for
// writing", "Failed to write {}: {}" or "Failed to rename {} to {}: {}".
StoreResult<void> saveTDC(const std::string& dir, const std::shared_ptr<TDCMetadata>& metadata,
                          const std::shared_ptr<spdlog::logger>& logger, bool encrypt);

// Reads a collection file, decrypting it when both key and IV are given. Failures (logged as
// warnings): ABSENT or UNREADABLE "Failed to open {} for reading", UNREADABLE "Failed to get
// size of {}", "File {} is empty" or "Failed to read entire file {}: {} vs {} bytes"; INVALID
// "File {} holds {} bytes, more than the {} a stored file may hold" (beyond kMaxStoredFileBytes,
// refused before anything is allocated);
// UNDECRYPTABLE or INVALID "Failed to parse TDCMetadata from {}" with the cipher's (debug) or the
// parser's (warning) report as cause. A wrong key mostly shows as UNDECRYPTABLE.
StoreResult<std::shared_ptr<TolCollection>> loadTDC(
    const std::string& path, const std::shared_ptr<spdlog::logger>& logger,
    const std::optional<crypto::Key>& key = std::nullopt,
    const std::optional<crypto::Iv>& iv = std::nullopt);

// ---- Checkpoint file ----

// Encrypts the builder's finished buffer with the metadata's key and IV and replaces the
// directory's checkpoint. Failures (the callers throw them on; the previous checkpoint stays):
// CRYPTO "Failed to encrypt checkpoint" with the cipher's report as cause (error level),
// UNWRITABLE with the file system's text for the directory, "Failed to open checkpoint file {} for
// writing", "Failed to write checkpoint file {}: {}" or "Failed to rename checkpoint file {} to
// {}".
StoreResult<void> writeCheckpoint(const std::string& dir, const TDCMetadata& metadata,
                                  const flatbuffers::FlatBufferBuilder& builder);

// Reads, decrypts (into `plain`) and verifies the directory's checkpoint; the root points into
// `plain` and is valid while it lives. The outcomes, whose messages callers log as warnings:
//   ABSENT      "Checkpoint file {} does not exist": the job starts from the beginning;
//   UNREADABLE  the texts of loadTDC, or the file system's when existence cannot be told;
//   INVALID     "Failed to decrypt checkpoint file {}" (the cipher's report as debug cause: a
//               damaged file or another key) or "Failed to verify checkpoint file {}".
// Both of the last two are corrupt(): a checkpoint exists but cannot be used, and only ABSENT
// means there is none. `logger` receives the trace line "Decrypting checkpoint file {}".
StoreResult<const fb::Checkpoint*> readCheckpoint(const std::string& dir,
                                                  const TDCMetadata& metadata,
                                                  std::vector<uint8_t>& plain,
                                                  const std::shared_ptr<spdlog::logger>& logger);

// ---- UUID file ----

// Writes the UUID text (no line end) to `path`. UNWRITABLE with the texts of saveTDC.
StoreResult<void> write_uuid_file(const std::string& path, const std::string& uuid);
// The first line of the file. ABSENT "UUID file {} does not exist" when there is none;
// UNREADABLE "Failed to open {} for reading" or "Failed to read {}" when it is there but cannot
// be read.
StoreResult<std::string> read_uuid_file(const std::string& path);

}  // namespace tolvane
