/*
 * Implements the scripted backend: setters store the script under script_mutex_, and the query and
 * load workers first pass their gate, then copy what they need under that lock and act on the
 * copies without it. In forwarding mode the listing, the index sets and the chunk and tag calls
 * come from the inner backend instead of the script. Results reach the base class through
 * finish_query, fail_query, finish_load and fail_load. Every get_tds, get_iq and save_tag is
 * counted and runs the call hook first.
 */
#include "support/fake_backend.hpp"

#include <atomic>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "tolvane/client/backends/tag.hpp"

namespace tolvane::testing {

std::shared_ptr<TolCollection> make_collection(const std::string& id, bool enable_iq) {
  // Shared by all calls in the process, so each collection made here gets a different uuid.
  static std::atomic<int> serial{0};
  auto meta = std::make_shared<TDCMetadata>(std::vector<IQFileEntry>{}, enable_iq, false, false, 0,
                                            64, 32, TileSize{64, 32}, 1.0e6, 2.0);
  meta->basename = id;
  meta->enableIQ = enable_iq;
  // The serial is zero-padded to 12 digits: serial 7 gives "00000000-0000-4000-8000-000000000007".
  meta->uuid = fmt::format("00000000-0000-4000-8000-{:012}", serial.fetch_add(1));
  return std::make_shared<TolCollection>(meta);
}

// --- Gates ---

void FakeBackend::Gate::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeBackend::Gate::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Notifying after the lock is dropped wakes every worker waiting in pass at once.
  cv_.notify_all();
}

void FakeBackend::Gate::pass() {
  std::unique_lock lock(mutex_);
  // The predicate makes a release that came before the wait, or a spurious wakeup, behave
  // correctly.
  cv_.wait(lock, [this] { return !held_; });
}

// --- Life ---

std::shared_ptr<FakeBackend> FakeBackend::create(Options options) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<FakeBackend>(new FakeBackend(std::move(options)));
}

std::shared_ptr<FakeBackend> FakeBackend::create_forwarding(
    std::shared_ptr<BaseBackendClient> inner, Options options) {
  // The fake reports the inner backend's provider, hash flag and security level as its own.
  options.provider = inner->get_provider();
  options.check_data_hash = inner->check_data_hash();
  options.secure = inner->is_secure();
  auto fake = create(std::move(options));
  fake->inner_ = std::move(inner);
  return fake;
}

FakeBackend::FakeBackend(Options options)
    : BaseBackendClient(std::make_shared<FakeAuthenticator>(options.name), options.provider),
      options_(std::move(options)) {
  // A logger built from a name alone has no sinks, so it drops every message.
  logger = options_.logger ? options_.logger : std::make_shared<spdlog::logger>("fake_backend");
  update_display_label();
}

FakeBackend::~FakeBackend() {
  // Stop is requested before the gates open, so a load worker that was held returns at its stop
  // check instead of loading. Opening the gates keeps the joins below from waiting forever on a
  // held worker.
  request_stop();
  release_queries();
  release_loads();
  query_worker_.join();
  load_worker_.join();
}

// --- Queries ---

void FakeBackend::query_tdcs() {
  // When the base refuses to begin a query, no worker starts.
  if (!begin_query()) return;
  query_worker_.start([this] { query_worker(); });
}

void FakeBackend::query_worker() {
  // The gate comes before the snapshot, so script changes made while the gate was held apply to
  // this query.
  query_gate_.pass();
  std::vector<std::shared_ptr<TolCollection>> listing;
  std::set<std::string> invalid;
  std::string error;
  {
    // Copied so the lock is released before collections_mutex is taken; the two locks are never
    // held together.
    std::lock_guard lock(script_mutex_);
    listing = listing_;
    invalid = invalid_listing_;
    error = query_error_script_;
  }
  // The scripted listing is discarded; ids whose get_collection throws out_of_range are skipped.
  if (inner_) {
    // What the inner backend has loaded.
    listing.clear();
    for (const auto& [id, c] : inner_->get_tdcs()) {
      try {
        listing.push_back(inner_->get_collection(id));
      } catch (const std::out_of_range&) {
      }
    }
  }
  // Checked after the listing is built, so a scripted error fails the query in both modes and
  // leaves the current collections untouched.
  if (!error.empty()) {
    fail_query(error);
    return;
  }
  {
    std::lock_guard lock(collections_mutex);
    collections.clear();
    // Keyed by basename: of two listed collections with the same basename, the later one stays.
    for (const auto& c : listing) collections[c->metadata->basename] = c;
    invalid_tdcs = std::move(invalid);
  }
  finish_query();
}

