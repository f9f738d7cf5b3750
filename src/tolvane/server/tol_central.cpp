/*
 * Runs a background thread that takes query requests from a shared set, gets the archive's file
 * list (from the share folder, or refreshed from S3 and checked by MD5), and publishes a catalogue
 * of objects whose recordings are marked as lying in an unfinished job's prep folder or in a
 * download folder. The other methods act for the window: they select an object, grow or shrink the
 * next collection (recordings of one object only) under the neighbour rule, estimate its size
 * against the active backend's free disk space, and hand it to the engine to start a job.
 * query_mutex and query_cv cover the pending queries and the running one, and signal both a
 * query's start and its end. The catalogue is swapped under oda_objects_mutex, the collection
 * changes under next_collection_mutex, and selection writes happen under selection_mutex. The
 * constructor starts the thread last; the destructor stops and joins it before the engine goes.
 */
#include "tolvane/server/tol_central.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/job/collection_preparation.hpp"
#include "tolvane/server/job/job_records.hpp"
#include "tolvane/server/job/oda_file_list.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Returns the popup title for each refusal, and nullptr for NONE or for any value not listed.
const char* start_popup_name(StartPopup popup) {
  switch (popup) {
    case StartPopup::LOCAL_BACKEND_MISSING:
      return "Local backend missing";
    case StartPopup::NO_FILES_SELECTED:
      return "No files selected";
    case StartPopup::CANNOT_START:
      return "Cannot start.";
    case StartPopup::NONE:
      break;
  }
  return nullptr;
}

namespace {

// The lower-case MD5 of the file, or empty text when it cannot be read (matching no digest).
std::string md5_of_file(const std::string& path) {
  auto digest = crypto::md5_file_hex(path);
  return digest ? digest.value() : std::string();
}

// --- The neighbour rule ---

// What a collection's recording lets join at the same time in an adjacent band: its frequency
// band widened by 2/1.8 and the middle 80 % of its time; a recording whose band and whole time
// span reach both (closed intervals: touching counts) may join.
struct NeighbourBand {
  // Frequency bounds are in the units of center_frequency and bandwidth; time bounds are in those
  // of start_utc and duration.
  double f_low, f_high, t_low, t_high;

  // The half-width is bandwidth/1.8 rather than /2. Example: center 100, bandwidth 9 gives
  // 95..105; start 0, duration 100 gives 10..90.
  static NeighbourBand of(const OpenDataArchiveFile& i) {
    return {i.center_frequency - i.bandwidth / 1.8, i.center_frequency + i.bandwidth / 1.8,
            i.start_utc + 0.1 * i.duration, i.start_utc + 0.9 * i.duration};
  }
  // The candidate's band is widened the same way and its whole time span is used. Against 95..105:
  // center 110, bandwidth 9 gives 105..115 and touches 105, so it joins; center 111 gives 106..116
  // and does not.
  bool reached_by(const OpenDataArchiveFile& c) const {
    const double h = c.bandwidth / 1.8;
    return c.center_frequency - h <= f_high && f_low <= c.center_frequency + h &&
           c.start_utc <= t_high && t_low <= c.start_utc + c.duration;
  }
};

// A recording's continuation in time: its predecessor and successor among the object's files at
// the same frequency (null where there is none). `found` is false when it is not among them.
struct TimeNeighbours {
  // The pointers borrow from the set's shared_ptrs and stay valid only while the set holds those
  // records.
  bool found = false;
  OpenDataArchiveFile* before = nullptr;
  OpenDataArchiveFile* after = nullptr;
};

// Finds i by the set's own ordering and looks only at the entries directly before and after it,
// keeping each one only if its center_frequency is exactly equal to i's. Entries further away are
// never examined.
TimeNeighbours time_neighbours(const ODAFileSet& files,
                               const std::shared_ptr<OpenDataArchiveFile>& i) {
  TimeNeighbours t;
  const auto it = files.find(i);
  if (it == files.end()) return t;
  t.found = true;
  if (const auto next = std::next(it);
      next != files.end() && (*next)->center_frequency == i->center_frequency) {
    t.after = next->get();
  }
  // Guards std::prev, which must not be applied to begin().
  if (it != files.begin()) {
    if (const auto prev = std::prev(it); (*prev)->center_frequency == i->center_frequency) {
      t.before = prev->get();
    }
  }
  return t;
}

}  // namespace

