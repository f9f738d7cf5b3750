/*
 * Client of the public cloud backend. Every call goes through the anonymous authenticator's
 * DynamoDB and S3 clients. A query thread, started in the constructor, waits until query_status is
 * LOADING, scans the TDC table page by page and swaps in a new `collections` map under
 * collections_mutex. A load thread fetches a collection's .tdm index, and its .iqm index when IQ
 * is enabled, checks their BLAKE3 digests and parses them into metadatum sets. get_tds and get_iq
 * fetch byte ranges of data objects; tags go both to a table and, as flatbuffers, to the tags
 * bucket.
 */
#include "tolvane/client/backends/aws_backend_client.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "tolvane/client/backends/tag.hpp"
#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/common/collection/collection_record_file.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {

namespace {

using cloud::AttributeList;
using cloud::AttributeMap;
using cloud::AttributeValue;

// Table names in the cloud database. TDC is scanned for the list of collections; Tag and
// ExternalTag receive the items written by save_tag and save_external_tag.
constexpr const char* kTdcTable = "TDC";
constexpr const char* kTagTable = "Tag";
constexpr const char* kExternalTagTable = "ExternalTag";
// Used as the CallError text when the authenticator returns no client. That lets the not-logged-in
// case go through the same error paths as a failed call.
constexpr const char* kNotLoggedIn = "Not logged in to the Tolvane backend";

// Rejects NaN, the infinities, zero and negative values. listing_problem uses it for the grid step
// checks.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// The data object of an index entry: the file name of its data file (basename, "-", the file
// number, ".tds" or ".iqs"), without a directory.
std::string data_object_key(const std::string& basename, uint64_t file, bool iq) {
  // Reuses the local path helpers for their naming rule, with "." as the directory. The
  // two-character prefix is then cut off to leave the object name.
  const std::string path =
      iq ? iqs_path(".", basename, file, false) : tds_path(".", basename, file, false);
  return path.substr(2);  // "./"
}

// DynamoDB numbers travel as decimal text. Integers are formatted with {} and doubles with {:f},
// which is fixed notation with six decimals, so 0.5 becomes "0.500000" and no exponent is ever
// written.
AttributeValue n_text(const std::string& digits) { return AttributeValue::N(digits); }
AttributeValue n_signed(int64_t v) { return n_text(fmt::format("{}", v)); }
AttributeValue n_unsigned(uint64_t v) { return n_text(fmt::format("{}", v)); }
AttributeValue n_real(double v) { return n_text(fmt::format("{:f}", v)); }
AttributeValue range_item(double min, double max) {
  return AttributeValue::M({{"min", n_real(min)}, {"max", n_real(max)}});
}

// The uuid of a raw item for a log line, when it has a readable one.
std::string item_uuid(const AttributeMap& item) {
  // Returns "?" for a missing or non-string uuid, so a malformed item can still be named in a
  // warning.
  const auto it = item.find("uuid");
  if (it == item.end() || it->second.type() != AttributeValue::Type::S) return "?";
  return it->second.text();
}

}  // namespace

// --- Life ---

AwsBackendClient::AwsBackendClient(std::shared_ptr<BaseAuthenticator> authenticator_)
    : BaseBackendClient(authenticator_, Provider::AWS),
      data_bucket(cloud::deployment::kDataBucket),
      tags_bucket(cloud::deployment::kTagsBucket),
      share_path(Config::share_path()) {
  logger = create_child_logger("AwsBackend", name);
  logger->debug("AwsBackendClient constructor");
  // Every DynamoDB and S3 call goes through this subclass. With any other authenticator the
  // constructor throws before the query thread exists.
  anon_authenticator = std::dynamic_pointer_cast<AnonAwsAuthenticator>(authenticator_);
  if (!anon_authenticator) {
    throw std::runtime_error("DEVELOPER ERROR. Anonymous authenticator cast failed");
  }
  update_display_label();
  // Started last, once the logger and anon_authenticator are set, because the worker uses both.
  query_thread.start([this] { query_tdcs_worker(); });
}

AwsBackendClient::~AwsBackendClient() {
  logger->debug("AwsBackendClient destructor");
  request_stop();
  {
    // Wakes the query worker now rather than at the end of its one-second wait.
    std::lock_guard lock(query_mutex);
  }
  query_cv.notify_all();
  // Both threads are joined before anon_authenticator is released, since their calls go through
  // it.
  query_thread.join();
  load_thread.join();
  anon_authenticator.reset();
  logger->debug("AwsBackendClient destructor complete");
}