void FakeBackend::wait_for_query() { query_worker_.join(); }

// --- Loads ---

void FakeBackend::start_load_collection_worker(std::shared_ptr<CollectionROI> roi) {
  logger->debug("load_collection: starting worker");
  load_worker_.start([this, roi = std::move(roi)] { run_load_worker(roi); });
  logger->debug("load_collection: done");
}

void FakeBackend::join_load_collection_worker() { load_worker_.join(); }

void FakeBackend::load_collection_worker(std::shared_ptr<CollectionROI> roi) {
  // Counted before the gate, so held workers show in load_worker_runs.
  load_runs_.fetch_add(1);
  load_gate_.pass();
  if (stop_requested.load()) return;
  auto collection = listed_collection_or_fail(roi);
  // listed_collection_or_fail has already ended the load when it returns null.
  if (!collection) return;
  LoadOutcome outcome;
  std::string message;
  std::shared_ptr<TolMetadatumSet> tdm;
  std::shared_ptr<IQMetadatumSet> iqm;
  {
    std::lock_guard lock(script_mutex_);
    outcome = load_outcome_;
    message = load_message_;
    // Without an entry for this id both sets stay null and are replaced by empty ones below.
    if (const auto it = index_.find(roi->collection_id); it != index_.end()) {
      tdm = it->second.first;
      iqm = it->second.second;
    }
  }
  // A scripted failure ends the load before the inner backend is consulted.
  if (outcome == LoadOutcome::FAIL) {
    fail_load(roi, message);
    return;
  }
  if (outcome == LoadOutcome::BAD_ALLOC) throw std::bad_alloc();
  if (inner_) {
    try {
      // const_pointer_cast shares ownership, so the load records the inner backend's own sets, not
      // copies.
      tdm = std::const_pointer_cast<TolMetadatumSet>(inner_->get_tdm(roi->collection_id));
      if (collection->metadata->enableIQ) {
        iqm = std::const_pointer_cast<IQMetadatumSet>(inner_->get_iqm(roi->collection_id));
      }
    } catch (const std::out_of_range&) {
      fail_load(roi, "the inner backend has not loaded " + roi->collection_id);
      return;
    }
  }
  // A fresh set on each load; an IQ set stays null only when IQ is disabled and none was scripted.
  if (!tdm) tdm = std::make_shared<TolMetadatumSet>();
  if (!iqm && collection->metadata->enableIQ) iqm = std::make_shared<IQMetadatumSet>();
  finish_load(roi, collection, tdm, iqm);
}

// --- Chunks and tags ---

void FakeBackend::get_tds(const std::string& collection_id,
                          const std::shared_ptr<TolMetadatum>& entry, std::vector<uint8_t>& out) {
  // Cleared first so every early return, including one thrown by the hook, leaves the output
  // empty.
  out.clear();
  before_call(Call::GET_TDS, entry->key_string());
  if (!find_loaded_collection(collection_id, "get_tds")) return;
  if (inner_) {
    // Only reached in forwarding mode, where chunk_source falls back to inner_ and so is never
    // null.
    chunk_source()->get_tds(collection_id, entry, out);
    return;
  }
  ChunkReader reader;
  {
    std::lock_guard lock(script_mutex_);
    // Copied so the reader runs without the lock and may call the script setters itself.
    reader = chunk_reader_;
  }
  // With no reader set the output stays empty; the last argument tells the reader this is a power
  // chunk.
  if (reader) out = reader(collection_id, entry->file, entry->startByte, entry->sizeBytes, false);
}