// --- Construction and destruction ---

TolCentral::TolCentral(std::shared_ptr<AnonAwsAuthenticator> authenticator)
    : TolCentral(std::move(authenticator), EngineOptions{}) {}

// The engine is built from a copy of authenticator_in before the body moves it into authenticator;
// swapping these would hand the engine a null pointer. select_local_backend reads config, so
// config must be initialised first. The query thread starts last because handle_queries uses the
// logger, config and authenticator.
TolCentral::TolCentral(std::shared_ptr<AnonAwsAuthenticator> authenticator_in,
                       EngineOptions engine_options)
    : config(Config::config_struct()), engine(authenticator_in, std::move(engine_options)) {
  logger = get_logger("TolCentral");
  logger->debug("TolCentral constructor");
  select_local_backend();
  authenticator = std::move(authenticator_in);
  update_disk_space();
  query_thread = std::make_shared<std::thread>(&TolCentral::handle_queries, this);
}

TolCentral::~TolCentral() {
  logger->debug("TolCentral destructor");
  {
    // Stored under the lock, so a query thread between its check and its wait cannot miss it.
    std::lock_guard lock(query_mutex);
    stop_requested.store(true);
  }
  // Wakes handle_queries at once; otherwise it would only notice the stop at its next one-second
  // timeout.
  query_cv.notify_all();
  logger->debug("TolCentral destructor: requested stop");
  if (query_thread && query_thread->joinable()) {
    logger->debug("TolCentral destructor: joining thread");
    // A running worker is not interrupted, so a download in progress delays destruction until it
    // ends.
    query_thread->join();
    logger->debug("TolCentral destructor: joined thread");
  }
  query_thread.reset();
  {
    std::lock_guard lock(query_mutex);
    pending_queries.clear();
  }
  authenticator.reset();
  logger->debug("TolCentral destructor complete");
  // `engine`, the last member, is destroyed first: it stops its job and joins its threads.
}

// --- Queries ---

void TolCentral::request_default_query() {
  {
    std::lock_guard lock(query_mutex);
    const std::string& mode = config->tolvane_public_local;
    // pending_queries is a set, so repeated requests made before the thread takes one collapse
    // into a single query. An unknown mode queues nothing.
    if (mode == "require" || mode == "allow") {
      pending_queries.insert(static_cast<int>(QueryType::OPEN_DATA_ARCHIVE_LOCAL_FBS));
    } else if (mode == "prevent") {
      pending_queries.insert(static_cast<int>(QueryType::OPEN_DATA_ARCHIVE_S3_FBS));
    } else {
      logger->warn("Invalid value for server.local. Must be one of require, allow, prevent");
    }
  }
  // Notifies after the lock is released, so the woken thread can take the lock at once.
  query_cv.notify_all();
}

QueryType TolCentral::query_in_progress() {
  std::lock_guard lock(query_mutex);
  return current_query;
}

// Returns true once nothing is queued and nothing is running, and false if the timeout passes
// first. A request that is queued but not yet taken counts as busy. It depends on the notify_all
// calls made at each query's start and end.
bool TolCentral::wait_until_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(query_mutex);
  return query_cv.wait_for(lock, timeout, [this] {
    return pending_queries.empty() && current_query == QueryType::IDLE;
  });
}

