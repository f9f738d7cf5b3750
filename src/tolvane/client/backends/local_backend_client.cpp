/*
 * Lists the collections of a local public folder, checks their files' BLAKE3 digests, loads each
 * collection's tag folder, loads a collection's index files and reads its chunks. query_tdcs
 * starts a worker that runs scan, publishes the found and rejected lists into collections, then
 * runs load_tags and finish_query. start_load_collection_worker hands a region to the load thread,
 * whose load_collection_worker reads and checks the .tdm, and the .iqm when enabled, then calls
 * finish_load. get_tds and get_iq go through read_chunk, which finds the loaded collection, bounds
 * the extent by the file and kMaxChunkBytes, and checks the chunk's digest. collections, tags and
 * the public-backend slot are shared with other threads under their own mutexes, and
 * stop_requested is polled by the long loops.
 */
#include "tolvane/client/backends/local_backend_client.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/http_backend_client.hpp"
#include "tolvane/client/backends/regular_file.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/collection_record_file.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/settings/config_file_write.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// The largest collection and UUID files a data folder may hold.
constexpr uint64_t kMaxTdcFileBytes = uint64_t{64} << 20;
// A UUID file larger than this is refused outright rather than read, although only its first word
// of at most 36 characters is kept.
constexpr uint64_t kMaxUuidFileBytes = 4096;

// The BLAKE3 hex of a regular file of at most `max_bytes`, or "" (the reason logged at debug
// level) when it cannot be read, is no regular file, is too large or a stop came meanwhile.
std::string file_digest(const fs::path& path, uint64_t max_bytes, const std::atomic<bool>& stop,
                        spdlog::logger& logger) {
  std::string error;
  std::string digest = regular_file_digest(path.string(), max_bytes, &stop, error);
  // The empty digest is the only failure signal to callers, which skip the file on it.
  if (digest.empty()) logger.debug("No digest of {}: {}", path.string(), error);
  return digest;
}

// The first whitespace-free word of at most 36 characters of the UUID file.
enum class UuidRead { OK, OPEN_FAILED, READ_FAILED };
// OPEN_FAILED covers every failure of read_regular_file: a missing file, one that is not regular,
// one over 4096 bytes, or a short read. READ_FAILED means the file held nothing but whitespace.
UuidRead read_uuid_word(const std::string& path, std::string& word) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!read_regular_file(path, kMaxUuidFileBytes, bytes, error)) return UuidRead::OPEN_FAILED;
  const std::string text(bytes.begin(), bytes.end());
  const size_t begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return UuidRead::READ_FAILED;
  const size_t end = text.find_first_of(" \t\n\r\f\v", begin);
  // Example: for the text "\n abc def", begin is 2 and end is 5, so the word is "abc". A
  // 40-character word without spaces keeps its first 36 characters.
  word = text.substr(begin,
                     std::min<size_t>(36, (end == std::string::npos ? text.size() : end) - begin));
  return UuidRead::OK;
}

}  // namespace

// share_path is read from the settings once, here. Later changes to the settings do not reach this
// backend.
LocalBackendClient::LocalBackendClient(std::shared_ptr<BaseAuthenticator> authenticator_,
                                       const LocalBackendConfig& config)
    : BaseBackendClient(std::move(authenticator_), Provider::LOCAL),
      root(config.public_path()),
      check_hashes(config.check_data_hash),
      share_path(Config::share_path()) {
  logger = create_child_logger("Local", name);
  update_display_label();
}

// Both workers capture this, so they are joined before any member goes away. The stop is requested
// first so that the joins can end early.
LocalBackendClient::~LocalBackendClient() {
  logger->debug("LocalBackendClient destructor");
  request_stop();
  query_thread.join();
  load_thread.join();
  logger->debug("LocalBackendClient destructor complete");
}

// --- Query ---

void LocalBackendClient::query_tdcs() {
  logger->debug("query_tdcs");
  // query_mutex makes the running check and the start one step, so two callers cannot both start a
  // worker.
  std::unique_lock lock(query_mutex);
  // A worker still running (its status set from outside, by "Disable") is never waited for here.
  if (query_worker_running.load()) {
    logger->debug("query_tdcs already in progress");
    return;
  }
  // When begin_query returns false, no worker is started and the flag stays clear.
  if (!begin_query()) return;
  // The flag is set before the unlock, so a caller that takes query_mutex next sees it and
  // returns.
  query_worker_running.store(true);
  lock.unlock();
  // The previous worker has finished: joining it inside start does not wait.
  query_thread.start([this] {
    query_tdcs_worker();
    query_worker_running.store(false);
  });
}