void FakeBackend::get_iq(const std::string& collection_id,
                         const std::shared_ptr<IQMetadatum>& entry, std::vector<uint8_t>& out) {
  out.clear();
  before_call(Call::GET_IQ, entry->key_string());
  if (!find_loaded_collection(collection_id, "get_iq")) return;
  if (inner_) {
    chunk_source()->get_iq(collection_id, entry, out);
    return;
  }
  ChunkReader reader;
  {
    std::lock_guard lock(script_mutex_);
    reader = chunk_reader_;
  }
  if (reader) out = reader(collection_id, entry->file, entry->startByte, entry->sizeBytes, true);
}

bool FakeBackend::save_tag(const std::shared_ptr<Tag>& tag) {
  before_call(Call::SAVE_TAG, tag ? tag->uuid : std::string());
  if (inner_) {
    {
      std::lock_guard lock(script_mutex_);
      // Kept before the outcome is known, so saved_tags also lists tags the save rejected.
      saved_tags_.push_back(tag);
    }
    if (!inner_->save_tag(tag)) return false;
    record_tag(tag->collect_id, tag->uuid, tag);
    return true;
  }
  {
    std::lock_guard lock(script_mutex_);
    saved_tags_.push_back(tag);
  }
  // Outside forwarding mode the scripted result alone decides whether the tag is recorded.
  if (!save_tag_result_.load()) return false;
  record_tag(tag->collect_id, tag->uuid, tag);
  return true;
}

std::vector<std::shared_ptr<Tag>> FakeBackend::saved_tags() const {
  std::lock_guard lock(script_mutex_);
  return saved_tags_;
}

void FakeBackend::insert_tag(const std::string& collection_id, const std::string& tag_uuid,
                             std::shared_ptr<Tag> tag) {
  record_tag(collection_id, tag_uuid, std::move(tag));
}

// --- Script ---

void FakeBackend::set_listing(std::vector<std::shared_ptr<TolCollection>> collections_,
                              std::set<std::string> invalid) {
  std::lock_guard lock(script_mutex_);
  listing_ = std::move(collections_);
  invalid_listing_ = std::move(invalid);
}

void FakeBackend::set_query_error(std::string error) {
  std::lock_guard lock(script_mutex_);
  query_error_script_ = std::move(error);
}

void FakeBackend::set_load_outcome(LoadOutcome outcome, std::string message) {
  std::lock_guard lock(script_mutex_);
  load_outcome_ = outcome;
  load_message_ = std::move(message);
}

void FakeBackend::set_index(const std::string& collection_id, std::shared_ptr<TolMetadatumSet> tdm,
                            std::shared_ptr<IQMetadatumSet> iqm) {
  std::lock_guard lock(script_mutex_);
  index_[collection_id] = {std::move(tdm), std::move(iqm)};
}

void FakeBackend::set_chunk_reader(ChunkReader reader) {
  std::lock_guard lock(script_mutex_);
  chunk_reader_ = std::move(reader);
}

void FakeBackend::set_chunk_backend(std::shared_ptr<BaseBackendClient> chunks) {
  std::lock_guard lock(script_mutex_);
  chunk_backend_ = std::move(chunks);
}

std::shared_ptr<BaseBackendClient> FakeBackend::chunk_source() const {
  std::lock_guard lock(script_mutex_);
  // A chunk backend set by set_chunk_backend takes precedence over the inner backend.
  return chunk_backend_ ? chunk_backend_ : inner_;
}

void FakeBackend::set_call_hook(CallHook hook) {
  std::lock_guard lock(script_mutex_);
  call_hook_ = std::move(hook);
}

void FakeBackend::before_call(Call call, const std::string& key) {
  // Counted before the hook runs, so a call whose hook throws is still counted; the enum values 0
  // to 2 index the array.
  call_counts_[static_cast<int>(call)].fetch_add(1);
  CallHook hook;
  {
    std::lock_guard lock(script_mutex_);
    hook = call_hook_;
  }
  if (hook) hook(call, key);
}

void FakeBackend::hold_queries() { query_gate_.hold(); }
void FakeBackend::release_queries() { query_gate_.release(); }
void FakeBackend::hold_loads() { load_gate_.hold(); }
void FakeBackend::release_loads() { load_gate_.release(); }

}  // namespace tolvane::testing
