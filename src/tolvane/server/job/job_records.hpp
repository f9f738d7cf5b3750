#pragma once
// A job's records in its record store (collection_records.hpp): the progress item of the job, the
// collection item with the collection's key and IV, the ".uuid" file that ties a collection's
// local files to its item, and the job-level checkpoint written once the key exists. The Engine
// calls these from its job thread (and, for the key lookup, from the catalogue's query thread);
// the functions touch only what they are given.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/common/collection/attribute_value.hpp"
#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/server/job/collection_records.hpp"
#include "tolvane/server/job/job_params.hpp"
#include "tolvane/server/job/job_state.hpp"

namespace tolvane {

// ---- Progress item ----

// The "job_params" map of a progress item: the recordings in the file set's order, the flags,
// the bin size as "%f", the FFT limit and the job's uuid (not its basename or metadata).
cloud::AttributeValue job_params_to_attribute(const JobParams& params);

// What a progress item is made of, copied under the progress mutex.
struct ProgressCopy {
  JobParams params{false};
  JobState state = JobState::NOT_STARTED;
  EngineStage stage = EngineStage::DOWNLOAD;
  std::string error_msg;
  int64_t start_time = 0;  // seconds since 1970
  int64_t duration = 0;    // seconds from start_time to the put
};

// The progress item {"uuid", "job_params", "state", "stage", "error_msg", "start_time",
// "duration"}.
cloud::AttributeMap progress_item(const ProgressCopy& copy);

// Sends progress items one at a time, in the order their copies were taken, so that the last put
// carries the job's last state even when the job thread and the disk-space monitor put at once.
// The copy is taken inside the send order, but the progress mutex (taken by `take_copy`) is never
// held during a request.
class ProgressPuts {
 public:
  // Logs failures on `logger` (the "EngineProgress" logger).
  explicit ProgressPuts(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

  // Takes a copy with `take_copy` and puts its item into `records`. A failed put, or one that
  // throws, logs "Failed to create progress tracking item: {}" at error level and changes nothing
  // else: it never throws.
  void put(CollectionRecords& records, const std::function<ProgressCopy()>& take_copy);

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::mutex send_mutex_;
};

// ---- Collection item ----

// {"uuid", "collection_id", "metadata"} of the metadata (the key and IV travel in "metadata").
cloud::AttributeMap collection_item(const TDCMetadata& metadata);

// Registers the collection's item; REFUSED when it exists already.
RecordOutcome put_collection_item(CollectionRecords& records, const TDCMetadata& metadata);

// Replaces the collection's existing item by the final one, which adds "plain_tdc_hash": the
// BLAKE3 hex of the metadata's flatbuffer in clear (the bytes of the clear collection file).
// REFUSED when the collection was never registered.
RecordOutcome update_collection_item(CollectionRecords& records, const TDCMetadata& metadata);

// Makes and registers the key of a new collection, then writes into `prep_dir` its encrypted
// collection file, a checkpoint of stage PREPARING and, last, its UUID file. Throws
// std::runtime_error: "Collection ID mismatch: job vs new" (the metadata's basename is not
// `job_basename`), "Failed to save .tdc details to DynamoDB" (the registration failed, a refused
// one included), the collection file's and the checkpoint's write errors, and "Failed to save uuid
// to disk".
void gen_and_save_encryption_key(CollectionRecords& records, const std::string& job_basename,
                                 const std::string& prep_dir,
                                 const std::shared_ptr<TDCMetadata>& metadata,
                                 const std::shared_ptr<spdlog::logger>& logger);

// Finds the key of the collection `basename` whose UUID file is in `dir`. False when there is no
// UUID file (no request is sent); true with `uuid`, `key` and `iv` filled; the outs change only
// then. Throws std::runtime_error "Failed to load uuid from disk" (the file cannot be read or holds
// no UUID), "Failed to get existing .tdc details from DynamoDB: " + "failed request", "not found"
// or "bad key" (a stored key or IV that is not 64 or 32 hex digits), std::out_of_range when the
// item lacks "metadata", "encryption_key" or "encryption_iv", and std::filesystem::filesystem_error
// when the file's existence cannot be told. Never logs the key or the IV.
bool load_existing_encryption_key(CollectionRecords& records, std::string& uuid, crypto::Key& key,
                                  crypto::Iv& iv, const std::string& dir,
                                  const std::string& basename,
                                  const std::shared_ptr<spdlog::logger>& logger);

// ---- Job-level checkpoint ----

// Writes a checkpoint whose root holds only `stage` (a stage of LEVEL_0 is left out, as its
// default), encrypted with the metadata's key. Throws the write's error as std::runtime_error.
void save_simple_checkpoint(const std::string& prep_dir, const TDCMetadata& metadata,
                            CheckpointStage stage, const std::shared_ptr<spdlog::logger>& logger);

// Writes a checkpoint of stage FINALIZE whose finalize table holds `step`, encrypted with the
// metadata's key. Throws the write's error as std::runtime_error.
void save_finalize_checkpoint(const std::string& prep_dir, const TDCMetadata& metadata,
                              FinalizeStep step, const std::shared_ptr<spdlog::logger>& logger);

}  // namespace tolvane