void LocalBackendClient::query_tdcs_worker() {
  logger->debug("query_tdcs_worker");
  // A stop that comes before the worker runs leaves the lists and the query state as they were.
  if (stop_requested.load()) {
    logger->debug("query_tdcs_worker: stop requested, not starting");
    return;
  }
  logger->debug("list contents of root directory and find the .tdc's");
  CollectionMap found;
  std::set<std::string> rejected;
  bool completed = false;
  try {
    completed = scan(found, rejected);
  } catch (const fs::filesystem_error& e) {
    logger->error("Filesystem error: {}", e.what());
    {
      std::lock_guard lock(collections_mutex);
      // found can be moved here because nothing reads it after this block. At the end of the scan
      // it is copied instead, since load_tags still needs it.
      collections = std::move(found);
      invalid_tdcs.clear();
      invalid_tdcs_more = 0;
      for (const auto& id : rejected) note_invalid_tdc(id);
    }
    fail_query(fmt::format("Filesystem error: {}", e.what()));
    return;
  }
  {
    // The lists are published even when scan returned false. A missing root leaves them empty, and
    // a stop leaves only the entries found before it.
    std::lock_guard lock(collections_mutex);
    collections = found;
    invalid_tdcs.clear();
    invalid_tdcs_more = 0;
    for (const auto& id : rejected) note_invalid_tdc(id);
  }
  if (!completed) return;  // fail_query done, or a stop requested mid-scan
  logger->debug("Found {} valid and {} invalid collections in {}", found.size(), rejected.size(),
                root.string());
  try {
    // Tags are loaded after the collections are published, so the list can be read while its tags
    // are still loading.
    load_tags(found);
  } catch (const fs::filesystem_error& e) {
    logger->error("Filesystem error: {}", e.what());
    fail_query(fmt::format("Filesystem error: {}", e.what()));
    return;
  }
  // finish_query is called under query_mutex, the same lock that query_tdcs holds while it checks
  // the flag and calls begin_query.
  std::lock_guard lock(query_mutex);
  finish_query();
}

