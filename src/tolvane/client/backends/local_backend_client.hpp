#pragma once
// The backend over a data directory on this machine. Its "public" folder holds, per collection,
// <id>.tdc (clear), <id>.uuid, <id>.tdm with <id>-<n>.tds, optionally <id>.iqm with <id>-<n>.iqs,
// and a folder <id> of tag files <tag uuid>.tdt; <id> is the collection's basename, used as the
// collection id. Only tag files are ever written here.
//
// Threads: query_tdcs, save_tag and the load-worker start/join run on the caller's thread (GUI,
// start-up thread, tag handler); each query runs on a fresh worker thread, each load on the load
// worker; get_tds/get_iq run on the assemblers' workers, concurrently.
// Locks: the query worker builds its lists without any lock and swaps them into `collections` and
// `invalid_tdcs` under collections_mutex at its end (so the UI never waits on hashing or on the
// central-hash look-up); it takes tol_backend_mutex alone, only to copy the public backend's
// pointer, and makes the look-up outside every lock. Without a public backend the digests come
// from the local record store alone. Chunk reads take
// loaded_mutex only for the look-up, never during file I/O.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/backends/worker_thread.hpp"
#include "tolvane/common/settings/local_backend_config.hpp"

namespace tolvane {

class LocalBackendClient : public BaseBackendClient {
 public:
  LocalBackendClient(std::shared_ptr<BaseAuthenticator> authenticator,
                     const LocalBackendConfig& config);
  ~LocalBackendClient() override;

  Provider get_provider() const override { return Provider::LOCAL; }
  bool check_data_hash() const override { return check_hashes; }
  int32_t is_secure() const override { return 0; }
  void query_tdcs() override;
  void get_tds(const std::string& collection_id, const std::shared_ptr<TolMetadatum>& entry,
               std::vector<uint8_t>& out) override;
  void get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& entry,
              std::vector<uint8_t>& out) override;
  void join_load_collection_worker() override;
  // Writes root/<collect_id>/<uuid>.tdt (temporary file, then rename) and records the tag. False
  // for a collect_id that is not a listed collection id of 32 lower-case hex digits, a uuid that
  // is not lower-case 8-4-4-4-12, or a failed write; nothing is recorded then.
  bool save_tag(const std::shared_ptr<Tag>& tag) override;

  // The public folder, expanded and absolute as the settings give it.
  std::string get_root() const { return root.string(); }

  // The collections that the last query skipped because nothing held a digest to check them
  // against: no public backend was logged in and the local record store had no item for them.
  // Read after the query has ended.
  size_t unchecked_without_public_backend() const { return unchecked_without_public_.load(); }

  // Whether a query worker runs now.
  bool query_running() const { return query_worker_running.load(); }
  // Waits for the query worker started last, when there is one (tests, benchmarks, tools).
  void join_query_worker() { query_thread.join(); }

  // For tests: lines logged by this backend also go to `sink`.
  void add_log_sink(spdlog::sink_ptr sink) { logger->sinks().push_back(std::move(sink)); }

 protected:
  void start_load_collection_worker(std::shared_ptr<CollectionROI> roi) override;
  void load_collection_worker(std::shared_ptr<CollectionROI> roi) override;

 private:
  void query_tdcs_worker();
  // One scan of root into `found` and `rejected`; false (after fail_query) when the query ended
  // FAILED. `failed` tells the caller whether the lists are partial.
  bool scan(CollectionMap& found, std::set<std::string>& rejected);
  void load_tags(const CollectionMap& found);
  // Reads one chunk (`iq` selects the names); `out` stays empty on every failure.
  void read_chunk(const char* op, const std::string& collection_id, const std::string& key_text,
                  uint64_t file, uint64_t start, uint64_t size, const crypto::Digest& digest,
                  bool iq, std::vector<uint8_t>& out);

  std::filesystem::path root;
  bool check_hashes;
  // The settings' share directory when this backend was made: where the Engine keeps the records
  // of collections it made without the cloud, whose digests are checked without the public backend.
  std::filesystem::path share_path;
  std::atomic<size_t> unchecked_without_public_{0};
  WorkerThread query_thread;
  std::mutex query_mutex;
  std::atomic<bool> query_worker_running{false};
  WorkerThread load_thread;
};

}  // namespace tolvane