// --- The list of collections ---

void AwsBackendClient::query_tdcs() {
  logger->debug("query_tdcs");
  {
    std::lock_guard lock(query_mutex);
    // When begin_query returns false, no worker is woken. Taking query_mutex here pairs with the
    // worker's status check under the same lock.
    if (!begin_query()) return;
  }
  query_cv.notify_one();
}

void AwsBackendClient::query_tdcs_worker() {
  logger->debug("query_tdcs_worker");
  for (;;) {
    if (stop_requested.load()) return;
    {
      std::unique_lock lock(query_mutex);
      // The status is checked again after every wake. The one-second timeout also limits how long
      // a stop request can go unseen.
      while (query_status.load() != BackendStatus::LOADING) {
        query_cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        if (stop_requested.load()) return;
      }
    }
    logger->debug("query_tdcs_worker in progress");
    // Runs without query_mutex held, so query_tdcs can be called while a scan is in progress.
    run_query();
  }
}

void AwsBackendClient::run_query() {
  auto db = anon_authenticator->get_dynamodb_client();
  if (!db) {
    logger->error("query_tdcs_worker scan failed: {}", kNotLoggedIn);
    fail_query(fmt::format("Error loading list of collections: {}", kNotLoggedIn));
    return;
  }

  // Every page first, with no lock held; the list is rebuilt only from a whole, successful scan.
  cloud::ScanRequest request;
  request.table = kTdcTable;
  // The scan filter is applied by the database, so only items whose "version" is at least 2 come
  // back.
  request.scan_filter = {{"version", {"GE", {AttributeValue::N("2")}}}};
  request.limit = kScanPageItems;
  std::vector<AttributeMap> items;
  int pages = 0;
  // Follows last_evaluated_key from page to page, and an empty key ends the scan. At most
  // kMaxScanPages requests are made. A filtered page may hold fewer than kScanPageItems items.
  do {
    if (stop_requested.load()) return;  // teardown: nobody reads the status any more
    auto page = db->scan(request);
    if (!page) {
      const cloud::CallError& e = page.error();
      logger->error("query_tdcs_worker scan failed: {}", e.message);
      fail_query(fmt::format("Error loading list of collections: {}: {}", e.name, e.message));
      return;
    }
    ++pages;
    for (auto& item : page.result().items) items.push_back(std::move(item));
    request.exclusive_start_key = std::move(page.result().last_evaluated_key);
  } while (!request.exclusive_start_key.empty() && pages < kMaxScanPages);
  // A key that is still set here means the loop stopped at the page cap. The partial list is still
  // published.
  if (!request.exclusive_start_key.empty()) {
    logger->warn(
        "query_tdcs_worker: the table goes on after {} pages of {} items; collections after "
        "those are not listed",
        pages, kScanPageItems);
  }
  logger->debug("query_tdcs_worker found {} items", items.size());

  // Built in a local map so readers never see a half-built list. An item that cannot be parsed or
  // is refused is skipped and does not fail the query.
  CollectionMap listed;
  for (const auto& item : items) {
    logger->debug("Processing a TDC..");
    std::shared_ptr<TolCollection> collection;
    try {
      collection = std::make_shared<TolCollection>(TolCollection::from_dynamodb_item(item));
    } catch (const std::exception& e) {
      logger->warn("query_tdcs_worker: skipping item {}: {}", item_uuid(item), e.what());
      continue;
    }
    const std::string problem = listing_problem(*collection->metadata);
    if (!problem.empty()) {
      logger->warn("query_tdcs_worker: skipping item {}: {}", item_uuid(item), problem);
      continue;
    }
    logger->debug("Item: {}", collection->describe());
    // Of two items with one basename the later wins.
    listed[collection->metadata->basename] = std::move(collection);
  }

  // The new map replaces the old one in a single move under collections_mutex, and finish_query is
  // called while that lock is still held.
  std::lock_guard lock(collections_mutex);
  collections = std::move(listed);
  logger->debug("query_tdcs_worker done");
  finish_query();
}

