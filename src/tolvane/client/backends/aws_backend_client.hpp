#pragma once
// The public cloud backend. It lists the published collections from the cloud table "TDC", reads
// their index objects and byte ranges of their data objects from the data bucket (every digest
// checked), saves tags as items of "Tag" or "ExternalTag" with their tag files in the tags bucket,
// and answers the central digest of a collection file from the collection table, with which the
// HTTP and local backends check what they find. Every call goes through the clients of the
// anonymous login that the add-backend dialog completed before it made this backend; a client
// handed out as null counts as a failed request.
//
// Threads: the query worker (one for the backend's life, woken by query_tdcs, else waiting in
// one-second slices), the load worker (one per load), and callers from the GUI thread, the other
// backends' query workers (query_central_hash, holding the slot's lock), the assemblers' workers
// (get_tds, get_iq) and the tag handler's worker (save_tag, save_external_tag). No lock is held
// during a cloud request; `query_mutex` only carries the worker's wake-up. The cloud clients are
// shared by all these threads.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/backends/worker_thread.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/cloud/dynamodb_client.hpp"

namespace tolvane {

class AwsBackendClient : public BaseBackendClient {
 public:
  // The list of collections is read in pages of this many items examined, at most this many
  // pages; a table that goes on past them is listed up to there, with a warning.
  static constexpr int kScanPageItems = 100;
  static constexpr int kMaxScanPages = 50;

  // Starts the query worker. The authenticator must be an AnonAwsAuthenticator (else
  // std::runtime_error "DEVELOPER ERROR. Anonymous authenticator cast failed").
  explicit AwsBackendClient(std::shared_ptr<BaseAuthenticator> authenticator);
  ~AwsBackendClient() override;

  Provider get_provider() const override { return Provider::AWS; }
  bool check_data_hash() const override { return check_hashes; }
  int32_t is_secure() const override { return 1; }
  void query_tdcs() override;
  void get_tds(const std::string& collection_id, const std::shared_ptr<TolMetadatum>& entry,
               std::vector<uint8_t>& out) override;
  void get_iq(const std::string& collection_id, const std::shared_ptr<IQMetadatum>& entry,
              std::vector<uint8_t>& out) override;
  void join_load_collection_worker() override;
  // PutItem into "Tag", then the tag file; the tag is recorded in `tags` only when both puts
  // succeeded, and then the result is true. A tag whose collect_id or uuid cannot name its file
  // (tag_key_problem) is refused with an error line: nothing is put and nothing recorded.
  bool save_tag(const std::shared_ptr<Tag>& tag) override;

  // The "plain_tdc_hash" of the collection's item in the collection table (the BLAKE3 hex of its
  // clear collection file). When the table cannot be asked (no clients, a failed request) or holds
  // no such item, the item is looked up read-only in the Engine's local record store of the
  // settings' share directory (collection_record_file.hpp), where collections made in local-only
  // mode keep it (the share directory is the one of when this backend was made: no settings lock
  // is taken here, since callers hold the slot's lock). The empty text when neither has it, each
  // failure logged.
  std::string query_central_hash(const std::string& uuid, const std::string& collection_id);
  // Shares a tag saved through any backend: PutItem into "ExternalTag", then the tag file; `tags`
  // is not touched. True when both puts succeeded; refused like save_tag.
  bool save_external_tag(const std::shared_ptr<Tag>& tag);
  // PutObject of the tag's file (Tag::to_flatbuffer) into the tags bucket under tag_object_key.
  bool put_tag_file(const std::shared_ptr<Tag>& tag);
  // The item of a tag (for both tag tables); the request's table is left empty.
  static cloud::PutItemRequest tag_to_item(const Tag& tag);
  // The user name of the anonymous login.
  std::string get_username();

  // "tags\{collect_id}\{uuid}.tdt": joined with backslashes, the separator of the platform whose
  // clients first wrote these keys, on every platform.
  static std::string tag_object_key(const Tag& tag);
  // Why a tag cannot name its object (a collect_id that is not 32 lower-case hex digits, a uuid
  // that is not the lower-case 8-4-4-4-12 form), or the empty text. Tags come from tag files, so
  // their fields are outside input.
  static std::string tag_key_problem(const Tag& tag);
  // Why a listed collection's metadata would break its readers, or empty: a basename that is not
  // 32 lower-case hex digits, a tile size that is not positive or above kMaxListedTileSide, a grid
  // that is not positive and finite, zoom levels outside 0 to kMaxListedZoom, time or frequency
  // bounds that are not finite, reversed, or times beyond kMaxListedSeconds from 1970.
  // "plain_tdc_hash" of the item of `uuid` and `collection_id` in the local record store of the
  // share directory `share` (the Engine's records of collections it made without the cloud), or
  // the empty text when there is none or it cannot be used (logged to `logger`). Any thread.
  static std::string local_record_hash(const std::filesystem::path& share, const std::string& uuid,
                                       const std::string& collection_id, spdlog::logger& logger);
  static constexpr int32_t kMaxListedTileSide = 4096;
  static constexpr int64_t kMaxListedZoom = 62;
  static constexpr double kMaxListedSeconds = 1e11;
  static std::string listing_problem(const TDCMetadata& metadata);

 protected:
  void start_load_collection_worker(std::shared_ptr<CollectionROI> roi) override;
  void load_collection_worker(std::shared_ptr<CollectionROI> roi) override;

 private:
  void query_tdcs_worker();
  // One query: every page of the scan, then the rebuilt list.
  void run_query();
  // A ranged GetObject of one chunk into `out`, checked against `size` and `hash`; `what` names
  // the caller's texts ("tds", "iq").
  bool get_chunk(const std::string& key, uint64_t start, uint64_t size, const crypto::Digest& hash,
                 std::vector<uint8_t>& out, bool iq, const std::string& collection_id,
                 const std::string& key_text);
  // The whole index object `key`, its digest checked against `hex`; false after fail_load.
  bool get_index(const std::shared_ptr<CollectionROI>& roi, const std::string& basename,
                 const char* ext, const std::string& hex, std::string& body);
  bool put_tag_item(const Tag& tag, const char* table, const char* success_text,
                    const char* failure_text);

  bool check_hashes = true;
  std::string data_bucket;
  std::string tags_bucket;
  // The settings' share directory when this backend was made: the local record store's home.
  std::filesystem::path share_path;
  WorkerThread query_thread;
  std::mutex query_mutex;
  std::condition_variable query_cv;
  WorkerThread load_thread;
  std::shared_ptr<AnonAwsAuthenticator> anon_authenticator;
};

}  // namespace tolvane
