#pragma once
// The backend interface: every part of the Explorer reaches a source of collections through it
// (the public cloud, a plain HTTP file server, a local data directory). The base class owns what
// all of them share: the list of collections of the last query and the collection files it
// rejected, the collections loaded with their index sets, the tags known per collection, the
// first-in-first-out queue of ended loads that the window turns into portals, the status of the
// query and of the load with their change counters, and the stop flag. `load_collection` is the
// one way to load a collection; implementations add their query and load workers (each a
// WorkerThread, worker_thread.hpp) and their own access to the data, and report through the
// protected helpers below so that every backend ends a query or a load the same way.
//
// Threads: the GUI thread, the window's start-up thread, the backend's own query and load workers,
// the assemblers' workers and the tag handler's worker all call in.
// Locks: `collections_mutex` guards `collections` and `invalid_tdcs`; `loaded_mutex` guards
// `tdm_sets`, `iqm_sets`, `loaded_collections` and `loaded_rois`; `load_mutex` the test-and-set of
// `load_status`; `tags_mutex` guards `tags`; `query_error_mutex` guards `query_error`. The only
// nesting is `collections_mutex`, then `loaded_mutex`. An implementation may take a lock of its
// own (or the public cloud backend's slot lock) inside `collections_mutex`, never
// `collections_mutex` while it holds one. Statuses, counters, the enabled flag and the stop flag
// are atomics. Readers get copies taken under the lock (maps of shared pointers), never references
// into maps that a worker may rebuild.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "tolvane/client/backends/collection_roi.hpp"
#include "tolvane/common/cloud/login.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"

namespace tolvane {

struct Tag;  // a stored tag (tag.hpp); held here only by shared pointer

// The largest index file (.tdm, .iqm) a backend reads: the stores' file limit, rounded down to
// whole records.
inline constexpr uint64_t kMaxIndexBytes =
    (uint64_t{2147483647} / kMetadatumRecordBytes) * kMetadatumRecordBytes;
// The largest chunk a backend reads, whatever its index record claims: far above any tile or IQ
// chunk the Engine writes, far below what would exhaust memory.
inline constexpr uint64_t kMaxChunkBytes = uint64_t{256} << 20;

// A query's error text: at most kMaxLines entries are kept, the rest only counted, so that a
// hostile listing of millions of names makes a short text ("... and N more").
class QueryProblems {
 public:
  static constexpr size_t kMaxLines = 100;
  // Adds one entry (its own line or lines, ending in a line break).
  QueryProblems& operator+=(const std::string& entry) {
    if (kept_ < kMaxLines) {
      text_ += entry;
      ++kept_;
    } else {
      ++more_;
    }
    return *this;
  }
  std::string text() const;
  bool empty() const { return kept_ == 0; }

 private:
  std::string text_;
  size_t kept_ = 0;
  size_t more_ = 0;
};

// The status of a backend's collection query and of its collection load.
enum class BackendStatus : int32_t {
  IDLE = 0,      // not queried yet / no load yet
  LOADING = 1,   // a query or a load runs
  FINISHED = 2,  // it ended (a load also when load_collection refused an unknown or loaded id)
  FAILED = 3,    // it failed: the query's text is get_query_error, the load's the region's label
};

// Collection id (the basename) -> collection.
using CollectionMap = std::map<std::string, std::shared_ptr<TolCollection>>;
// Tag uuid -> tag.
using TagMap = std::map<std::string, std::shared_ptr<Tag>>;
// Collection id -> that collection's tags.
using TagsByCollection = std::map<std::string, TagMap>;

class BaseBackendClient {
 public:
  BaseBackendClient(const BaseBackendClient&) = delete;
  BaseBackendClient& operator=(const BaseBackendClient&) = delete;

  // ---- Virtual operations, in the order of their slots ----

  // Derived destructors call request_stop, join their query and load workers, then release their
  // members.
  virtual ~BaseBackendClient() = 0;
  // LOCAL, AWS or HTTP.
  virtual Provider get_provider() const = 0;
  // Whether fetched data are checked against their BLAKE3 digests.
  virtual bool check_data_hash() const = 0;
  // 1 when the transport is secured, else 0.
  virtual int32_t is_secure() const = 0;
  // Asks for the list of collections without blocking: implementations call begin_query and,
  // when it agrees, start their query worker, which ends with finish_query or fail_query.
  virtual void query_tdcs() = 0;
  // Fills `out` with the bytes of the entry's chunk; on any failure (a collection that is not
  // loaded, a missing file, a transfer error, a digest mismatch with check_data_hash) `out` is
  // left empty and the failure logged. Never throws: the callers are assembler workers.
  virtual void get_tds(const std::string& collection_id, const std::shared_ptr<TolMetadatum>& entry,
                       std::vector<uint8_t>& out) = 0;
  virtual void get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& entry,
                      std::vector<uint8_t>& out) = 0;
  // Joins the load worker when there is one and releases it (WorkerThread::join).
  virtual void join_load_collection_worker() = 0;
  // Stores the tag with the backend and records it in `tags` (record_tag). True when the tag is
  // stored; a backend that cannot store tags returns false.
  virtual bool save_tag(const std::shared_ptr<Tag>& tag) = 0;

