/*
 * Finds where an interrupted job resumes: it reads the job's checkpoint from the prep folder,
 * picks the collection file to reload, loads it and checks that it belongs to the same job. A
 * missing checkpoint leaves the result at its defaults, an unusable one is reported as UNUSABLE,
 * and a collection file that cannot be loaded is reported as NO_COLLECTION. In each of these cases
 * the caller gets a status rather than an exception. Only a basename mismatch or an unlisted stage
 * throws.
 */
#include "tolvane/server/job/resume_point.hpp"

#include <stdexcept>
#include <vector>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/tol_collection.hpp"

namespace tolvane {

namespace {

// Lowercase name of a store error kind for the unusable-checkpoint warning; "unknown" for a value
// outside the enum.
const char* kind_text(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::ABSENT:
      return "absent";
    case StoreErrorKind::UNREADABLE:
      return "unreadable";
    case StoreErrorKind::UNDECRYPTABLE:
      return "undecryptable";
    case StoreErrorKind::INVALID:
      return "invalid";
    case StoreErrorKind::UNWRITABLE:
      return "unwritable";
    case StoreErrorKind::CRYPTO:
      return "crypto";
  }
  return "unknown";
}

// Log text for each checkpoint stage; nullptr for an int that is no CheckpointStage, which
// read_resume_point turns into a throw.
const char* resume_text(int stage) {
  switch (static_cast<CheckpointStage>(stage)) {
    case CheckpointStage::PREPARING:
      return "chkpt found. Resuming PrepTdc";
    case CheckpointStage::INITIALIZED:
      return "chkpt found. Resuming InitTdc";
    case CheckpointStage::LEVEL_0:
      return "chkpt found. Resuming step 1";
    case CheckpointStage::MERGE:
      return "chkpt found. Resuming step 2";
    case CheckpointStage::LEVEL_N:
      return "chkpt found. Resuming step 3";
    case CheckpointStage::FINALIZE:
      return "chkpt found. Resuming step 4";
  }
  return nullptr;
}

}  // namespace

CheckpointRead read_resume_point(const std::string& prep_dir, const std::string& public_dir,
                                 const TDCMetadata& job,
                                 const std::shared_ptr<spdlog::logger>& logger) {
  CheckpointRead out;
  std::vector<uint8_t> plain;
  auto read = readCheckpoint(prep_dir, job, plain, logger);
  if (!read) {
    // ABSENT is the ordinary first run: status stays ABSENT and error stays empty.
    if (read.error().kind != StoreErrorKind::ABSENT) {
      // A checkpoint is there but cannot be used: say so before going on as without one.
      log_store_cause(logger, read.error());
      logger->warn("Unusable checkpoint ({}): {}", kind_text(read.error().kind),
                   read.error().message);
      out.status = CheckpointReadStatus::UNUSABLE;
      out.error = read.error();
    }
    logger->info("No chkpt found. Starting from beginning");
    return out;
  }
  const fb::Checkpoint* root = read.value();
  const int stage = root->stage();
  // Clear only at FINALIZE with a finalize table whose step has reached IN_CLEAR; a missing table
  // counts as encrypted.
  out.in_clear = stage == static_cast<int>(CheckpointStage::FINALIZE) &&
                 root->finalize() != nullptr &&
                 root->finalize()->step() >= static_cast<uint8_t>(FinalizeStep::IN_CLEAR);
  StoreResult<std::shared_ptr<TolCollection>> loaded = std::shared_ptr<TolCollection>();
  if (out.in_clear) {
    logger->info("Finalize chkpt found with tdc in clear");
    // Finalize writes the clear copy into the public folder only; the one in prep stays
    // encrypted.
    out.tdc_path = tdc_path(public_dir, job.basename);
    loaded = loadTDC(out.tdc_path, logger);
  } else {
    logger->debug("Finalize chkpt found with tdc encrypted");
    out.tdc_path = tdc_path(prep_dir, job.basename);
    loaded = loadTDC(out.tdc_path, logger, job.encryption_key, job.encryption_iv);
  }
  // Three failures: a load error, a null collection, or a collection without metadata; only the
  // first has an error to record.
  if (!loaded || !loaded.value() || !loaded.value()->metadata) {
    if (!loaded) {
      log_store_error(logger, spdlog::level::warn, loaded.error());
      out.error = loaded.error();
    }
    logger->error("Failed to load .tdc file");
    out.status = CheckpointReadStatus::NO_COLLECTION;
    return out;
  }
  auto metadata = loaded.value()->metadata;
  // A file of another collection throws rather than returning a status, and this is checked before
  // the stage is resolved.
  if (metadata->basename != job.basename) {
    throw std::runtime_error("Collection ID mismatch: chkpt vs new");
  }
  const char* text = resume_text(stage);
  if (text == nullptr) throw std::runtime_error("Impossible condition");
  // The clear copy carries no key; the later checkpoint writes need the collection's.
  metadata->encryption_key = job.encryption_key;
  metadata->encryption_iv = job.encryption_iv;
  logger->info(text);
  out.status = CheckpointReadStatus::FOUND;
  // stage keeps the raw checkpoint value, which resume_text has just shown to be a
  // CheckpointStage.
  out.stage = stage;
  out.metadata = std::move(metadata);
  return out;
}

}  // namespace tolvane