bool LocalBackendClient::scan(CollectionMap& found, std::set<std::string>& rejected) {
  // The counter is reset for each scan, so it counts only the skips of the last query.
  unchecked_without_public_.store(0);
  // This overload and directory_iterator throw filesystem_error on failure. query_tdcs_worker
  // catches it.
  if (!fs::exists(root)) {
    logger->warn("Root directory {} does not exist", root.string());
    fail_query(fmt::format("Root directory {} does not exist", root.string()));
    return false;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    // The stop is checked before each entry, so a stop ends the scan after at most the entry being
    // checked.
    if (stop_requested.load()) {
      logger->debug("query_tdcs_worker: stop requested");
      return false;
    }
    hook_points::hit("local.scan_entry");
    const fs::path& path = entry.path();
    if (path.extension() != ".tdc") continue;
    const std::string stem = path.stem().string();
    // rejected is a set, so a stem that fails more than once is counted once.
    auto invalid = [&] { rejected.insert(stem); };
    // An entry whose type cannot be read (a link loop, a dead link target) is skipped and
    // counted; it must not end the scan of the others.
    std::error_code type_ec;
    // A folder whose name ends in .tdc is skipped without being counted as invalid.
    if (entry.is_directory(type_ec)) continue;
    if (type_ec) {
      logger->warn("Cannot examine {}: {}. Skipping it", path.string(), type_ec.message());
      invalid();
      continue;
    }

    // The collection file is read once: what is checked below is what is parsed.
    std::vector<uint8_t> tdc_bytes;
    std::string read_error;
    const std::string h = read_regular_file_digest(path.string(), kMaxTdcFileBytes, &stop_requested,
                                                   tdc_bytes, read_error);
    // read remembers whether the bytes were read. With check_hashes off, the empty-digest branch
    // below is not taken, and the check after it catches the failed read.
    const bool read = !h.empty();
    // With check_hashes on, the order is: digest the .tdc, read the UUID file, get the expected
    // digest, then compare the two.
    if (check_hashes) {
      hook_points::hit("local.tdc_digested");
      if (h.empty()) {
        logger->debug("No digest of {}: {}", path.string(), read_error);
        logger->warn("Failed to calculate hash for {}. Skipping it", path.string());
        invalid();
        continue;
      }
      const std::string u = uuid_path(root.string(), stem);
      if (!fs::exists(u)) {
        logger->warn("UUID file {} does not exist. Skipping it", u);
        invalid();
        continue;
      }
      std::string uuid;
      const UuidRead r = read_uuid_word(u, uuid);
      if (r != UuidRead::OK) {
        if (r == UuidRead::OPEN_FAILED) {
          logger->warn("Failed to open UUID file {}. Skipping it", u);
        } else {
          logger->warn("Failed to read UUID from {}. Skipping it", u);
        }
        invalid();
        continue;
      }
      // The slot is only read under its lock; the look-up, a cloud call of up to several seconds,
      // runs outside it, so that the GUI thread never waits for it.
      std::shared_ptr<AwsBackendClient> public_backend;
      {
        std::lock_guard lock(tol_backend_mutex);
        public_backend = tol_backend;
      }
      // With a public backend, only its answer is used. The local record store under share_path is
      // asked only when there is no public backend.
      const std::string c =
          public_backend ? public_backend->query_central_hash(uuid, stem)
                         : AwsBackendClient::local_record_hash(share_path, uuid, stem, *logger);
      if (c.empty()) {
        if (public_backend) {
          logger->warn("Failed to query central hash for {} {}. Skip", uuid, stem);
        } else {
          logger->warn(
              "No digest to check {} against: the Tolvane Public login is not available and the "
              "local collection records hold none. Skipping it",
              stem);
          // Only skips made without a public backend are counted. A failed cloud look-up is not
          // counted.
          unchecked_without_public_.fetch_add(1);
        }
        invalid();
        continue;
      }
      // Both sides are hex strings and are compared exactly.
      if (c != h) {
        logger->warn("Hash mismatch for {}.tdc. Skipping it. {} vs {}", stem, h, c);
        invalid();
        continue;
      }
    }

    // This is reached with a failed read only when check_hashes is off. With it on, the empty
    // digest was already rejected above.
    if (!read) {
      logger->warn("{}", read_error);
      invalid();
      continue;
    }
    auto parsed = parse_tdc_metadata(tdc_bytes);
    // A parse that succeeds but yields an empty result is rejected as well, with only the second
    // warning.
    if (!parsed || !*parsed) {
      if (!parsed)
        logger->warn("Failed to parse TDCMetadata from {}: {}", path.string(),
                     parsed.error().message);
      logger->warn("Failed to load collection {}. Skipping it", stem);
      invalid();
      continue;
    }
    auto coll = std::make_shared<TolCollection>(std::move(parsed).value());
    const std::string id = coll->metadata->basename;
    // The basename keys found and names the sibling .tdm and .tds files, so a file whose stem
    // differs from it is not listed.
    if (id != stem) {
      logger->warn("Filename doesn't match id. Skipping it. {} vs {}", stem, id);
      continue;
    }

    bool have_tdm = false;
    bool have_tds = false;
    // root is listed again for each candidate. The .tdm stem must equal the id, while a .tds only
    // has to start with it: for id "abc", "abc-0.tds" matches.
    for (const fs::directory_entry& other : fs::directory_iterator(root)) {
      const fs::path& p = other.path();
      const std::string other_stem = p.stem().string();
      if (p.extension() == ".tdm" && other_stem == id) have_tdm = true;
      if (p.extension() == ".tds" && other_stem.rfind(id, 0) == 0) have_tds = true;
      if (have_tdm && have_tds) break;
    }
    if (!have_tdm) {
      logger->warn("Matching .tdm file not found for {}. Skipping", stem);
      invalid();
      continue;
    }
    if (!have_tds) {
      logger->warn("Matching .tds file not found for {}. Skipping.", stem);
      invalid();
      continue;
    }

    // During the scan only the .tdm is checked against the metadata. The .iqm is checked at load
    // time and each chunk when it is read.
    if (check_hashes) {
      const std::string t = file_digest(tdm_path(root.string(), stem, false), kMaxIndexBytes,
                                        stop_requested, *logger);
      if (t.empty()) {
        logger->warn("Failed to calculate hash for {}.tdm. Skipping it", stem);
        invalid();
        continue;
      }
      if (t != coll->metadata->tdmHash) {
        logger->warn("hash mismatch for {}.tdm. Skipping it. {} vs {}", stem, t,
                     coll->metadata->tdmHash);
        invalid();
        continue;
      }
    }
    found[id] = std::move(coll);
  }
  return true;
}

