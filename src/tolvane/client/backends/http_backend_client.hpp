#pragma once
// The backend that reads collections from a plain HTTP or HTTPS file server serving one folder:
// per collection <id>.tdc (in clear), <id>.uuid, <id>.tdm, <id>-<n>.tds and, with IQ data,
// <id>.iqm and <id>-<n>.iqs. The collections are found by fetching the folder's page once and
// searching it for file names; files and byte ranges of files are read with plain GET requests.
// Every collection file is checked against the central digest that the public cloud backend (the
// slot of tol_backend.hpp) keeps, so this backend lists collections only while that one is in.
//
// Every request has its own libcurl easy handle (the two index requests of one load share one),
// follows no redirect, speaks only http and https, and requires its status: 200 for a whole file,
// 206 with exactly the asked bytes for a range. No request can hang: the connection has
// `timeout_ms`, a transfer in which no byte moves for `timeout_ms` is aborted, and so is every
// transfer once a stop was requested. Bodies are capped (listing and collection file 64 MiB, UUID
// 64 bytes, index files kMaxIndexBytes, a chunk its size, and no chunk above kMaxChunkBytes).
//
// Threads: the query worker (the client's whole life), the load worker (one per load), the
// callers of query_tdcs (GUI, start-up thread) and the assemblers' workers (get_tds, get_iq).
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/backends/worker_thread.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/settings/http_backend_config.hpp"

namespace tolvane {

// The collection file names found in a folder's page, by kind: the ids of "<id>.tdc",
// "<id>.tdm", "<id>[-<n>].tds" and "<id>.uuid".
struct ListingNames {
  std::set<std::string> tdc, tdm, tds, uuid;
};

// Finds, left to right and without overlap, every
//   \b([0-9a-f]{32})[\-]?[0-9]*\.(uuid|tdc|tdm|tds)\b
// (ECMAScript word boundaries, case-sensitive) in `page`, in linear time and without recursion:
// a page is outside input and may hold any run of characters.
ListingNames scan_listing(std::string_view page);

// The index loaders over a byte buffer, beside the file forms of collection_files.hpp: 88-byte
// records from offset 0, a trailing partial record ignored, up to `byte_limit` bytes when it is
// positive. A non-empty `expected_hash` must equal the buffer's BLAKE3 hex. A repeated key is
// dropped (the first stays) with `skip_duplicates`, else it fails. nullptr on failure (logged);
// an empty buffer gives an empty set.
std::shared_ptr<TolMetadatumSet> loadTDM(const std::vector<uint8_t>& bytes, bool skip_duplicates,
                                         const std::shared_ptr<spdlog::logger>& logger,
                                         int64_t byte_limit, const std::string& expected_hash);
std::shared_ptr<IQMetadatumSet> loadIQM(const std::vector<uint8_t>& bytes, bool skip_duplicates,
                                        const std::shared_ptr<spdlog::logger>& logger,
                                        int64_t byte_limit, const std::string& expected_hash);

class HttpBackendClient : public BaseBackendClient {
 public:
  static constexpr size_t kMaxListingBytes = size_t{64} << 20;
  static constexpr size_t kMaxTdcBytes = size_t{64} << 20;
  static constexpr size_t kMaxUuidBytes = 64;
  static constexpr int32_t kMinTimeoutMs = 1000;

  HttpBackendClient(std::shared_ptr<BaseAuthenticator> authenticator,
                    const HttpBackendConfig& config);
  ~HttpBackendClient() override;

  Provider get_provider() const override { return Provider::HTTP; }
  bool check_data_hash() const override { return check_hashes; }
  // 0 without TLS, 1 with host and peer verification; anything else is a programming error.
  int32_t is_secure() const override;
  void query_tdcs() override;
  void get_tds(const std::string& collection_id, const std::shared_ptr<TolMetadatum>& entry,
               std::vector<uint8_t>& out) override;
  void get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& entry,
              std::vector<uint8_t>& out) override;
  void join_load_collection_worker() override;
  // Tags cannot be stored on a file server: logs and returns false.
  bool save_tag(const std::shared_ptr<Tag>& tag) override;

  std::string get_base_url() const { return base_url; }
  const std::string& get_ca_cert() const { return ca_cert; }
  int32_t get_timeout_ms() const { return timeout_ms; }

  // The CA file of an HTTPS entry: ${NAME} expanded, a relative name taken in the share
  // directory, an absolute path kept; empty stays empty.
  static std::string resolve_ca_cert(const std::string& cacert);

  // For tests of the caps: smaller limits than kMaxIndexBytes and kMaxChunkBytes.
  void set_body_caps(uint64_t index_bytes, uint64_t chunk_bytes) {
    max_index_bytes = index_bytes;
    max_chunk_bytes = chunk_bytes;
  }

 protected:
  void start_load_collection_worker(std::shared_ptr<CollectionROI> roi) override;
  void load_collection_worker(std::shared_ptr<CollectionROI> roi) override;

 private:
  struct Request;
  // The TLS options of one handle (a CURL*), or none without TLS.
  void configure_ssl(void* handle) const;
  void query_tdcs_worker();
  void run_query();
  // One collection of a query; false when the query must end FAILED (no public backend).
  bool check_collection(const std::string& id, QueryProblems& errors);
  void get_chunk(const std::string& collection_id, const std::string& url, uint64_t start,
                 uint64_t size, const crypto::Digest& hash, const std::string& key_text, bool iq,
                 std::vector<uint8_t>& out);

  std::string base_url;
  std::string ca_cert;
  int32_t ssl_verify_host = 0;
  int32_t ssl_verify_peer = 0;
  bool check_hashes = true;
  int32_t timeout_ms = 30000;
  uint64_t max_index_bytes = kMaxIndexBytes;
  uint64_t max_chunk_bytes = kMaxChunkBytes;
  std::shared_ptr<void> cloud_layer;  // libcurl's global state, held for the client's life
  WorkerThread query_thread;
  std::mutex query_mutex;
  std::condition_variable query_cv;
  WorkerThread load_thread;
};

}  // namespace tolvane
