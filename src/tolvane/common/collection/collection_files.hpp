#pragma once
// Reading and writing a collection's stored files: index files (.tdm/.iqm, whole or fragmented),
// the collection file (.tdc, in clear or encrypted), the checkpoint (.chk, always encrypted) and
// the UUID file. Whole files (collection, checkpoint, index, UUID) are written under the final
// path + ".tmp", every write and the close are checked, and only then renamed over the final
// path; a failed write removes the temporary file and leaves the previous file untouched.
// Every buffer read is verified before use. Runs on the caller's thread; takes no lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/logger.h>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"

namespace tolvane {

inline constexpr const char* kTemporarySuffix = ".tmp";

// ---- Index files ----

// Writes every entry's record in set order; `digest` (optional) receives the BLAKE3 hex of the
// file. False after logging "Unable to open {}" or "Failed to write {}".
bool saveTDM(const std::string& path, const TolMetadatumSet& entries,
             const std::shared_ptr<spdlog::logger>& logger, std::string* digest = nullptr);
bool saveTDM(const std::string& path, const IQMetadatumSet& entries,
             const std::shared_ptr<spdlog::logger>& logger, std::string* digest = nullptr);

// Reads an index file. A positive `byte_limit` stops at the first record starting at or past it;
// a non-empty `expected_digest` is checked against the whole file first. A trailing partial
// record is ignored. Throws std::runtime_error on a digest mismatch, an open or read failure and,
// without `skip_duplicates`, a duplicate key (with it, the first entry of a key stays).
std::shared_ptr<TolMetadatumSet> loadTDM(const std::string& path, bool skip_duplicates,
                                         const std::shared_ptr<spdlog::logger>& logger,
                                         int64_t byte_limit = 0,
                                         const std::string& expected_digest = "");
std::shared_ptr<IQMetadatumSet> loadIQM(const std::string& path, bool skip_duplicates,
                                        const std::shared_ptr<spdlog::logger>& logger,
                                        int64_t byte_limit = 0,
                                        const std::string& expected_digest = "");
// Fragments: every record kept, equal keys in file order; no limit, no duplicate check.
std::shared_ptr<TolMetadatumMultiset> loadFragmentedTDM(
    const std::string& path, const std::shared_ptr<spdlog::logger>& logger,
    const std::string& expected_digest = "");
std::shared_ptr<IQMetadatumMultiset> loadFragmentedIQM(
    const std::string& path, const std::shared_ptr<spdlog::logger>& logger,
    const std::string& expected_digest = "");

// ---- Collection file ----

// Writes "{basename}.tdc" in `dir` (created when missing), encrypted with the metadata's key and
// IV when `encrypt` is set. False after logging on failure; the previous file then stays.
bool saveTDC(const std::string& dir, const std::shared_ptr<TDCMetadata>& metadata,
             const std::shared_ptr<spdlog::logger>& logger, bool encrypt);

// Reads a collection file, decrypting it when both key and IV are given. Null after a warning
// on failure (a wrong key shows as a parse failure).
std::shared_ptr<TolCollection> loadTDC(const std::string& path,
                                       const std::shared_ptr<spdlog::logger>& logger,
                                       const std::optional<crypto::Key>& key = std::nullopt,
                                       const std::optional<crypto::Iv>& iv = std::nullopt);

// ---- Checkpoint file ----

// Encrypts the builder's finished buffer with the metadata's key and IV and replaces the
// directory's checkpoint. Throws std::runtime_error on failure; the previous checkpoint stays.
void writeCheckpoint(const std::string& dir, const TDCMetadata& metadata,
                     const flatbuffers::FlatBufferBuilder& builder,
                     const std::shared_ptr<spdlog::logger>& logger);

enum class CheckpointStatus {
  LOADED,      // `root` points into the caller's buffer
  MISSING,     // no checkpoint file: the job starts from the beginning
  UNREADABLE,  // the file exists but cannot be opened or read, or is empty
  INVALID,     // decrypted, but not a valid checkpoint
};

struct CheckpointRead {
  CheckpointStatus status = CheckpointStatus::MISSING;
  const fb::Checkpoint* root = nullptr;  // valid while the caller's buffer lives
  explicit operator bool() const { return root != nullptr; }
  // A checkpoint exists but cannot be used: resuming or restarting would both be guesses.
  bool corrupt() const {
    return status == CheckpointStatus::UNREADABLE || status == CheckpointStatus::INVALID;
  }
};

// Reads, decrypts (into `plain`) and verifies the directory's checkpoint. Throws
// std::runtime_error "Failed to decrypt checkpoint file" when decryption fails, and a
// filesystem_error when the file's existence cannot be determined.
CheckpointRead readCheckpoint(const std::string& dir, const TDCMetadata& metadata,
                              std::vector<uint8_t>& plain,
                              const std::shared_ptr<spdlog::logger>& logger);

// ---- UUID file ----

// Writes the UUID text (no line end) to `path`. False after logging on failure.
bool write_uuid_file(const std::string& path, const std::string& uuid,
                     const std::shared_ptr<spdlog::logger>& logger);
// The first line of the file, or nothing when it cannot be read.
std::optional<std::string> read_uuid_file(const std::string& path);

}  // namespace tolvane