// Runs on query_thread for the object's lifetime, one query at a time, in ascending value of the
// queued integers.
void TolCentral::handle_queries() {
  logger->debug("handle_queries");
  for (;;) {
    // Checked before each new request, so after a stop no further queued query begins.
    if (stop_requested.load()) return;
    int query = 0;
    {
      std::unique_lock lock(query_mutex);
      while (pending_queries.empty()) {
        // The one-second timeout rechecks the stop flag even without a notify; spurious wakeups
        // fall back into the while loop.
        query_cv.wait_for(lock, std::chrono::seconds(1));
        if (stop_requested.load()) return;
      }
      query = *pending_queries.begin();
      pending_queries.erase(pending_queries.begin());
      // The request is erased and current_query is set under one lock, so wait_until_idle never
      // sees an empty queue with IDLE in between.
      current_query = static_cast<QueryType>(query);
    }
    query_cv.notify_all();  // for those waiting for a query to begin
    logger->debug("handle_queries: Got query request {}", query);
    // A worker's failure ends its query, never the thread (nor, through it, the process).
    try {
      switch (static_cast<QueryType>(query)) {
        case QueryType::OPEN_DATA_ARCHIVE_LOCAL_FBS:
          query_open_data_archive_local_fbs_worker();
          break;
        case QueryType::OPEN_DATA_ARCHIVE_S3_FBS:
          query_open_data_archive_s3_fbs_worker();
          break;
        case QueryType::IDLE:
          logger->debug("handle_queries: How was an idle query added to the queue?");
          break;
        default:
          logger->critical("IMPLEMENT ME");
          break;
      }
    } catch (const std::exception& e) {
      logger->error("Exception in handle_queries: {}", e.what());
    } catch (...) {
      logger->error("Exception in handle_queries: unknown");
    }
    logger->debug("handle_queries complete. notify idle");
    {
      // Reset after the worker whether it returned or threw, so waiters always see the end.
      std::lock_guard lock(query_mutex);
      current_query = QueryType::IDLE;
    }
    query_cv.notify_all();
  }
}

namespace {

// Reads and verifies the list at `path` into a set of records (logging the workers' errors and
// the entries skipped).
std::shared_ptr<ODAFileSet> read_list_set(const std::string& path,
                                          const std::shared_ptr<spdlog::logger>& logger) {
  // On a load error the caller gets null and returns, leaving the published catalogue unchanged.
  auto records = load_oda_file_list(path, logger);
  if (!records) {
    logger->error("{}", records.error().message);
    return nullptr;
  }
  logger->debug("Reading data from {}", path);
  auto files = std::make_shared<ODAFileSet>();
  for (auto& record : records.value()) files->insert(std::move(record));  // `index`: position
  return files;
}

}  // namespace

// Uses whatever list is already in share_path and downloads nothing; if the file is missing, the
// catalogue is left as it was.
void TolCentral::query_open_data_archive_local_fbs_worker() {
  logger->debug("query_oda_local_fbs");
  const std::string path = (fs::path(config->share_path) / kOdaListFileName).string();
  if (!fs::exists(path)) {
    logger->error("{} doesn't exist. Cannot perform query", path);
    return;
  }
  auto files = read_list_set(path, logger);
  if (!files) return;
  logger->debug("query_open_data_archive_local_fbs_worker returned {} items", files->size());
  populate_oda_objects(files);
  logger->debug("query_open_data_archive_local_fbs_worker complete.");
}

// Compares the MD5 of the local list with the md5 metadata of the S3 object, and downloads again
// until they match. Download failure or a persistent mismatch ends the query with the old
// catalogue kept.
void TolCentral::query_open_data_archive_s3_fbs_worker() {
  logger->debug("query_oda_local_fbs");
  const std::string path = (fs::path(config->share_path) / kOdaListFileName).string();
  const std::string bucket = cloud::deployment::kListBucket;
  const std::string key = kOdaListKey;

  std::string local_md5;
  if (fs::exists(path)) {
    local_md5 = md5_of_file(path);
    logger->debug("current oda_file_valid.fb from s3 md5sum = {}", local_md5);
  }
  // At most three downloads; the loop ends at the first match.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string remote_md5 = s3_md5sum(bucket, key);
    if (remote_md5 == local_md5) {
      logger->debug("oda_file_valid.fb md5sum matches");
      break;
    }
    logger->debug("oda_file_valid.fb md5sum differs");
    // Forces a transfer even though the file exists; a stale list must be replaced.
    bool overwrite = true;
    if (!download_s3_to_file(bucket, key, path, overwrite)) {
      logger->error("{} download failed. Cannot perform query", path);
      return;
    }
    local_md5 = md5_of_file(path);
  }
  // A fresh HEAD after the loop catches three attempts that never matched as well as an object
  // that changed during the last download.
  if (s3_md5sum(bucket, key) != local_md5) {
    logger->error("{} download failed. Cannot perform query", path);
    return;
  }
  logger->debug("oda_file_valid.fb md5sum matches");
  auto files = read_list_set(path, logger);
  if (!files) return;
  logger->debug("query_open_data_archive_s3_fbs_worker returned {} items", files->size());
  populate_oda_objects(files);
  logger->debug("query_open_data_archive_s3_fbs_worker complete");
}