 protected:
  // Starts a new load worker that runs load_collection_worker with the region; only
  // load_collection calls it, after join_load_collection_worker. Logs "load_collection: starting
  // worker" and "load_collection: done" (debug) around the start.
  virtual void start_load_collection_worker(std::shared_ptr<CollectionROI> roi) = 0;
  // The load worker's body. It ends every load through finish_load or fail_load; it finds the
  // collection with listed_collection_or_fail.
  virtual void load_collection_worker(std::shared_ptr<CollectionROI> roi) = 0;

 public:
  // ---- Non-virtual operations ----

  // Starts loading the region's collection on the load worker. False when a stop was requested,
  // a load runs (LOADING stays), or the id is not listed or already loaded (FINISHED). The
  // collection stays marked loaded, after a failed load too, until remove_collection_sets.
  bool load_collection(std::shared_ptr<CollectionROI> roi);

  // Running workers end at their next check; load_collection and query_tdcs refuse from now on.
  void request_stop();

  int32_t is_enabled() const { return enabled.load(); }
  void set_enabled(int32_t value) { enabled.store(value); }

  // The status; with `changes`, also hands out the changes not yet seen and resets the count.
  BackendStatus get_query_status(int32_t* changes = nullptr);
  BackendStatus get_load_status(int32_t* changes = nullptr);
  // The text of the last failed query.
  std::string get_query_error() const;
  // FAILED -> FINISHED when the user disables a backend whose query failed; counts no change.
  void set_query_finished();

  // Copies taken under collections_mutex.
  CollectionMap get_tdcs() const;
  // The rejected collection files are kept up to kMaxInvalidTdcs ids per query; the rest are only
  // counted (get_invalid_tdcs_more).
  static constexpr size_t kMaxInvalidTdcs = 1000;
  std::set<std::string> get_invalid_tdcs() const;
  size_t get_invalid_tdcs_more() const;
  void clear_invalid_tdcs();

  // The enableIQ flag of a listed collection; false with the warning "iq_enabled: unable to find
  // tdc" for an id that is not listed.
  bool iq_enabled(const std::string& collection_id) const;

  // A loaded collection and its index sets (the sets are never changed once handed out: a new
  // load replaces them). std::out_of_range "invalid map<K, T> key" when it is not loaded.
  std::shared_ptr<TolCollection> get_collection(const std::string& collection_id) const;
  std::shared_ptr<const TolMetadatumSet> get_tdm(const std::string& collection_id) const;
  std::shared_ptr<const IQMetadatumSet> get_iqm(const std::string& collection_id) const;

  // A copy of the collection's tags; an id without tags gets an empty entry, which then shows in
  // get_all_tags. Callers that show tags take a new copy each frame.
  TagMap get_tags(const std::string& collection_id);
  TagsByCollection get_all_tags() const;
  // Counts every change of the stored tags (of any collection): a caller that shows tags takes a
  // new copy only when it differs from the count of its last copy. Any thread.
  uint64_t tag_changes() const { return tag_changes_.load(); }

  // The oldest queued region (true), or false with `roi` left alone when the queue is empty.
  bool get_loaded_roi(std::shared_ptr<CollectionROI>& roi) const;
  // Removes the oldest queued region (nothing when the queue is empty).
  void pop_loaded_roi();
  // Forgets that the collection is loaded (its power index set too; its IQ set stays until the
  // next load replaces it), so that it can be loaded again.
  void remove_collection_sets(const std::string& collection_id);

  // Provider glyph, (HTTP only) security glyph, hash glyph and the name, each followed by a
  // blank but the last. Built by update_display_label on the GUI thread; read there too.
  const char* get_display_label() const { return display_label.c_str(); }
  void update_display_label();

