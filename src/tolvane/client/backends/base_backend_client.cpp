/*
 * Holds the state every backend shares and the steps that move it: the listed collections, the
 * loaded ones with their metadata sets, a queue of finished or failed regions, tags, and status
 * values with change counters. A load goes load_collection, then the subclass's worker through
 * run_load_worker, ending in finish_load or fail_load; readers poll get_load_status and take
 * regions with get_loaded_roi then pop_loaded_roi. A query runs begin_query, then finish_query or
 * fail_query. load_collection takes collections_mutex before loaded_mutex, so any code that takes
 * both must keep that order.
 */
#include "tolvane/client/backends/base_backend_client.hpp"

#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "tolvane/common/font_awesome.hpp"

namespace tolvane {

namespace {

// The text std::map::at throws on the platform the backends were first written for; kept so that
// logs read the same everywhere.
constexpr const char* kNotLoaded = "invalid map<K, T> key";

// Returns a copy of the mapped value, so the caller keeps the shared pointer after the lock is
// dropped; a missing key throws std::out_of_range with kNotLoaded.
template <class Map>
auto at_or_throw(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range(kNotLoaded);
  return it->second;
}

}  // namespace

// With no authenticator the name is empty and the display label ends in no name.
BaseBackendClient::BaseBackendClient(std::shared_ptr<BaseAuthenticator> authenticator_,
                                     Provider provider_)
    : authenticator(std::move(authenticator_)),
      name(authenticator ? authenticator->name : std::string()),
      provider(provider_) {}

BaseBackendClient::~BaseBackendClient() = default;

// --- Loading a collection ---

bool BaseBackendClient::load_collection(std::shared_ptr<CollectionROI> roi) {
  // Stop is checked before any lock, so a stopping backend refuses without touching the status.
  if (!roi) throw std::invalid_argument("load_collection: no region");
  if (stop_requested.load()) {
    logger->debug("load_collection: request_stop");
    return false;
  }
  {
    // The check and the switch to LOADING share one lock, so of two callers at once only one goes
    // on; a refusal below sets FINISHED rather than restoring the earlier status.
    std::lock_guard lock(load_mutex);
    if (load_status.load() == BackendStatus::LOADING) {
      logger->warn("load_collection: load_collection_worker is already running");
      return false;
    }
    set_load_status(BackendStatus::LOADING);
  }
  {
    std::lock_guard collections_lock(collections_mutex);
    std::lock_guard loaded_lock(loaded_mutex);
    const auto listed = collections.find(roi->collection_id);
    const char* refusal = nullptr;
    if (listed == collections.end()) {
      refusal = "load_collection: unable to find tdc";
    } else if (loaded_collections.count(roi->collection_id) != 0) {
      refusal = "load_collection: tdc already loaded";
    }
    if (refusal != nullptr) {
      logger->warn(refusal);
      set_load_status(BackendStatus::FINISHED);
      return false;
    }
    // Marks the collection as loaded at once, with its listed entry, so a second call is refused
    // as already loaded while the worker runs; finish_load later replaces the entry.
    loaded_collections[roi->collection_id] = listed->second;
  }
  logger->debug("load_collection: wait for other threads to finish...");
  // Joined outside every lock, so at most one load worker exists when the next one starts.
  join_load_collection_worker();
  logger->debug("load_collection: other threads finished");
  start_load_collection_worker(std::move(roi));
  return true;
}

// Null after fail_load when a rebuilt list dropped the collection mid-load; the worker should then
// stop without calling finish_load.
std::shared_ptr<TolCollection> BaseBackendClient::listed_collection_or_fail(
    const std::shared_ptr<CollectionROI>& roi) {
  {
    std::lock_guard lock(collections_mutex);
    const auto it = collections.find(roi->collection_id);
    if (it != collections.end()) return it->second;
  }
  fail_load(roi, fmt::format("Collection {} is no longer in the list of collections",
                             roi->collection_id));
  return nullptr;
}

void BaseBackendClient::finish_load(const std::shared_ptr<CollectionROI>& roi,
                                    std::shared_ptr<TolCollection> collection,
                                    std::shared_ptr<TolMetadatumSet> tdm,
                                    std::shared_ptr<IQMetadatumSet> iqm) {
  {
    std::lock_guard lock(loaded_mutex);
    const std::string& id = roi->collection_id;
    loaded_collections[id] = std::move(collection);
    tdm_sets[id] = std::move(tdm);
    // A load without IQ metadata leaves no entry, and get_iqm then throws for that collection.
    if (iqm) iqm_sets[id] = std::move(iqm);
    loaded_rois.push_back(roi);
  }
  // The region is queued before the status says so: a reader that sees FINISHED finds it.
  std::lock_guard lock(load_mutex);
  set_load_status(BackendStatus::FINISHED);
}

void BaseBackendClient::fail_load(const std::shared_ptr<CollectionROI>& roi, std::string message) {
  if (message.empty()) message = fmt::format("Failed to load collection {}", roi->collection_id);
  logger->error("load_collection: {}", message);
  {
    std::lock_guard lock(loaded_mutex);
    // The failed region is queued like a loaded one; its label carries the error for whoever pops
    // it.
    roi->label = std::move(message);
    loaded_rois.push_back(roi);
  }
  std::lock_guard lock(load_mutex);
  set_load_status(BackendStatus::FAILED);
}

// Memory exhaustion gets its own message; anything not derived from std::exception is not caught
// here.
void BaseBackendClient::run_load_worker(const std::shared_ptr<CollectionROI>& roi) {
  try {
    load_collection_worker(roi);
  } catch (const std::bad_alloc&) {
    fail_load(roi, fmt::format("Not enough memory to load collection {}", roi->collection_id));
  } catch (const std::exception& e) {
    fail_load(roi, fmt::format("Failed to load collection {}: {}", roi->collection_id, e.what()));
  }
}

// The status is stored before the counter rises; every caller shown holds load_mutex.
void BaseBackendClient::set_load_status(BackendStatus status) {
  load_status.exchange(status);
  load_changes.fetch_add(1);
}

// --- Queries ---

bool BaseBackendClient::begin_query() {
  if (stop_requested.load()) {
    logger->debug("query_tdcs stop requested");
    return false;
  }
  BackendStatus current = query_status.load();
  // compare_exchange_weak reloads `current` when it fails, so the loop re-checks LOADING each
  // time; only one caller can move the status to LOADING, and that move bumps no counter.
  do {
    if (current == BackendStatus::LOADING) {
      logger->debug("query_tdcs already in progress");
      return false;
    }
  } while (!query_status.compare_exchange_weak(current, BackendStatus::LOADING));
  return true;
}

void BaseBackendClient::finish_query() { set_query_status(BackendStatus::FINISHED); }

void BaseBackendClient::fail_query(const std::string& error) {
  {
    std::lock_guard lock(query_error_mutex);
    query_error = error;
  }
  set_query_status(BackendStatus::FAILED);
}

void BaseBackendClient::set_query_status(BackendStatus status) {
  query_status.exchange(status);
  query_changes.fetch_add(1);
}

// Unlike set_query_status, this leaves query_changes alone, so a poller that only watches the
// counter does not see it.
void BaseBackendClient::set_query_finished() { query_status.exchange(BackendStatus::FINISHED); }

std::string BaseBackendClient::get_query_error() const {
  std::lock_guard lock(query_error_mutex);
  return query_error;
}

// The counter is handed out with one exchange, before the status is read: a change made in
// between is either counted now or left for the next call, never lost.
BackendStatus BaseBackendClient::get_query_status(int32_t* changes) {
  if (changes != nullptr) *changes = query_changes.exchange(0);
  return query_status.load();
}

BackendStatus BaseBackendClient::get_load_status(int32_t* changes) {
  if (changes != nullptr) *changes = load_changes.exchange(0);
  return load_status.load();
}

void BaseBackendClient::request_stop() { stop_requested.exchange(true); }

// --- Lists ---

CollectionMap BaseBackendClient::get_tdcs() const {
  std::lock_guard lock(collections_mutex);
  return collections;
}

std::set<std::string> BaseBackendClient::get_invalid_tdcs() const {
  std::lock_guard lock(collections_mutex);
  return invalid_tdcs;
}

size_t BaseBackendClient::get_invalid_tdcs_more() const {
  std::lock_guard lock(collections_mutex);
  return invalid_tdcs_more;
}

void BaseBackendClient::clear_invalid_tdcs() {
  std::lock_guard lock(collections_mutex);
  invalid_tdcs.clear();
  invalid_tdcs_more = 0;
}

// Takes no lock: the caller must hold collections_mutex. With a cap of 3 and a, b, c kept, noting
// a changes nothing, noting d sets the overflow to 1, and noting d again makes it 2, since ids
// past the cap are not remembered.
void BaseBackendClient::note_invalid_tdc(const std::string& id) {
  if (invalid_tdcs.size() < kMaxInvalidTdcs) {
    invalid_tdcs.insert(id);
  } else if (invalid_tdcs.count(id) == 0) {
    ++invalid_tdcs_more;
  }
}

std::string QueryProblems::text() const {
  // With text "x\n" and 2 more, the result is "x\n... and 2 more\n".
  return more_ == 0 ? text_ : text_ + fmt::format("... and {} more\n", more_);
}

bool BaseBackendClient::iq_enabled(const std::string& collection_id) const {
  std::lock_guard lock(collections_mutex);
  const auto it = collections.find(collection_id);
  if (it == collections.end()) {
    logger->warn("iq_enabled: unable to find tdc");
    return false;
  }
  // A null entry or null metadata counts as IQ disabled.
  return it->second && it->second->metadata && it->second->metadata->enableIQ;
}

// --- Loaded collections ---

std::shared_ptr<TolCollection> BaseBackendClient::get_collection(
    const std::string& collection_id) const {
  std::lock_guard lock(loaded_mutex);
  // Throws for a collection that is not loaded; a load still running already has an entry here.
  return at_or_throw(loaded_collections, collection_id);
}

std::shared_ptr<const TolMetadatumSet> BaseBackendClient::get_tdm(
    const std::string& collection_id) const {
  std::lock_guard lock(loaded_mutex);
  return at_or_throw(tdm_sets, collection_id);
}

std::shared_ptr<const IQMetadatumSet> BaseBackendClient::get_iqm(
    const std::string& collection_id) const {
  std::lock_guard lock(loaded_mutex);
  return at_or_throw(iqm_sets, collection_id);
}

std::shared_ptr<TolCollection> BaseBackendClient::find_loaded_collection(
    const std::string& collection_id, const char* caller) const {
  {
    std::lock_guard lock(loaded_mutex);
    const auto it = loaded_collections.find(collection_id);
    // Logs and returns null rather than throwing, for callers that can carry on without the
    // collection.
    if (it != loaded_collections.end()) return it->second;
  }
  logger->error("{}: collection {} is not loaded", caller, collection_id);
  return nullptr;
}

// Only looks at the front; the caller pops it with pop_loaded_roi once it has handled it.
bool BaseBackendClient::get_loaded_roi(std::shared_ptr<CollectionROI>& roi) const {
  std::lock_guard lock(loaded_mutex);
  if (loaded_rois.empty()) return false;
  roi = loaded_rois.front();
  return true;
}

void BaseBackendClient::pop_loaded_roi() {
  std::lock_guard lock(loaded_mutex);
  if (!loaded_rois.empty()) loaded_rois.pop_front();
}

void BaseBackendClient::remove_collection_sets(const std::string& collection_id) {
  // Once the entry is gone from loaded_collections, load_collection no longer refuses the
  // collection as already loaded.
  std::lock_guard lock(loaded_mutex);
  tdm_sets.erase(collection_id);
  loaded_collections.erase(collection_id);
}

// --- Tags ---

TagMap BaseBackendClient::get_tags(const std::string& collection_id) {
  std::lock_guard lock(tags_mutex);
  // operator[] adds an empty map for an unknown collection, which is why this method is not const.
  return tags[collection_id];
}

TagsByCollection BaseBackendClient::get_all_tags() const {
  std::lock_guard lock(tags_mutex);
  return tags;
}

void BaseBackendClient::record_tag(const std::string& collection_id, const std::string& tag_uuid,
                                   std::shared_ptr<Tag> tag) {
  std::lock_guard lock(tags_mutex);
  tags[collection_id][tag_uuid] = std::move(tag);
  // Counts each recorded tag, a replaced uuid included, under the same lock as the map.
  ++tag_changes_;
}

// --- Label ---

void BaseBackendClient::update_display_label() {
  std::string label;
  // The label is the provider's glyph, for HTTP a closed or open lock by is_secure, a check or
  // cross by check_data_hash, then the name: an AWS backend named x that checks hashes reads
  // cloud, check, x.
  switch (get_provider()) {
    case Provider::LOCAL:
      label = ICON_FA_FOLDER " ";
      break;
    case Provider::AWS:
      label = ICON_FA_CLOUD " ";
      break;
    case Provider::HTTP:
      label = ICON_FA_SERVER " ";
      label += is_secure() != 0 ? ICON_FA_LOCK " " : ICON_FA_LOCK_OPEN " ";
      break;
    default:  // no glyph for a provider that has no backend
      break;
  }
  label += check_data_hash() ? ICON_FA_CHECK " " : ICON_FA_XMARK " ";
  label += name;
  display_label = std::move(label);
}

}  // namespace tolvane