// Reads the digest from the object's HEAD metadata without fetching the body; it returns empty
// when there is no client or the request fails.
std::string TolCentral::s3_md5sum(const std::string& bucket, const std::string& key) {
  auto client = authenticator ? authenticator->get_s3_client() : nullptr;
  if (!client) {
    logger->error("s3_md5sum failed: {}", "Not logged in!");
    return {};
  }
  auto outcome = client->head_object(bucket, key);
  if (!outcome) {
    logger->error("s3_md5sum failed: {}", outcome.error().message);
    return {};
  }
  // No "md5" entry: std::out_of_range, which ends the query in handle_queries.
  return outcome.result().metadata.at("md5");
}

// Reports success without transferring when the file exists and overwrite is false.
bool TolCentral::download_s3_to_file(const std::string& bucket, const std::string& key,
                                     const std::string& path, bool& overwrite) {
  logger->debug("download_s3_to_file{}", key);
  if (fs::exists(path) && !overwrite) {
    logger->debug("{} already exists. Skipping download", path);
    return true;
  }
  logger->debug("Downloading {} to {}", key, path);
  auto client = authenticator ? authenticator->get_s3_client() : nullptr;
  if (!client) {
    logger->error("download_s3_to_file: Failed to download {}: {}", key, "Not logged in!");
    return false;
  }
  // Through "<path>.tmp", renamed into place only after a transfer without error (a body cut
  // short of its length is one): a failed download leaves the previous list as it was.
  auto outcome = client->get_object_to_file(bucket, key, path);
  if (!outcome) {
    // BodySinkError marks failure to open the local file, as distinct from a failed transfer.
    if (outcome.error().name == "BodySinkError") {
      logger->error("download_s3_to_file: Failed to open {}", path);
    } else {
      logger->error("download_s3_to_file: Failed to download {}: {}", key, outcome.error().message);
    }
    return false;
  }
  logger->debug("Downloaded {} to {}", key, path);
  return true;
}

// --- Building the catalogue ---

std::vector<fs::directory_entry> TolCentral::listed_entries(const fs::path& dir,
                                                            const char* what) const {
  // Uses the error_code overloads so that a missing or unreadable folder yields an empty or
  // partial list instead of an exception.
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (ec) {
      logger->warn("populate_oda_objects: {} {} cannot be read: {}", what, dir.string(),
                   ec.message());
    } else {
      logger->info("populate_oda_objects: {} {} does not exist", what, dir.string());
    }
    return entries;
  }
  // A folder of a backend that cannot be listed (a link loop, denied, a dead mount) costs only
  // its own entries.
  fs::directory_iterator it(dir, ec);
  // increment(ec) stops at the first error; entries read before it are kept.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    logger->warn("populate_oda_objects: {} {} cannot be read: {}", what, dir.string(),
                 ec.message());
  }
  return entries;
}