void LocalBackendClient::load_tags(const CollectionMap& found) {
  for (const auto& [cid, coll] : found) {
    logger->debug("Loading tags for {}", cid);
    // A collection's tags live in the folder root/<collection id>.
    const fs::path d = root / cid;
    std::error_code exists_ec;
    // When the folder is missing or cannot be examined, the collection's entry in tags is not
    // touched, so any tags loaded earlier stay.
    if (!fs::exists(d, exists_ec)) {
      if (exists_ec) {
        // A link loop or a refused folder costs only this collection's tags.
        logger->warn("Tag folder {} cannot be examined: {}. Skipping it", d.string(),
                     exists_ec.message());
      } else {
        logger->warn("Tag directory {} does not exist", d.string());
      }
      continue;
    }
    TagMap loaded;
    // One folder that cannot be listed costs only its own tags.
    std::error_code ec;
    fs::directory_iterator it(d, ec);
    if (ec) {
      logger->warn("Tag folder {} cannot be listed: {}. Skipping it", d.string(), ec.message());
      continue;
    }
    // The first pass sees the error code from the constructor, which was already checked. Later
    // passes see the one from increment.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        logger->warn("Tag folder {} cannot be listed: {}. Skipping the rest of it", d.string(),
                     ec.message());
        break;
      }
      const fs::directory_entry& entry = *it;
      const std::string path = entry.path().string();
      // Sub-folders and any other file that is not a .tdt are warned about and skipped.
      if (entry.path().extension() != ".tdt") {
        logger->warn("Skipping non .tdt file {}", path);
        continue;
      }
      auto tag = load_tag_file(path, false, nullptr, logger);
      if (!tag) {
        logger->warn("Failed to load tag {}. Skipping it", path);
        continue;
      }
      // A tag is listed only under the collection whose folder holds it.
      if (tag->collect_id != cid) {
        logger->warn("Tag collect_id doesn't match basename. Skipping it. {} vs {}",
                     tag->collect_id, cid);
        continue;
      }
      // Its uuid names the tag's file when the tag is saved again.
      if (!is_canonical_uuid(tag->uuid)) {
        logger->warn("Tag {} has an invalid id {}. Skipping it", path, tag->uuid);
        continue;
      }
      logger->debug("Loaded tag {} for {}", tag->uuid, tag->collect_id);
      // When two files hold the same uuid, the one listed later replaces the other, and the
      // listing order is unspecified.
      loaded[tag->uuid] = std::move(tag);
    }
    // The map is built without the lock and swapped in whole. Each swap bumps tag_changes_ once.
    std::lock_guard lock(tags_mutex);
    tags[cid] = std::move(loaded);
    ++tag_changes_;
  }
}

// --- Load ---

void LocalBackendClient::join_load_collection_worker() { load_thread.join(); }

void LocalBackendClient::start_load_collection_worker(std::shared_ptr<CollectionROI> roi) {
  logger->debug("load_collection: starting worker");
  load_thread.start([this, roi = std::move(roi)] { run_load_worker(roi); });
  logger->debug("load_collection: done");
}