// Returns an empty string for usable metadata; otherwise it returns the first reason found. Checks
// run in a fixed order: basename, tile size, grid, zoom, finiteness, time range, ordering, then
// view values. A 0x256 tile, for example, returns "tile size 0x256 is not positive" and nothing
// later is checked.
std::string AwsBackendClient::listing_problem(const TDCMetadata& m) {
  if (!is_collection_id(m.basename)) {
    return fmt::format("basename \"{}\" is not 32 lower-case hex digits", m.basename);
  }
  if (m.tileSize.width <= 0 || m.tileSize.height <= 0) {
    return fmt::format("tile size {}x{} is not positive", m.tileSize.width, m.tileSize.height);
  }
  if (m.tileSize.width > kMaxListedTileSide || m.tileSize.height > kMaxListedTileSide) {
    return fmt::format("tile size {}x{} is larger than {}", m.tileSize.width, m.tileSize.height,
                       kMaxListedTileSide);
  }
  if (!positive_finite(m.gridHz) || !positive_finite(m.gridSec)) {
    return fmt::format("grid {} Hz x {} s is not positive and finite", m.gridHz, m.gridSec);
  }
  // Both zoom levels must lie in [0, kMaxListedZoom]; the limits themselves are allowed.
  if (m.maxTimeZoom < 0 || m.maxTimeZoom > kMaxListedZoom || m.maxFreqZoom < 0 ||
      m.maxFreqZoom > kMaxListedZoom) {
    return fmt::format("zoom levels {} x {} are outside 0 to {}", m.maxTimeZoom, m.maxFreqZoom,
                       kMaxListedZoom);
  }
  const auto& b = m.bounds;
  // Checked before the range and ordering tests, because every comparison with NaN is false and a
  // NaN bound would slip past them.
  for (const double v : {b.time_min, b.time_max, b.freq_min, b.freq_max}) {
    if (!std::isfinite(v)) return "bounds are not finite";
  }
  // Times become time_t and calendar dates: keep them within what those hold.
  if (std::fabs(b.time_min) > kMaxListedSeconds || std::fabs(b.time_max) > kMaxListedSeconds) {
    return fmt::format("time bounds {} to {} are out of range", b.time_min, b.time_max);
  }
  // Equal bounds pass; only a minimum above its maximum is refused.
  if (b.time_min > b.time_max || b.freq_min > b.freq_max) {
    return "bounds are reversed";
  }
  // Values no view can show (the portal's sliders take nothing beyond +-DBL_MAX / 2).
  return view_values_problem(m.bounds, m.uiFreqSpanHz, m.uiTimeSpanSec);
}

// --- Chunks ---

bool AwsBackendClient::get_chunk(const std::string& key, uint64_t start, uint64_t size,
                                 const crypto::Digest& hash, std::vector<uint8_t>& out, bool iq,
                                 const std::string& collection_id, const std::string& key_text) {
  // Cleared first, so every failure path leaves `out` empty.
  out.clear();
  // Both size checks run before any request is sent: a zero-length chunk and one above
  // kMaxChunkBytes are refused outright.
  if (size == 0) {
    logger->error("{}: empty chunk {} of {}", iq ? "get_iq" : "get_tds", key_text, collection_id);
    return false;
  }
  if (size > kMaxChunkBytes) {
    logger->error("{}: chunk {} of {} claims {} bytes, more than the {} a chunk may hold",
                  iq ? "get_iq" : "get_tds", key_text, collection_id, size, kMaxChunkBytes);
    return false;
  }
  auto s3 = anon_authenticator->get_s3_client();
  // The abort callback lets a stop request end a transfer in progress. Without an S3 client, a
  // failed outcome is built so both cases share the error handling below.
  auto answer = s3 ? s3->get_object(data_bucket, key, cloud::ByteRange{start, start + size},
                                    [this] { return stop_requested.load(); })
                   : cloud::Outcome<cloud::GetObjectResult>::fail({"NotLoggedIn", kNotLoggedIn});
  if (!answer) {
    const cloud::CallError& e = answer.error();
    if (iq) {
      logger->error("Error getting data within iq from bucket: {}: {}", e.name, e.message);
    } else {
      const std::string where = data_bucket + "/" + key;
      logger->debug("Error getting tds data from {}: {}: {}", where, e.name, e.message);
      // The bucket path and the message go only to the debug log; the error level gets just the
      // error name.
      logger->error("Error getting tds data from {}: {}", where, e.name);
    }
    return false;
  }
  const std::string& body = answer.result().body;
  // A store that ignores the range sends the whole object: never hand that out as the chunk.
  if (body.size() != size) {
    logger->error("{}: {} bytes for {} of {}, expected {}", iq ? "get_iq" : "get_tds", body.size(),
                  key_text, collection_id, size);
    return false;
  }
  out.assign(body.begin(), body.end());
  // When check_hashes is set, the BLAKE3 digest of the bytes must equal the index entry's hash. On
  // a mismatch the bytes are zeroed before the vector is cleared, so rejected data does not stay
  // in its capacity.
  if (check_hashes) {
    crypto::Digest digest{};
    crypto::blake3_digest(out.data(), out.size(), digest);
    if (crypto::digests_differ(digest, hash)) {
      if (iq) {
        logger->debug("get_iq: Hash mismatch for {} {}", collection_id, key_text);
        logger->error("get_iq: Hash mismatch for {}", collection_id);
      } else {
        logger->debug("get_tds: hash mismatch for {} {}", collection_id, key_text);
        logger->error("get_tds: hash mismatch for {}", collection_id);
      }
      std::fill(out.begin(), out.end(), 0);
      out.clear();
      return false;
    }
  }
  return true;
}