 protected:
  // No thread is started and no label is built here: each derived constructor sets `logger` and
  // its own members, then calls update_display_label last (the label reads the virtual getters).
  BaseBackendClient(std::shared_ptr<BaseAuthenticator> authenticator, Provider provider);

  // ---- For implementations: one way to end a query, a load and a chunk lookup ----

  // The guard of query_tdcs. False after request_stop ("query_tdcs stop requested") or while a
  // query runs ("query_tdcs already in progress"), both logged at debug level; otherwise the
  // status becomes LOADING and the caller starts its worker.
  bool begin_query();
  // The query worker's end, after it has rebuilt the list under collections_mutex: FINISHED, or
  // FAILED with `error` as the text get_query_error gives; each counts one change.
  void finish_query();
  void fail_query(const std::string& error);

  // The listed collection of the region, or nullptr after fail_load with "Collection {} is no
  // longer in the list of collections" (a query ran since load_collection). Never inserts.
  std::shared_ptr<TolCollection> listed_collection_or_fail(
      const std::shared_ptr<CollectionROI>& roi);
  // A load that ended well: under loaded_mutex the collection, its power index set and (when not
  // null) its IQ index set are recorded, replacing earlier ones, and the region is queued; then
  // the status becomes FINISHED.
  void finish_load(const std::shared_ptr<CollectionROI>& roi,
                   std::shared_ptr<TolCollection> collection, std::shared_ptr<TolMetadatumSet> tdm,
                   std::shared_ptr<IQMetadatumSet> iqm);
  // Every other end of a load: logs `message` (error level; callers do not log it again), puts it
  // into the region's label (a generic text when it is empty: the window always has something to
  // show) and queues the region; then the status becomes FAILED. No index set changes; the
  // collection stays marked loaded until the window's acknowledgement calls
  // remove_collection_sets.
  void fail_load(const std::shared_ptr<CollectionROI>& roi, std::string message);
  // What the load worker runs: load_collection_worker, with anything it throws (memory that a
  // hostile index cannot have, std::bad_alloc) ending the load through fail_load with a clear
  // text instead of ending the program.
  void run_load_worker(const std::shared_ptr<CollectionROI>& roi);

  // The loaded collection for a chunk read by `caller` ("get_tds", "get_iq"), or nullptr after
  // the error line "{caller}: collection {} is not loaded".
  std::shared_ptr<TolCollection> find_loaded_collection(const std::string& collection_id,
                                                        const char* caller) const;

  // Records a tag under its collection id and uuid (insert or replace), under tags_mutex.
  void record_tag(const std::string& collection_id, const std::string& tag_uuid,
                  std::shared_ptr<Tag> tag);

 private:
  // Stores a load status and counts the change for get_load_status.
  void set_load_status(BackendStatus status);
  void set_query_status(BackendStatus status);

 public:
  // ---- Members, in their order ----

  std::shared_ptr<BaseAuthenticator> authenticator;  // the login that produced this backend
  std::string name;  // the backend's name (the authenticator's), read directly by the window

 protected:
  std::shared_ptr<spdlog::logger> logger;  // set by the derived constructor
  std::atomic<int32_t> enabled{1};
  Provider provider;
  std::string display_label;

  mutable std::mutex collections_mutex;
  CollectionMap collections;           // listed by the last query, by collection id
  std::set<std::string> invalid_tdcs;  // collection files the last query rejected
  size_t invalid_tdcs_more = 0;        // rejected beyond kMaxInvalidTdcs, only counted
  // Records a rejected collection file, or counts it past the bound. Hold collections_mutex.
  void note_invalid_tdc(const std::string& id);

  std::atomic<BackendStatus> query_status{BackendStatus::IDLE};
  std::atomic<int32_t> query_changes{0};
  mutable std::mutex query_error_mutex;
  std::string query_error;

  std::atomic<BackendStatus> load_status{BackendStatus::IDLE};
  std::atomic<int32_t> load_changes{0};
  std::mutex load_mutex;

  mutable std::mutex loaded_mutex;
  std::map<std::string, std::shared_ptr<TolMetadatumSet>> tdm_sets;
  std::map<std::string, std::shared_ptr<IQMetadatumSet>> iqm_sets;
  CollectionMap loaded_collections;

  mutable std::mutex tags_mutex;
  TagsByCollection tags;
  // Raised under tags_mutex with every change of `tags` (see tag_changes).
  std::atomic<uint64_t> tag_changes_{0};

  std::deque<std::shared_ptr<CollectionROI>> loaded_rois;  // ended loads, oldest first

  std::atomic<bool> stop_requested{false};
};

}  // namespace tolvane