void LocalBackendClient::load_collection_worker(std::shared_ptr<CollectionROI> roi) {
  logger->debug("load_collection_worker");
  // Only a collection from the last query's list is loaded. On null, nothing more is done here.
  auto coll = listed_collection_or_fail(roi);
  if (!coll) return;
  const TDCMetadata& metadata = *coll->metadata;
  if (metadata.provider != Provider::LOCAL) {
    logger->error("load_collection_worker: provider is {}, not LOCAL",
                  provider_to_string(metadata.provider));
    fail_load(roi,
              "There is a developer error in the code (wrong provider when loading collection). "
              "If alpha logging is enabled, logs have been sent to the developers to fix this. We "
              "still ask that you report this error to the developers tohelp us fix it and "
              "prioritize our work.");
    return;
  }
  const std::string b = metadata.basename;
  // A mismatch is only logged. The basename, not the requested id, names the files read below.
  if (b != roi->collection_id)
    logger->warn("basename and collect_id differ: {} vs {}", b, roi->collection_id);

  // Each index file is read once: its digest is checked on the bytes that are parsed.
  const auto read_index = [&](const std::string& path, const char* ext, const std::string& expected,
                              const char* unreadable, const char* mismatch,
                              std::vector<uint8_t>& bytes) {
    std::string error;
    const std::string digest =
        read_regular_file_digest(path, kMaxIndexBytes, &stop_requested, bytes, error);
    const bool read = !digest.empty();
    if (check_hashes) {
      hook_points::hit(fmt::format("local.{}_digested", ext));
      if (digest.empty()) {
        logger->debug("No digest of {}: {}", path, error);
        logger->error("Failed to calculate hash for {}.{} during load_collection_worker", b, ext);
        fail_load(roi, unreadable);
        return false;
      }
      if (digest != expected) {
        logger->error("{} for {}.{} during load_collection_worker. {} vs {}",
                      std::string_view(ext) == "tdm" ? "Hash mismatch" : "hash mismatch", b, ext,
                      digest, expected);
        fail_load(roi, mismatch);
        return false;
      }
    }
    if (!read) {
      logger->warn("{}", error);
      fail_load(roi, fmt::format("Failed to read .{} file: {}", ext, error));
      return false;
    }
    return true;
  };

  // One buffer serves both index files. loadTDM runs before the .iqm read clears and refills the
  // buffer.
  std::vector<uint8_t> bytes;
  if (!read_index(tdm_path(root.string(), b, false), "tdm", metadata.tdmHash,
                  "Failed to calculate hash for .tdm file. Please report this error to the "
                  "developers.",
                  "hash mismatch for .tdm file. This could be due to a corrupted file or a bug in "
                  "the code. Please report this error to the developers.",
                  bytes)) {
    return;
  }
  auto tdm = loadTDM(bytes, true, logger, 0, "");
  if (!tdm) {
    fail_load(roi, "Failed to read .tdm file");
    return;
  }
  std::shared_ptr<IQMetadatumSet> iqm;
  // Without IQ, iqm stays null and finish_load receives null.
  if (metadata.enableIQ) {
    if (!read_index(iqm_path(root.string(), b, false), "iqm", metadata.iqmHash,
                    "Failed to calculate hash for .iqm file. This could be due to a corrupt file "
                    "or a bug in the code. Please report this error to the developers.",
                    "hash mismatch for .iqm file. This could be due to a corrupt file or a bug in "
                    "the code. Please report this error to the developers.",
                    bytes)) {
      return;
    }
    iqm = loadIQM(bytes, true, logger, 0, "");
    if (!iqm) {
      fail_load(roi, "Failed to read .iqm file");
      return;
    }
  }
  // files only counts the distinct .tds file numbers for the log line.
  std::set<uint64_t> files;
  for (const auto& e : *tdm) files.insert(e->file);
  logger->debug("Read {} metadatum entries", tdm->size());
  logger->debug("Loaded {} tds files", files.size());
  if (iqm) logger->debug("Read {} IQ metadatum entries", iqm->size());
  finish_load(roi, std::move(coll), std::move(tdm), std::move(iqm));
}

// --- Chunks ---