void AwsBackendClient::get_tds(const std::string& collection_id,
                               const std::shared_ptr<TolMetadatum>& entry,
                               std::vector<uint8_t>& out) {
  out.clear();
  const auto collection = find_loaded_collection(collection_id, "get_tds");
  // With no collection from find_loaded_collection, or a null entry, nothing is requested and
  // `out` stays empty.
  if (!collection || !entry) return;
  if (collection->metadata->provider != Provider::AWS) {
    logger->error("get_tds: provider is not aws");
    return;
  }
  const std::string& basename = collection->metadata->basename;
  const std::string key_text = entry->key_string();
  logger->debug("get_tds: {} {} {}", data_bucket, basename, key_text);
  // The bool result is dropped: for callers, an empty `out` is the sign of failure.
  get_chunk(data_object_key(basename, entry->file, false), entry->startByte, entry->sizeBytes,
            entry->hash, out, false, collection_id, key_text);
}

void AwsBackendClient::get_iq(const std::string& collection_id,
                              const std::shared_ptr<IQMetadatum>& entry,
                              std::vector<uint8_t>& out) {
  // Same path as get_tds, but with the .iqs object name and the IQ log texts.
  out.clear();
  const auto collection = find_loaded_collection(collection_id, "get_iq");
  if (!collection || !entry) return;
  if (collection->metadata->provider != Provider::AWS) {
    logger->error("get_iq: provider is not aws");
    return;
  }
  const std::string& basename = collection->metadata->basename;
  const std::string key_text = entry->key_string();
  logger->debug("get_iq: {} {} {}", data_bucket, basename, key_text);
  get_chunk(data_object_key(basename, entry->file, true), entry->startByte, entry->sizeBytes,
            entry->hash, out, true, collection_id, key_text);
}

// --- Loading a collection ---

void AwsBackendClient::join_load_collection_worker() { load_thread.join(); }

void AwsBackendClient::start_load_collection_worker(std::shared_ptr<CollectionROI> roi) {
  logger->debug("load_collection: starting worker");
  // roi is moved into the lambda, so the worker keeps the region alive for as long as it runs.
  load_thread.start([this, roi = std::move(roi)] { run_load_worker(roi); });
  logger->debug("load_collection: done");
}

