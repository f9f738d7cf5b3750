/*
 * Builds and stores a job's records: the progress item with its job parameters, and the collection
 * item that carries the key and IV. A new collection is registered before any file is written into
 * prep; an existing one is found again only through its UUID file and the record that UUID names.
 * Progress puts go through one mutex, so copies are sent in the order they were taken. Both
 * checkpoint writers build a flatbuffer and pass it to writeCheckpoint, whose failure or_throw
 * turns into an exception.
 */
#include "tolvane/server/job/job_records.hpp"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/hook_points.hpp"

namespace tolvane {

using cloud::AttributeMap;
using cloud::AttributeValue;

namespace {

// Gives nullptr for an absent attribute instead of throwing, so a damaged record can be rejected
// with the same error as a bad key.
const AttributeValue* find_attribute(const AttributeMap& in, const char* name) {
  const auto it = in.find(name);
  return it == in.end() ? nullptr : &it->second;
}

}  // namespace

// ---- Progress item ----

AttributeValue job_params_to_attribute(const JobParams& params) {
  // One map per recording, in the order of params.files; only its link and digest are kept.
  cloud::AttributeList files;
  for (const auto& file : params.files) {
    files.push_back(AttributeValue::M({{"download_link", AttributeValue::S(file->download_link)},
                                       {"md5_sum", AttributeValue::S(file->md5_sum)}}));
  }
  // Numbers travel as decimal text: a bin size of 10.0f becomes "10.000000" through {:f}, and a
  // limit of 0 becomes "0".
  return AttributeValue::M({
      {"files", AttributeValue::L(std::move(files))},
      {"swap_iq", AttributeValue::BOOL(params.swap_iq)},
      {"inv_chan_order", AttributeValue::BOOL(params.inv_chan_order)},
      {"enable_iq", AttributeValue::BOOL(params.enable_iq)},
      {"download_only", AttributeValue::BOOL(params.download_only)},
      {"desired_bin_size", AttributeValue::N(fmt::format("{:f}", params.desired_bin_size))},
      {"force_clean", AttributeValue::BOOL(params.force_clean)},
      {"limit_num_ffts", AttributeValue::N(std::to_string(params.limit_num_ffts))},
      {"uuid", AttributeValue::S(params.uuid)},
  });
}

// The job's uuid is set at the top level as well as inside job_params; state and stage go as their
// names, the times as decimal text.
AttributeMap progress_item(const ProgressCopy& copy) {
  return {
      {"uuid", AttributeValue::S(copy.params.uuid)},
      {"job_params", job_params_to_attribute(copy.params)},
      {"state", AttributeValue::S(job_state_name(copy.state))},
      {"stage", AttributeValue::S(stage_name(copy.stage))},
      {"error_msg", AttributeValue::S(copy.error_msg)},
      {"start_time", AttributeValue::N(std::to_string(copy.start_time))},
      {"duration", AttributeValue::N(std::to_string(copy.duration))},
  };
}

void ProgressPuts::put(CollectionRecords& records, const std::function<ProgressCopy()>& take_copy) {
  // Held across take_copy and the request, so two callers cannot swap their order between taking a
  // copy and sending it.
  std::lock_guard order(send_mutex_);
  // Called from the job thread's and the monitor's handlers too: nothing may leave here (a
  // request body that cannot be encoded throws).
  std::string failure;
  try {
    const AttributeMap item = progress_item(take_copy());
    const RecordOutcome outcome = records.put_progress(item);
    // A refused or failed outcome is reported only through the log below, like an exception.
    if (!outcome.ok()) failure = outcome.message;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!failure.empty() && logger_) {
    logger_->error("Failed to create progress tracking item: {}", failure);
  }
}

// ---- Collection item ----

AttributeMap collection_item(const TDCMetadata& metadata) {
  // The metadata's own item, key and IV included, sits under "metadata" beside the two
  // identifiers.
  return {
      {"uuid", AttributeValue::S(metadata.uuid)},
      {"collection_id", AttributeValue::S(metadata.basename)},
      {"metadata", AttributeValue::M(metadata.to_dynamodb_item())},
  };
}

RecordOutcome put_collection_item(CollectionRecords& records, const TDCMetadata& metadata) {
  return records.register_collection(collection_item(metadata));
}

RecordOutcome update_collection_item(CollectionRecords& records, const TDCMetadata& metadata) {
  AttributeMap item = collection_item(metadata);
  // Hashes the metadata serialised in clear; apart from plain_tdc_hash the final item has the same
  // attributes as at registration.
  const auto fbb = metadata.to_flatbuffer();
  item["plain_tdc_hash"] =
      AttributeValue::S(crypto::blake3_hex(fbb.GetBufferPointer(), fbb.GetSize()));
  return records.replace_collection(item);
}

void gen_and_save_encryption_key(CollectionRecords& records, const std::string& job_basename,
                                 const std::string& prep_dir,
                                 const std::shared_ptr<TDCMetadata>& metadata,
                                 const std::shared_ptr<spdlog::logger>& logger) {
  logger->debug("Engine::gen_and_save_encryption_key()");
  // Checked before a key is made, so a mismatch leaves the metadata's key, the record store and
  // prep untouched.
  if (metadata->basename != job_basename) {
    throw std::runtime_error("Collection ID mismatch: job vs new");
  }
  // Fills the metadata's key and IV in place; a generation failure throws before anything is
  // registered.
  or_throw(crypto::generate_key_iv(metadata->encryption_key, metadata->encryption_iv), logger);

  // Registration comes before any file: a refused put (the collection exists already) throws with
  // no file written in prep.
  const RecordOutcome put = put_collection_item(records, *metadata);
  if (!put.ok()) {
    logger->error("Failed to put {} in {}: {}", job_basename, records.collection_table(),
                  put.message);
    throw std::runtime_error("Failed to save .tdc details to DynamoDB");
  }
  logger->info("Saved .tdc details to {}", records.collection_table());

  // The collection file, then the checkpoint, then the UUID file: a job interrupted or failing
  // before the UUID file exists finds no key at its next start and begins anew, while a UUID file
  // always has its checkpoint beside it (a UUID file alone is never resumed).
  or_throw(saveTDC(prep_dir, metadata, logger, true), logger);
  // Hook points mark each boundary between the writes, where a run can be stopped to check the
  // resume rules above.
  hook_points::hit("key.tdc_saved");
  save_simple_checkpoint(prep_dir, *metadata, CheckpointStage::PREPARING, logger);
  hook_points::hit("key.checkpoint_saved");

  const std::string path = uuid_path(prep_dir, job_basename);
  if (!write_uuid_file(path, metadata->uuid)) {
    logger->error("Failed to open uuid file for writing: {}", path);
    throw std::runtime_error("Failed to save uuid to disk");
  }
  hook_points::hit("key.uuid_saved");
  logger->debug("Engine::gen_and_save_encryption_key() complete");
}

bool load_existing_encryption_key(CollectionRecords& records, std::string& uuid, crypto::Key& key,
                                  crypto::Iv& iv, const std::string& dir,
                                  const std::string& basename,
                                  const std::shared_ptr<spdlog::logger>& logger) {
  logger->debug("Engine::load_existing_encryption_key()");
  const std::string path = uuid_path(dir, basename);
  // An absent file is not an error; exists itself may throw filesystem_error when the path cannot
  // be examined.
  if (!std::filesystem::exists(path)) {
    logger->info("UUID file does not exist: {}", path);
    return false;
  }
  auto read = read_uuid_file(path);
  if (!read) {
    logger->error("Failed to open uuid file for reading: {}", path);
    throw std::runtime_error("Failed to load uuid from disk");
  }
  std::string found = std::move(read).value();
  // Drops one trailing carriage return, as left by a CRLF line end; any other stray character
  // makes the check below fail.
  if (!found.empty() && found.back() == '\r') found.pop_back();
  // The text becomes a request's key or a file name: only a UUID goes on.
  if (!is_canonical_uuid(found)) {
    logger->error("UUID file {} holds no UUID", path);
    throw std::runtime_error("Failed to load uuid from disk");
  }

  const std::string table = records.collection_table();
  logger->debug("Querying for {} in {}", found, table);
  // The record is asked for by both the UUID read and the basename.
  const ItemOutcome got = records.get_collection(found, basename);
  // NOT_FOUND is tested before the general failure so that a missing record gets its own message.
  if (got.status == RecordStatus::NOT_FOUND) {
    logger->error("GetItem {} from {} failed: item not found", found, table);
    throw std::runtime_error("Failed to get existing .tdc details from DynamoDB: not found");
  }
  if (!got.ok()) {
    logger->error("GetItem {} from {} failed: {}", found, table, got.message);
    throw std::runtime_error("Failed to get existing .tdc details from DynamoDB: failed request");
  }

  // A damaged record may lack any of these attributes: it fails like a bad key, never with a
  // lookup error that callers skipping unusable records do not expect.
  const AttributeValue* metadata = find_attribute(got.item, "metadata");
  // Each lookup runs only when "metadata" exists; a missing map leaves both pointers null.
  const AttributeValue* key_value =
      metadata ? find_attribute(metadata->map(), "encryption_key") : nullptr;
  const AttributeValue* iv_value =
      metadata ? find_attribute(metadata->map(), "encryption_iv") : nullptr;
  // Decoded into locals: the outs are written only after both decode, e.g. a 64-digit key with a
  // 30-digit IV changes nothing.
  crypto::Key found_key{};
  crypto::Iv found_iv{};
  if (!key_value || !iv_value || !crypto::hex_to_bytes32(key_value->text(), found_key) ||
      !crypto::hex_to_bytes16(iv_value->text(), found_iv)) {
    logger->error("GetItem {} from {}: the stored key or IV is missing or not hex of its length",
                  found, table);
    throw std::runtime_error("Failed to get existing .tdc details from DynamoDB: bad key");
  }
  uuid = std::move(found);
  key = found_key;
  iv = found_iv;
  logger->trace("Loaded existing encryption key and IV from DynamoDB for {}", basename);
  logger->debug("Engine::load_existing_encryption_key() complete");
  return true;
}

// ---- Job-level checkpoint ----

void save_simple_checkpoint(const std::string& prep_dir, const TDCMetadata& metadata,
                            CheckpointStage stage, const std::shared_ptr<spdlog::logger>& logger) {
  logger->debug("save_simple_checkpoint start");
  // 1024 bytes is only the builder's starting size; it grows as needed.
  flatbuffers::FlatBufferBuilder fbb(1024);
  // Only the stage is set; every other checkpoint field keeps its default.
  fbb.Finish(CreateCheckpoint(fbb, stage));
  or_throw(writeCheckpoint(prep_dir, metadata, fbb), logger);
}

void save_finalize_checkpoint(const std::string& prep_dir, const TDCMetadata& metadata,
                              FinalizeStep step, const std::shared_ptr<spdlog::logger>& logger) {
  logger->debug("save_finalize_checkpoint start");
  flatbuffers::FlatBufferBuilder fbb(1024);
  const auto table = fb::CreateFinalizeCheckpointTable(fbb, static_cast<uint8_t>(step));
  // The step table hangs on a root of stage FINALIZE; the zeros between them are passed as given.
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::FINALIZE, 0, 0, 0, table));
  or_throw(writeCheckpoint(prep_dir, metadata, fbb), logger);
}

}  // namespace tolvane