// Works in three passes: file names from unfinished jobs, file names from downloads, then grouping
// of records into objects with both marks set. Only then is the result published.
void TolCentral::populate_oda_objects(std::shared_ptr<ODAFileSet> files) {
  // Input recordings of collections left in a prep directory (jobs that did not finish).
  std::set<std::string> previous_job_names;
  for (const LocalBackendConfig& backend : config->local_backends) {
    const fs::path dir = backend.prep_path();
    for (const auto& entry : listed_entries(dir, "prep_dir")) {
      if (entry.path().extension() != ".tdc") continue;
      const std::string path = entry.path().string();
      logger->debug("populate_oda_objects: reading {}", path);
      std::string uuid;
      crypto::Key key{};
      crypto::Iv iv{};
      bool have_key = false;
      // A runtime_error from key loading counts as a missing key and skips the file. Other
      // exceptions propagate to handle_queries, ending the query before the catalogue is replaced.
      try {
        have_key = engine.records() &&
                   load_existing_encryption_key(*engine.records(), uuid, key, iv, dir.string(),
                                                entry.path().stem().string(), logger);
      } catch (const std::runtime_error&) {
        have_key = false;
      }
      if (!have_key) {
        logger->debug("Failed to load encryption key for {}", path);
        continue;
      }
      // The .tdc is read with the key and iv found for its stem; one that fails to load is
      // skipped.
      auto loaded = loadTDC(path, logger, key, iv);
      if (!loaded || !loaded.value() || !loaded.value()->metadata) {
        logger->error("populate_oda_objects: failed to load {}", path);
        continue;
      }
      for (const IQFileEntry& iq : loaded.value()->metadata->iqFiles) {
        logger->debug("populate_oda_objects: adding {}", iq.filename);
        previous_job_names.insert(iq.filename);
      }
    }
  }

  // Recordings lying in a downloads directory.
  std::set<std::string> downloaded_names;
  for (const LocalBackendConfig& backend : config->local_backends) {
    const fs::path dir = backend.downloads_path();
    for (const auto& entry : listed_entries(dir, "download directory")) {
      // Matched later by bare file name only, so the same name in two backends counts once.
      if (entry.path().extension() != ".raw") continue;
      logger->debug("populate_oda_objects: adding {}", entry.path().string());
      downloaded_names.insert(entry.path().filename().string());
    }
  }

  logger->debug("populate_oda_objects...");
  auto objects = std::make_shared<ODAObjectList>();
  // The set is ordered by object first, so one object's records are consecutive.
  std::shared_ptr<ODAObject> current;
  for (const auto& record : *files) {
    // The object's range uses the true half-band (bandwidth/2), unlike the wider bandwidth/1.8 of
    // the neighbour rule.
    const double low = record->center_frequency - record->bandwidth / 2;
    const double high = record->center_frequency + record->bandwidth / 2;
    const double end = record->start_utc + record->duration;
    // The first record of each object seeds the min and max values, so later std::min and std::max
    // calls compare against real values.
    if (!current || current->name != record->object) {
      current = std::make_shared<ODAObject>();
      current->name = record->object;
      current->files = std::make_shared<ODAFileSet>();
      current->time_min = record->start_utc;
      current->time_max = end;
      current->freq_min = low;
      current->freq_max = high;
      objects->push_back(current);
    }
    current->files->insert(record);
    current->num_files = current->files->size();
    current->total_bytes += record->size_bytes;
    current->time_min = std::min(current->time_min, record->start_utc);
    current->time_max = std::max(current->time_max, end);
    current->freq_min = std::min(current->freq_min, low);
    current->freq_max = std::max(current->freq_max, high);
    // Both marks compare the file name taken from the download link with the names gathered above.
    const std::string name = link_file_name(record->download_link);
    record->in_previous_job = previous_job_names.count(name) > 0;
    record->downloaded = downloaded_names.count(name) > 0;
  }

  // The whole list is swapped at the end with its flags already set, so readers see either the old
  // catalogue or the finished new one.
  std::lock_guard lock(oda_objects_mutex);
  oda_objects = std::move(objects);
}

// --- Active backend ---

void TolCentral::select_local_backend() {
  // at() throws std::out_of_range for an index outside local_backends; a negative value cast to
  // size_t is also out of range.
  local_backend = config->local_backends.at(static_cast<size_t>(config->current_local_backend));
  data_path = local_backend.data_directory_path().string();
  update_disk_space();
}

// Uses decimal gigabytes: 250,000,000,000 available bytes gives 250.0. Both values become 0 when
// the folder is missing or unreadable.
void TolCentral::update_disk_space() {
  const fs::path p = local_backend.data_directory_path();
  std::error_code ec;
  if (!fs::exists(p, ec)) {
    // A link loop, a denied or dead folder shows no space either: Start names the reason.
    if (ec) {
      logger->error("update_disk_space: {}: {}", p.string(), ec.message());
    } else {
      logger->info("update_disk_space: path {} does not exist", p.string());
    }
    disk_available_gb = 0.0;
    disk_capacity_gb = 0.0;
    return;
  }
  const fs::space_info space = fs::space(p, ec);
  if (ec) {
    logger->error("update_disk_space: {}", ec.message());
    disk_available_gb = 0.0;
    disk_capacity_gb = 0.0;
    return;
  }
  disk_available_gb = static_cast<double>(space.available) * 1e-9;
  disk_capacity_gb = static_cast<double>(space.capacity) * 1e-9;
}