void LocalBackendClient::read_chunk(const char* op, const std::string& collection_id,
                                    const std::string& key_text, uint64_t file, uint64_t start,
                                    uint64_t size, const crypto::Digest& digest, bool iq,
                                    std::vector<uint8_t>& out) {
  // out is cleared first, so every early return leaves it empty.
  out.clear();
  const auto coll = find_loaded_collection(collection_id, op);
  if (!coll) return;
  if (coll->metadata->provider != Provider::LOCAL) {
    logger->error("{}: provider is not local", op);
    return;
  }
  const std::string b = coll->metadata->basename;
  logger->trace("{}: {} {} {}", op, root.string(), b, key_text);
  // The chunk's file number picks <basename>-<n>.tds, or .iqs when iq is set. The file is opened
  // for each chunk and closed when data goes out of scope.
  const std::string f =
      iq ? iqs_path(root.string(), b, file, false) : tds_path(root.string(), b, file, false);
  const RegularFile data = RegularFile::open(f);
  if (!data) {
    logger->error("{}: {}", op, data.error());
    return;
  }
  // The record is outside input: its extent is held to the file and to a chunk's limit before
  // anything is allocated.
  uint64_t end = 0;
  // Example: with start 100, size 50 and a 120-byte file, end is 150 and the read is refused. A
  // start near 2^64 makes the addition overflow and is refused before end is compared.
  if (size > kMaxChunkBytes || __builtin_add_overflow(start, size, &end) || end > data.size()) {
    logger->error("{}: chunk of {} bytes at byte {} lies beyond the {} bytes of {}", op, size,
                  start, data.size(), f);
    return;
  }
  out.resize(size);
  // read_at fails when the file ends before size bytes have been read.
  if (!data.read_at(start, size, out.data())) {
    logger->error("{}: short read of {} ({} bytes at byte {})", op, f, size, start);
    out.clear();
    return;
  }
  if (check_hashes) {
    crypto::Digest d{};
    crypto::blake3_digest(out.data(), out.size(), d);
    if (crypto::digests_differ(d, digest)) {
      logger->debug("{}: hash mismatch for {} {}", op, collection_id, key_text);
      logger->error("{}: hash mismatch for {}", op, collection_id);
      // The rejected bytes are zeroed before clear, because clear keeps the buffer's storage.
      std::fill(out.begin(), out.end(), 0);
      out.clear();
    }
  }
}

// The assemblers' workers call these: nothing may escape them.
void LocalBackendClient::get_tds(const std::string& collection_id,
                                 const std::shared_ptr<TolMetadatum>& entry,
                                 std::vector<uint8_t>& out) {
  out.clear();
  if (!entry) return;
  // A std::exception thrown while reading, such as a failed allocation in resize, is logged and
  // leaves out empty.
  try {
    read_chunk("get_tds", collection_id, entry->key_string(), entry->file, entry->startByte,
               entry->sizeBytes, entry->hash, false, out);
  } catch (const std::exception& e) {
    logger->error("get_tds: {}", e.what());
    out.clear();
  }
}

void LocalBackendClient::get_iq(const std::string& collection_id,
                                const std::shared_ptr<IQMetadatum>& entry,
                                std::vector<uint8_t>& out) {
  out.clear();
  if (!entry) return;
  // The same as get_tds, except that iq is true, so the chunk is read from the .iqs files.
  try {
    read_chunk("get_iq", collection_id, entry->key_string(), entry->file, entry->startByte,
               entry->sizeBytes, entry->hash, true, out);
  } catch (const std::exception& e) {
    logger->error("get_iq: {}", e.what());
    out.clear();
  }
}

// --- Tags ---

bool LocalBackendClient::save_tag(const std::shared_ptr<Tag>& tag) {
  bool listed = false;
  // The id format is checked before the lock is taken. Listing is checked under collections_mutex
  // against the last query's collections.
  if (is_collection_id(tag->collect_id)) {
    std::lock_guard lock(collections_mutex);
    listed = collections.count(tag->collect_id) != 0;
  }
  // The uuid names the written file, so any uuid that is not canonical is refused before a path is
  // made from it.
  if (!listed || !is_canonical_uuid(tag->uuid)) {
    logger->error("Failed to save tag {}: invalid collection id or tag id", tag->uuid);
    return false;
  }
  const std::vector<uint8_t> bytes = tag->to_flatbuffer();
  const std::string p = make_tdt_path(root.string(), tag->collect_id, *tag);
  if (!write_file_replacing(
          p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
          *logger)) {
    logger->error("Failed to write {}", p);
    return false;
  }
  // The tag is recorded only after the write succeeds, so the recorded tags never include one
  // whose file failed to write.
  record_tag(tag->collect_id, tag->uuid, tag);
  return true;
}

}  // namespace tolvane