// Downloads `<basename>.<ext>` whole, with no byte range, into `body`. When check_hashes is set,
// its digest must match `hex`. Every failure calls fail_load with a reason for the user and
// returns false.
bool AwsBackendClient::get_index(const std::shared_ptr<CollectionROI>& roi,
                                 const std::string& basename, const char* ext,
                                 const std::string& hex, std::string& body) {
  const std::string key = basename + "." + ext;
  auto s3 = anon_authenticator->get_s3_client();
  if (!s3) {
    fail_load(roi, kNotLoggedIn);
    return false;
  }
  // A stop (the backend removed, the program closing) ends a transfer that still runs.
  auto answer =
      s3->get_object(data_bucket, key, std::nullopt, [this] { return stop_requested.load(); });
  if (!answer) {
    const cloud::CallError& e = answer.error();
    logger->error("Error getting {} for {}: {} {}", ext, data_bucket + "/" + key, e.name,
                  e.message);
    fail_load(roi, fmt::format("Error getting .{} file: {}: {}", ext, e.name, e.message));
    return false;
  }
  logger->info("set_collection_worker: got {}", ext);
  body = std::move(answer.result().body);
  if (!check_hashes) return true;

  // A digest text that is not 64 hex digits matches nothing: this backend always checks.
  crypto::Digest expected{};
  const bool readable = crypto::hex_to_bytes32(hex, expected);
  crypto::Digest digest{};
  crypto::blake3_digest(body.data(), body.size(), digest);
  if (readable && !crypto::digests_differ(digest, expected)) return true;

  // The rejected index is wiped before the failure is reported.
  std::fill(body.begin(), body.end(), '\0');
  logger->error("Hash mismatch for {}.{} during load_collection_worker. {} vs {}", basename, ext,
                crypto::bytes32_to_hex(digest), hex);
  fail_load(roi, std::string(ext) == "tdm"
                     ? "Hash mismatch for .tdm file. This could be due to a corrupted file or a "
                       "bug in the code. Please report this error to the developers."
                     : "Hash mismatch for .iqm file. This could be from a corrupt file or a bug "
                       "in the code. Please report this error to the developers.");
  return false;
}

void AwsBackendClient::load_collection_worker(std::shared_ptr<CollectionROI> roi) {
  logger->debug("load_collection_worker");
  auto collection = listed_collection_or_fail(roi);
  if (!collection) return;
  const TDCMetadata& metadata = *collection->metadata;
  if (metadata.provider != Provider::AWS) {
    logger->error("load_collection_worker: provider is not aws");
    fail_load(roi, fmt::format("This collection is not stored in the Tolvane cloud (provider {})",
                               provider_to_string(metadata.provider)));
    return;
  }
  const std::string basename = metadata.basename;
  const bool enable_iq = metadata.enableIQ;
  logger->info("load_collection_worker: found basename: {}", basename);

  std::string tdm_body;
  if (!get_index(roi, basename, "tdm", metadata.tdmHash, tdm_body)) return;
  std::string iqm_body;
  if (enable_iq && !get_index(roi, basename, "iqm", metadata.iqmHash, iqm_body)) return;

  // Whole records only; a record whose key is already in the set is dropped, the first stays.
  // The digest matched, so bytes after the last whole record were published as they are.
  for (const auto& [ext, body] : {std::pair{"tdm", &tdm_body}, std::pair{"iqm", &iqm_body}}) {
    // With IQ disabled, iqm_body is empty; its remainder is 0 and it produces no warning.
    if (body->size() % kMetadatumRecordBytes != 0) {
      logger->warn("load_collection_worker: {}.{} ends in {} bytes that are not a whole record",
                   basename, ext, body->size() % kMetadatumRecordBytes);
    }
  }
  const auto* tdm_bytes = reinterpret_cast<const uint8_t*>(tdm_body.data());
  auto tdm = std::make_shared<TolMetadatumSet>();
  // The bound `at + record <= size` reads only whole records. A body of 2.5 records yields two,
  // and the warning above reports the half record.
  for (size_t at = 0; at + kMetadatumRecordBytes <= tdm_body.size(); at += kMetadatumRecordBytes) {
    tdm->insert(TolMetadatum::from_record(tdm_bytes + at));
  }
  // Stays null when IQ is disabled, and finish_load then receives null for the IQ set.
  std::shared_ptr<IQMetadatumSet> iqm;
  if (enable_iq) {
    const auto* iqm_bytes = reinterpret_cast<const uint8_t*>(iqm_body.data());
    iqm = std::make_shared<IQMetadatumSet>();
    for (size_t at = 0; at + kMetadatumRecordBytes <= iqm_body.size();
         at += kMetadatumRecordBytes) {
      iqm->insert(IQMetadatum::from_record(iqm_bytes + at));
    }
  }
  logger->debug("Read {} metadatum entries", tdm->size());
  finish_load(roi, std::move(collection), std::move(tdm), std::move(iqm));
}

// --- Central digests ---