// --- Selection ---

bool TolCentral::select_object(const std::string& name) {
  // Linear search by name; returns false when no catalogue has been loaded yet or the name is
  // absent.
  std::lock_guard objects_lock(oda_objects_mutex);
  if (!oda_objects) return false;
  for (const auto& object : *oda_objects) {
    if (object && object->name == name) {
      select_object_locked(object);
      return true;
    }
  }
  return false;
}

// The caller holds oda_objects_mutex, and selection_mutex is taken inside it, so the lock order is
// catalogue then selection. Every row is marked as a neighbour, matching an empty collection,
// until check_next_collection_neighbors recomputes the marks.
void TolCentral::select_object_locked(const std::shared_ptr<ODAObject>& object) {
  logger->debug("selected_object = {}", object ? object->name : std::string());
  {
    std::lock_guard lock(selection_mutex);
    selected_object = object;
    selected_name = object ? object->name : std::string();
    plot_axis_flags = kPlotAxisFitFlags;
    if (object && object->files) {
      for (const auto& file : *object->files) file->is_neighbor = true;
    }
  }
  logger->debug("selected_object radio button done");
}

// Returns nullptr when the item was added, or the item itself when it belongs to another object,
// leaving the collection unchanged. The first item added fixes the collection's object.
std::shared_ptr<OpenDataArchiveFile> TolCentral::add_to_next_collection(
    std::shared_ptr<OpenDataArchiveFile> item) {
  logger->debug("add_to_next_collection");
  bool other_object = false;
  {
    std::lock_guard lock(next_collection_mutex);
    if (!next_collection_object.empty()) {
      logger->debug("next collection object is {}", next_collection_object);
      other_object = item->object != next_collection_object;
    } else {
      logger->debug("next collection object is empty. Setting to {}", item->object);
      next_collection_object = item->object;
    }
  }
  if (other_object) {
    logger->debug("switch_object. Returning item");
    return item;
  }
  // The lock is released between the two blocks, so the object is checked again; a change in
  // between throws rather than mixing objects.
  std::lock_guard lock(next_collection_mutex);
  if (item->object != next_collection_object) {
    throw std::runtime_error("DEVELOPER ERROR. next_collection_object != item->object");
  }
  // The neighbour rule is not tested here; the item is added anyway and only the is_neighbor marks
  // are recomputed.
  item->in_next_collection = true;
  next_collection.insert(item);
  check_next_collection_neighbors();
  estimate_next_collection_size();
  logger->debug("{} items in next_collection", next_collection.size());
  return nullptr;
}

