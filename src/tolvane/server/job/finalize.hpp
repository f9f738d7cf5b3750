#pragma once
// The end of a job and the clean-up before one: finalize checks every chunk of the collection's
// level and IQ indexes in `prep`, writes the indexes into `public`, moves the data files there,
// stores the collection's final record, writes the collection file in clear, moves the UUID file
// and deletes the stage-1 fragments, keeping its state in the checkpoint so that an interrupted
// finalize runs again to the same result. Forced clean deletes a collection's earlier files from
// `prep`. Headless: the Engine's job thread and the stage runner call the same code.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"
#include "tolvane/server/job/collection_records.hpp"

namespace tolvane::finalize {

// Finalize's progress: the data file being moved (from 0), the number of data files, and the
// start (seconds since 1970). Written by the job thread, read by anyone without a lock.
struct FinalizeProgress {
  std::atomic<uint64_t> files_done{0};
  std::atomic<uint64_t> files_total{0};
  std::atomic<int64_t> start_time{0};
};

// How finalize renames a file from prep into public: ::rename's contract (0, or -1 with errno).
using RenameFile = std::function<int(const char* from, const char* to)>;

// What finalize works on.
struct FinalizeJob {
  std::string prep_dir;
  std::string public_dir;  // created when missing
  bool enable_iq = false;  // the job's raw-data flag: IQ index and data files only with it
  // The rename of a prep file into public. Tests put one here that fails with EXDEV, as ::rename
  // does when public lies on another file system than prep.
  RenameFile rename_into_public = ::rename;
};

// The finalize step the checkpoint in `prep_dir` records, or -1 when it is of an earlier stage or
// missing. A checkpoint that is there but cannot be used throws std::runtime_error.
int finalize_state(const std::string& prep_dir, const TDCMetadata& metadata,
                   const std::shared_ptr<spdlog::logger>& logger);

// Every chunk of the set read once and checked against its digest, each data file opened once and
// closed on every path. A data file is read from `prep_dir` when it is there, else from
// `public_dir` (where an interrupted finalize moved it). False, with the reason logged, at the
// first chunk that cannot be read or does not match.
bool validate_tds(const TolMetadatumSet& set, const std::string& basename,
                  const std::string& prep_dir, const std::string& public_dir,
                  const std::shared_ptr<spdlog::logger>& logger);
bool validate_iqs(const IQMetadatumSet& set, const std::string& basename,
                  const std::string& prep_dir, const std::string& public_dir,
                  const std::shared_ptr<spdlog::logger>& logger);

// Finalize of the collection `metadata` describes, into `records`. Safe to run again after an
// interruption at any point; each run ends with the same files and record. Updates the metadata's
// index digests and zoom levels. Throws std::runtime_error (metadata without a key, an index that
// gives nothing, a chunk that fails validation, an index or collection file that cannot be
// written, the record not stored, no UUID file) or std::filesystem::filesystem_error.
// Hook points: "finalize.checkpoint_saved", "finalize.public_tdm_saved",
// "finalize.data_file_moved", "finalize.record_saved", "finalize.public_tdc_saved",
// "finalize.uuid_moved", "finalize.fragment_removed"; when public lies on another file system,
// each move of a data or UUID file copies into a temporary in public ("finalize.copy_flushed"
// once it is on disk), renames it ("finalize.copy_renamed") and then removes the prep file.
void finalize_and_cleanup(const FinalizeJob& job, const std::shared_ptr<TDCMetadata>& metadata,
                          CollectionRecords& records, FinalizeProgress& progress,
                          const std::shared_ptr<spdlog::logger>& logger);

// Deletes the regular files of `prep_dir` and of its fragmented folder (absent is fine) whose
// name contains `basename`. Throws std::invalid_argument, deleting nothing, when `basename` is not
// a collection id (32 lower-case hex digits), and std::filesystem::filesystem_error.
void force_clean(const std::string& prep_dir, const std::string& basename,
                 const std::shared_ptr<spdlog::logger>& logger);

}  // namespace tolvane::finalize