std::string AwsBackendClient::query_central_hash(const std::string& uuid,
                                                 const std::string& collection_id) {
  hook_points::hit("aws.central_hash");
  const char* table = cloud::deployment::kCollectionTable;
  auto db = anon_authenticator->get_dynamodb_client();
  // The item is looked up by uuid and collection_id. A failed call or a missing item falls back to
  // the local record. A found item without a string plain_tdc_hash returns empty, with no
  // fallback.
  auto answer =
      db ? db->get_item(table, {{"uuid", AttributeValue::S(uuid)},
                                {"collection_id", AttributeValue::S(collection_id)}})
         : cloud::Outcome<std::optional<AttributeMap>>::fail({"NotLoggedIn", kNotLoggedIn});
  if (!answer) {
    logger->debug("Failed to query local collection hash, table {}, uuid {}. {}", table, uuid,
                  answer.error().message);
    logger->error("Failed to query local collection hash");
    return local_record_hash(share_path, uuid, collection_id, *logger);
  }
  if (!answer.result().has_value()) {
    logger->error("Failed find {} in {}", uuid, table);
    return local_record_hash(share_path, uuid, collection_id, *logger);
  }
  const AttributeMap& item = *answer.result();
  const auto it = item.find("plain_tdc_hash");
  if (it == item.end() || it->second.type() != AttributeValue::Type::S) {
    logger->error("{} uuid {} missing plain_tdc_hash field", table, uuid);
    return {};
  }
  return it->second.text();
}

// Reads the record from `share/kCollectionRecordsFolder`. An absent record is logged at debug
// level and any other store error as a warning; both return empty, meaning no digest is known.
std::string AwsBackendClient::local_record_hash(const std::filesystem::path& share,
                                                const std::string& uuid,
                                                const std::string& collection_id,
                                                spdlog::logger& logger) {
  if (share.empty()) {
    return {};  // no settings loaded (tools, tests): no share directory to look in
  }
  auto record = read_collection_record(share / kCollectionRecordsFolder, uuid, collection_id);
  if (!record) {
    if (record.error().kind == StoreErrorKind::ABSENT) {
      logger.debug("No local collection record for {} {}", uuid, collection_id);
    } else {
      logger.warn("Local collection record of {} {} not used: {}", uuid, collection_id,
                  record.error().message);
    }
    return {};
  }
  const auto it = record->find("plain_tdc_hash");
  if (it == record->end() || it->second.type() != AttributeValue::Type::S) {
    logger.error("Local collection record of {} {} missing plain_tdc_hash field", uuid,
                 collection_id);
    return {};
  }
  logger.debug("Central hash of {} {} read from the local collection record", uuid, collection_id);
  return it->second.text();
}

// --- Tags ---

std::string AwsBackendClient::tag_key_problem(const Tag& tag) {
  // Both fields are spliced into the tag's object key as they are, so they must be in canonical
  // form before anything is written.
  if (!is_collection_id(tag.collect_id)) {
    return fmt::format("collect_id \"{}\" is not 32 lower-case hex digits", tag.collect_id);
  }
  if (!is_canonical_uuid(tag.uuid)) {
    return fmt::format("uuid \"{}\" is not a lower-case UUID", tag.uuid);
  }
  return {};
}

std::string AwsBackendClient::tag_object_key(const Tag& tag) {
  // The key uses backslash separators: `tags\<collect_id>\<uuid>.tdt`.
  return "tags\\" + tag.collect_id + "\\" + tag.uuid + ".tdt";
}

// Converts every tag field, with the comments as a list of maps; vote counts are cast to uint64
// before formatting. The table is left unset here, and put_tag_item fills it in.
cloud::PutItemRequest AwsBackendClient::tag_to_item(const Tag& tag) {
  AttributeList comments;
  for (const auto& c : tag.comments) {
    comments.push_back(AttributeValue::M({
        {"uuid", AttributeValue::S(c.uuid)},
        {"tag_uuid", AttributeValue::S(c.tag_uuid)},
        {"primary_id", n_signed(c.primary_id)},
        {"secondary_id", n_signed(c.secondary_id)},
        {"comment", AttributeValue::S(c.comment)},
        {"username", AttributeValue::S(c.username)},
        {"created_at_ms", n_signed(c.created_at_ms)},
        {"updated_at_ms", n_signed(c.updated_at_ms)},
        {"deleted_at_ms", n_signed(c.deleted_at_ms)},
        {"version", n_signed(c.version)},
        {"up_votes", n_unsigned(static_cast<uint64_t>(c.up_votes))},
        {"down_votes", n_unsigned(static_cast<uint64_t>(c.down_votes))},
        {"net_votes", n_signed(c.net_votes)},
    }));
  }
  const auto& b = tag.tag_bounds;
  cloud::PutItemRequest request;
  request.item = {
      {"uuid", AttributeValue::S(tag.uuid)},
      {"backend_name", AttributeValue::S(tag.backend_name)},
      {"collect_id", AttributeValue::S(tag.collect_id)},
      {"tag_bounds", AttributeValue::M({{"time", range_item(b.time_min, b.time_max)},
                                        {"freq", range_item(b.freq_min, b.freq_max)},
                                        {"power", range_item(b.power_min, b.power_max)}})},
      {"primary_id", n_signed(tag.primary_id)},
      {"secondary_id", n_signed(tag.secondary_id)},
      {"username", AttributeValue::S(tag.username)},
      {"description", AttributeValue::S(tag.description)},
      {"created_at_ms", n_signed(tag.created_at_ms)},
      {"updated_at_ms", n_signed(tag.updated_at_ms)},
      {"deleted_at_ms", n_signed(tag.deleted_at_ms)},
      {"version", n_signed(tag.version)},
      {"up_votes", n_unsigned(static_cast<uint64_t>(tag.up_votes))},
      {"down_votes", n_unsigned(static_cast<uint64_t>(tag.down_votes))},
      {"net_votes", n_signed(tag.net_votes)},
      {"comments", AttributeValue::L(std::move(comments))},
  };
  return request;
}