// Returns an empty outcome for no items. An item of a different object is returned as other_target
// with nothing added. Otherwise the outcome lists the items that could not be reached as
// neighbours.
AddAllOutcome TolCentral::add_all_to_next_collection(
    const std::vector<std::shared_ptr<OpenDataArchiveFile>>& items) {
  logger->debug("add_all_to_next_collection: {} files", items.size());
  if (items.empty()) return {};
  std::lock_guard lock(next_collection_mutex);
  const std::string target =
      next_collection_object.empty() ? items.front()->object : next_collection_object;
  for (const auto& item : items) {
    if (item->object != target) {
      logger->debug("switch_object. Returning item");
      AddAllOutcome outcome;
      outcome.other_target = item;
      return outcome;
    }
  }
  // The rule looks at the target's recordings as the window's rows show them.
  if (!selected_object || !selected_object->files || selected_object->name != target) {
    throw std::runtime_error("DEVELOPER ERROR. add_all_to_next_collection: " + target +
                             " is not the selected object");
  }
  const ODAFileSet& files = *selected_object->files;
  // Set only after every check has passed, so a refusal leaves the collection's object as it was.
  next_collection_object = target;

  // The collection grows as a user's clicks grow it, each recording joining only as a neighbour
  // of those in it already; the first one given starts an empty collection. The neighbours of a
  // collection are those of each of its recordings, so each joined recording is looked at once
  // (a pass over the whole target per recording joined would keep a job over thousands of them
  // from ever starting).
  std::vector<std::shared_ptr<OpenDataArchiveFile>> waiting;
  for (const auto& item : items) {
    if (!item->in_next_collection) waiting.push_back(item);
  }
  std::vector<std::shared_ptr<OpenDataArchiveFile>> joined(next_collection.begin(),
                                                           next_collection.end());
  const auto join = [&](const std::shared_ptr<OpenDataArchiveFile>& item) {
    item->in_next_collection = true;
    next_collection.insert(item);
    joined.push_back(item);
  };
  // Seeds an empty collection with the first waiting item; nothing else could be its neighbour.
  if (joined.empty() && !waiting.empty()) join(waiting.front());
  // joined grows during the loop, so it is walked by index: push_back may reallocate, which would
  // invalidate iterators. Example: with A, B, C given and an empty collection, A joins; A's pass
  // joins B, its time successor; B's pass then reaches C.
  for (size_t n = 0; n < joined.size(); ++n) {
    // Copied by value, because join may reallocate joined while i is in use.
    const std::shared_ptr<OpenDataArchiveFile> i = joined[n];
    const TimeNeighbours t = time_neighbours(files, i);
    const NeighbourBand band = NeighbourBand::of(*i);
    for (const auto& c : waiting) {
      if (c->in_next_collection) continue;
      if (c.get() == t.before || c.get() == t.after || band.reached_by(*c)) join(c);
    }
  }
  AddAllOutcome outcome;
  // Items left out are reported; the ones already joined stay in the collection.
  for (const auto& c : waiting) {
    if (c->in_next_collection) continue;
    logger->debug("file {} not a neighbor", c->index);
    outcome.not_neighbours.push_back(c);
  }
  check_next_collection_neighbors();
  estimate_next_collection_size();
  logger->debug("{} items in next_collection", next_collection.size());
  return outcome;
}

// Clears the object once the collection is empty, so the next add may choose any object. The
// remaining items are not rechecked against each other.
void TolCentral::remove_from_next_collection(std::shared_ptr<OpenDataArchiveFile> item) {
  std::lock_guard lock(next_collection_mutex);
  item->in_next_collection = false;
  next_collection.erase(item);
  if (next_collection.empty()) next_collection_object.clear();
  check_next_collection_neighbors();
  estimate_next_collection_size();
  logger->debug("{} items in next_collection", next_collection.size());
}

// Replaces the whole collection with this one item, unmarking the old members first.
void TolCentral::switch_next_collection_object(const std::shared_ptr<OpenDataArchiveFile>& item) {
  if (!item) return;
  std::lock_guard lock(next_collection_mutex);
  for (const auto& file : next_collection) file->in_next_collection = false;
  next_collection.clear();
  next_collection_object = item->object;
  item->in_next_collection = true;
  next_collection.insert(item);
  check_next_collection_neighbors();
  estimate_next_collection_size();
}

