#pragma once
// A backend whose query and load workers the test drives, for the tests of the backend interface
// and of everything that holds a backend (the window's views, portals, assemblers, tag handling).
// Like the real backends it runs each query and each load on a worker thread of its own and ends
// them through the base class's helpers; what the worker does is scripted:
//
//   auto fake = FakeBackend::create({.name = "fake", .provider = Provider::LOCAL});
//   fake->set_listing({make_collection("c1")});   // what the next query lists
//   fake->query_tdcs(); fake->wait_for_query();   // FINISHED, one change counted
//   fake->hold_loads();                            // load workers wait at their start ...
//   fake->load_collection(roi);                    // ... so the load stays LOADING
//   fake->set_load_outcome(LoadOutcome::FAIL, "Digest mismatch");
//   fake->release_loads(); fake->wait_for_load();  // FAILED, the region queued with the text
//
// A successful load records the index sets given by set_index (fresh empty sets otherwise, new
// objects on every load). get_tds/get_iq serve the chunk reader given by set_chunk_reader, after
// the base class's lookup of the loaded collection. save_tag keeps every tag in saved_tags() and,
// when set_save_tag_result is true (the default), records it under its collect_id and uuid as a
// stored tag; insert_tag records a tag as a query would.
//
// Forwarding mode (create_forwarding): a decorator over a real backend that has loaded its
// collections. Queries list what the inner backend has loaded, loads record the inner backend's
// collection and index sets (through finish_load), and get_tds, get_iq and save_tag are handed to
// it; so a test drives a real local or HTTP backend with the hooks below.
//
// Per-call hooks (both modes): set_call_hook runs before every get_tds, get_iq and save_tag on the
// calling thread; it may count, delay, hold until released (CallHold) or throw, as a backend that
// breaks its contract would. call_count counts the calls of each kind.
//
// Every method may be called from any thread. Destruction stops the backend, opens the gates and
// joins the workers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/backends/worker_thread.hpp"

namespace tolvane::testing {

// A login that is always logged in; it only carries the backend's name.
class FakeAuthenticator : public BaseAuthenticator {
 public:
  explicit FakeAuthenticator(std::string name) : BaseAuthenticator(std::move(name)) {}
  void login(const BaseCredentials&, YAML::Node) override {}
  void logout() override {}
  LoginState get_login_state() override { return kLoggedIn; }
};

// A listed collection with the given id (its basename) and IQ flag, and a fresh uuid-like text.
std::shared_ptr<TolCollection> make_collection(const std::string& id, bool enable_iq = false);

// Holds the calls that pass it until released; tells when a call is held. Any thread.
class CallHold {
 public:
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Called from a hook: counts the arrival and waits while held (at most `limit`: a guard only).
  void pass(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    ++reached_;
    cv_.notify_all();
    cv_.wait_for(lock, limit, [this] { return !held_; });
  }
  // True once `count` calls have arrived; false after `limit`.
  bool wait_reached(int count = 1, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return reached_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int reached_ = 0;
};

class FakeBackend : public BaseBackendClient {
 public:
  struct Options {
    std::string name = "fake";
    Provider provider = Provider::LOCAL;
    bool check_data_hash = false;
    int32_t secure = 0;
    std::shared_ptr<spdlog::logger> logger{};  // empty: a logger that drops everything
  };

  enum class LoadOutcome {
    SUCCEED,
    FAIL,       // fail_load with the scripted message (which may be empty)
    BAD_ALLOC,  // the worker throws std::bad_alloc, as a load that cannot have its memory does
  };

  using ChunkReader = std::function<std::vector<uint8_t>(
      const std::string& collection_id, uint64_t file, uint64_t start, uint64_t size, bool iq)>;

  static std::shared_ptr<FakeBackend> create(Options options);
  static std::shared_ptr<FakeBackend> create() { return create(Options{}); }
  // A decorator over `inner` (see above); the options' provider and hash flag are taken from it.
  static std::shared_ptr<FakeBackend> create_forwarding(std::shared_ptr<BaseBackendClient> inner,
                                                        Options options);
  static std::shared_ptr<FakeBackend> create_forwarding(std::shared_ptr<BaseBackendClient> inner) {
    return create_forwarding(std::move(inner), Options{});
  }
  // Forwarding mode: get_tds and get_iq go to `chunks` instead of the inner backend (a second
  // client of the same server, say a slow one that never loaded the collection itself).
  void set_chunk_backend(std::shared_ptr<BaseBackendClient> chunks);
  ~FakeBackend() override;