bool AwsBackendClient::put_tag_item(const Tag& tag, const char* table, const char* success_text,
                                    const char* failure_text) {
  cloud::PutItemRequest request = tag_to_item(tag);
  request.table = table;
  auto db = anon_authenticator->get_dynamodb_client();
  auto answer =
      db ? db->put_item(request) : cloud::Outcome<bool>::fail({"NotLoggedIn", kNotLoggedIn});
  if (answer) {
    logger->debug(success_text);
    return true;
  }
  // failure_text is a format string read at run time and must hold exactly one {} for the error
  // message.
  logger->error(fmt::runtime(failure_text), answer.error().message);
  return false;
}

bool AwsBackendClient::put_tag_file(const std::shared_ptr<Tag>& tag) {
  if (!tag) return false;
  if (const std::string problem = tag_key_problem(*tag); !problem.empty()) {
    logger->error("put_tag_file: refused tag: {}", problem);
    return false;
  }
  const std::string key = tag_object_key(*tag);
  const std::vector<uint8_t> bytes = tag->to_flatbuffer();
  auto s3 = anon_authenticator->get_s3_client();
  auto answer = s3 ? s3->put_object(tags_bucket, key, std::string(bytes.begin(), bytes.end()))
                   : cloud::Outcome<cloud::PutObjectResult>::fail({"NotLoggedIn", kNotLoggedIn});
  if (!answer) {
    logger->error("Error putting object {} to bucket {}: {}", key, tags_bucket,
                  answer.error().message);
    return false;
  }
  logger->debug("Successfully put object {} to bucket {}", key, tags_bucket);
  return true;
}

bool AwsBackendClient::save_tag(const std::shared_ptr<Tag>& tag) {
  if (!tag) return false;
  if (const std::string problem = tag_key_problem(*tag); !problem.empty()) {
    logger->error("AwsBackendClient::save_tag: refused tag: {}", problem);
    return false;
  }
  // Both writes are attempted even if the first fails. The tag is recorded only when both succeed.
  const bool item_put = put_tag_item(*tag, kTagTable, "AwsBackendClient::save_tag success",
                                     "AwsBackendClient::save_tag failed: {}");
  const bool file_put = put_tag_file(tag);
  if (!item_put || !file_put) return false;  // stored nowhere (or half): not listed
  record_tag(tag->collect_id, tag->uuid, tag);
  return true;
}

bool AwsBackendClient::save_external_tag(const std::shared_ptr<Tag>& tag) {
  if (!tag) return false;
  if (const std::string problem = tag_key_problem(*tag); !problem.empty()) {
    logger->error("AwsBackendClient::save_external_tag: refused tag: {}", problem);
    return false;
  }
  const bool item_put =
      put_tag_item(*tag, kExternalTagTable, "AwsBackendClient::save_external_tag to db success",
                   "AwsBackendClient::save_external_tag to db failed: {}");
  const bool file_put = put_tag_file(tag);
  // Unlike save_tag, nothing is recorded locally: the result reports only whether both writes
  // succeeded.
  return item_put && file_put;
}

std::string AwsBackendClient::get_username() { return anon_authenticator->get_username(); }

}  // namespace tolvane