// Every caller shown holds next_collection_mutex. With an empty collection every row is open;
// otherwise a row is open if it continues a member in time or meets a member's widened band.
void TolCentral::check_next_collection_neighbors() {
  // Only the GUI thread writes selected_object; without one there are no rows to mark.
  if (!selected_object || !selected_object->files) return;
  hook_points::hit("catalogue.neighbour_pass");
  const ODAFileSet& files = *selected_object->files;
  const bool empty = next_collection.empty();
  // Resets every mark first, so marks from an earlier collection do not linger.
  for (const auto& file : files) file->is_neighbor = empty;
  if (empty) return;

  std::vector<NeighbourBand> bands;
  bands.reserve(next_collection.size());
  for (const auto& i : next_collection) {
    const NeighbourBand b = NeighbourBand::of(*i);
    logger->debug("item {} freq_range = ({}, {}) time_range = ({}, {})", i->index, b.f_low,
                  b.f_high, b.t_low, b.t_high);
    bands.push_back(b);
  }

  // The continuation in time: the item's predecessor and successor at the same frequency.
  for (const auto& i : next_collection) {
    const TimeNeighbours t = time_neighbours(files, i);
    // A member that is not in the selected object's files adds no time neighbours.
    if (!t.found) {
      logger->error("item not found in selected_object->files");
      continue;
    }
    if (t.before != nullptr) t.before->is_neighbor = true;
    if (t.after != nullptr) t.after->is_neighbor = true;
  }

  // A recording taken at the same time in an adjacent band.
  for (const auto& c : files) {
    if (c->is_neighbor) continue;
    // Each row is tested against every member's band, so the cost is rows times members; the first
    // match ends the test for that row.
    for (const NeighbourBand& b : bands) {
      if (b.reached_by(*c)) {
        c->is_neighbor = true;
        break;
      }
    }
  }
}

// Example: 2e9 bytes is 2 GB to download. Duration 10 and bandwidth 1 give c = 10*4*1*1e6*1e-9 =
// 0.04, so unless download_only is set the estimate adds 0.16, and 0.08 more with enable_iq.
void TolCentral::estimate_next_collection_size() {
  double download = 0.0;
  double estimate = 0.0;
  for (const auto& file : next_collection) {
    const double g = static_cast<double>(file->size_bytes) * 1e-9;
    download += g;
    estimate += g;
    if (!job_params.download_only) {
      const double c = file->duration * 4 * file->bandwidth * 1e6 * 1e-9;
      estimate += 4 * c;
      if (job_params.enable_iq) estimate += 2 * c;
    }
  }
  next_collection_download_gb = download;
  next_collection_estimate_gb = estimate;
  // Refreshes free space so that the estimate is shown against the current figure.
  update_disk_space();
}

// The entry point for callers that do not already hold the collection lock.
void TolCentral::update_next_collection_estimate() {
  std::lock_guard lock(next_collection_mutex);
  estimate_next_collection_size();
}

// The checks run in order: backend enabled, data folder usable, collection not empty, then the
// engine. start_refusal is set only for LOCAL_BACKEND_MISSING.
StartPopup TolCentral::start_next_collection() {
  if (!local_backend.enable) {
    logger->info("Local backend not enabled");
    start_refusal = "The active local backend is missing.";
    return StartPopup::LOCAL_BACKEND_MISSING;
  }
  // The folder may have gone (or become a file) since the backend was chosen.
  const fs::path root = local_backend.data_directory_path();
  const DataFolderCheck check = check_data_folder(root);
  // kMissing is let through: the engine may create the folder, and its failure to do so is caught
  // below.
  if (check.state != DataFolderState::kUsable && check.state != DataFolderState::kMissing) {
    start_refusal =
        check.state == DataFolderState::kNotAFolder
            ? fmt::format("The active local backend's data directory is a file:\n{}", root.string())
            : fmt::format(
                  "The active local backend's data directory cannot be "
                  "read:\n{}: {}",
                  root.string(), check.reason);
    logger->info("Local backend not usable: {}", start_refusal);
    return StartPopup::LOCAL_BACKEND_MISSING;
  }
  // Held through engine.start, so the collection cannot change while the job starts.
  std::lock_guard lock(next_collection_mutex);
  if (next_collection.empty()) {
    logger->info("No files selected");
    return StartPopup::NO_FILES_SELECTED;
  }
  bool started = false;
  try {
    started = engine.start(next_collection, job_params);
  } catch (const fs::filesystem_error& e) {
    // The data directory or one of its folders cannot be made (gone with its parent, a file in
    // the way, denied).
    start_refusal = fmt::format("The active local backend's folders cannot be made:\n{}: {}",
                                e.path1().string(), e.code().message());
    logger->info("Local backend not usable: {}", start_refusal);
    return StartPopup::LOCAL_BACKEND_MISSING;
  }
  // The engine refused to start; it is logged as another job in progress.
  if (!started) {
    logger->info("Other job in progress");
    return StartPopup::CANNOT_START;
  }
  return StartPopup::NONE;
}

}  // namespace tolvane