  // ---- BaseBackendClient ----
  Provider get_provider() const override { return options_.provider; }
  bool check_data_hash() const override { return options_.check_data_hash; }
  int32_t is_secure() const override { return options_.secure; }
  void query_tdcs() override;
  void get_tds(const std::string& collection_id, const std::shared_ptr<TolMetadatum>& entry,
               std::vector<uint8_t>& out) override;
  void get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& entry,
              std::vector<uint8_t>& out) override;
  void join_load_collection_worker() override;
  bool save_tag(const std::shared_ptr<Tag>& tag) override;

  // ---- Script ----

  // What the next queries list (and reject); each query rebuilds the list from it.
  void set_listing(std::vector<std::shared_ptr<TolCollection>> collections,
                   std::set<std::string> invalid = {});
  // The next queries fail with `error` (empty: they succeed again).
  void set_query_error(std::string error);
  void set_load_outcome(LoadOutcome outcome, std::string message = {});
  // The index sets that successful loads of `collection_id` record.
  void set_index(const std::string& collection_id, std::shared_ptr<TolMetadatumSet> tdm,
                 std::shared_ptr<IQMetadatumSet> iqm = nullptr);
  void set_chunk_reader(ChunkReader reader);
  void set_save_tag_result(bool stored) { save_tag_result_.store(stored); }

  enum class Call { GET_TDS, GET_IQ, SAVE_TAG };
  // Runs before each call with the entry's key text (the tag's uuid for SAVE_TAG).
  using CallHook = std::function<void(Call call, const std::string& key)>;
  void set_call_hook(CallHook hook);
  int call_count(Call call) const { return call_counts_[static_cast<int>(call)].load(); }
  // Records a tag under a collection id and uuid, as a query worker does (the tag may be null).
  void insert_tag(const std::string& collection_id, const std::string& tag_uuid,
                  std::shared_ptr<Tag> tag = nullptr);

  // Gates: while held, workers started from now on wait at their start until released.
  void hold_queries();
  void release_queries();
  void hold_loads();
  void release_loads();

  // Joins the current worker (the gate must be open, or opened by another thread).
  void wait_for_query();
  void wait_for_load() { join_load_collection_worker(); }

  std::vector<std::shared_ptr<Tag>> saved_tags() const;
  int load_worker_runs() const { return load_runs_.load(); }

 protected:
  void start_load_collection_worker(std::shared_ptr<CollectionROI> roi) override;
  void load_collection_worker(std::shared_ptr<CollectionROI> roi) override;

 private:
  class Gate {
   public:
    void hold();
    void release();
    void pass();  // waits while held
   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
  };

  explicit FakeBackend(Options options);
  void query_worker();
  std::shared_ptr<BaseBackendClient> chunk_source() const;
  // Counts the call and runs the hook (which may throw).
  void before_call(Call call, const std::string& key);

  Options options_;
  std::shared_ptr<BaseBackendClient> inner_;          // forwarding mode only; set at creation
  std::shared_ptr<BaseBackendClient> chunk_backend_;  // guarded by script_mutex_
  mutable std::mutex script_mutex_;  // guards the script below; never held with the base's locks
  std::vector<std::shared_ptr<TolCollection>> listing_;
  std::set<std::string> invalid_listing_;
  std::string query_error_script_;
  LoadOutcome load_outcome_ = LoadOutcome::SUCCEED;
  std::string load_message_;
  std::map<std::string,
           std::pair<std::shared_ptr<TolMetadatumSet>, std::shared_ptr<IQMetadatumSet>>>
      index_;
  ChunkReader chunk_reader_;
  std::vector<std::shared_ptr<Tag>> saved_tags_;
  std::atomic<bool> save_tag_result_{true};
  std::atomic<int> load_runs_{0};
  CallHook call_hook_;
  std::atomic<int> call_counts_[3] = {0, 0, 0};

  Gate query_gate_;
  Gate load_gate_;
  WorkerThread query_worker_;
  WorkerThread load_worker_;
};

}  // namespace tolvane::testing
