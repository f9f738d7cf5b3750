#pragma once
// Where an interrupted job goes on: the stage its checkpoint records and the collection metadata
// read back for it. One reading for every caller (the Engine's job thread and the stage runner),
// so that both resume the same collection the same way. The caller has already put the
// collection's key and IV into the job's metadata (from the record store, or the runner's key
// file). Touches only what it is given.
#include <climits>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/common/collection/store_result.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"

namespace tolvane {

// The stage value of "start from the beginning": below every CheckpointStage.
inline constexpr int kNoCheckpoint = INT_MIN;

enum class CheckpointReadStatus {
  ABSENT,         // no checkpoint: a new collection
  UNUSABLE,       // a checkpoint that cannot be read, decrypted or verified (error holds why)
  NO_COLLECTION,  // a usable checkpoint, but its collection file cannot be read (error holds why)
  FOUND,          // stage and metadata hold the resume point
};

struct CheckpointRead {
  CheckpointReadStatus status = CheckpointReadStatus::ABSENT;
  int stage = kNoCheckpoint;  // the checkpoint's CheckpointStage when FOUND
  // FOUND: the collection file's metadata, carrying the job's key and IV (later checkpoint writes
  // need them, also when the file was read in clear).
  std::shared_ptr<TDCMetadata> metadata;
  std::string tdc_path;   // the collection file read (or tried)
  bool in_clear = false;  // finalize had written the collection file in clear (public copy read)
  std::optional<StoreError> error;
  bool found() const { return status == CheckpointReadStatus::FOUND; }
};

// Reads the checkpoint of `job`'s basename in `prep_dir` with `job`'s key and IV. At finalize
// step IN_CLEAR or COMPLETE logs "Finalize chkpt found with tdc in clear" (info) and reads the
// clear collection file of `public_dir`; otherwise logs "Finalize chkpt found with tdc encrypted"
// (debug) and reads the encrypted one of `prep_dir`. Logs "No chkpt found. Starting from
// beginning" (info) without a checkpoint and also after an unusable one (whose status and text
// come first, as a warning); "Failed to load .tdc file" (error) when the collection file cannot
// be read; "chkpt found. Resuming {PrepTdc|InitTdc|step 1..4}" (info) when found. Throws
// std::runtime_error "Collection ID mismatch: chkpt vs new" (the file is another collection's)
// and "Impossible condition" (a stage outside -2 to 3).
CheckpointRead read_resume_point(const std::string& prep_dir, const std::string& public_dir,
                                 const TDCMetadata& job,
                                 const std::shared_ptr<spdlog::logger>& logger);

}  // namespace tolvane
