/*
 * Reaches collections kept on a plain HTTP file server. The server's directory page is scanned for
 * collection file names, and each candidate is checked and listed. A load then fetches its .tdm
 * index and, with IQ, its .iqm index into index sets, while chunks come as byte ranges of the .tds
 * and .iqs files. Every transfer goes through Request::fetch, which feeds a ResponseBody through
 * append_body under a size cap and aborts through on_progress on a stop or a silent peer. The
 * query worker, started by the constructor, sleeps on query_cv until query_tdcs sets the status to
 * LOADING under query_mutex, then runs run_query, which calls check_collection for each complete
 * id.
 */
#include "tolvane/client/backends/http_backend_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/common/cloud/cloud_layer.hpp"
#include "tolvane/common/collection/collection_record_file.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/settings/expand_env_vars.hpp"

namespace tolvane {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes per second below which a transfer counts as stalled once it has stayed there for the
// time-out (libcurl's own check; the progress watchdog below catches a silent peer sooner).
constexpr long kLowSpeedBytesPerSecond = 1024;

// Only lower-case hex counts, so a name written with upper-case digits never matches in the
// listing.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// ASCII word characters (digits, letters, underscore); scan_listing uses them as its boundaries on
// both sides of a name.
bool is_word(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Overwrites every byte but keeps the size; callers clear or drop the object afterwards.
void wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }
void wipe(std::vector<uint8_t>& v) { std::fill(v.begin(), v.end(), 0); }

// A response body that never holds much more than its cap: a length the server announces is
// refused above the cap and taken at once below it; a body of unknown length grows by doubling,
// never past the cap, through realloc, which moves a large block by remapping its pages instead of
// copying it into a second one (a std::string doubling from 1 GiB to 2 GiB held 3 GiB at once, and
// a copy of the body 4 GiB). A failed allocation ends the transfer; it never throws.
class ResponseBody {
 public:
  ResponseBody() = default;
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;
  // std::free accepts the null pointer of a body that never grew.
  ~ResponseBody() { std::free(data_); }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Room for `bytes` in all; false when it cannot be had.
  bool reserve(size_t bytes) {
    // Never shrinks, so a body reused for a second file keeps its block.
    if (bytes <= capacity_) return true;
    // On failure realloc leaves the old block in place, so data_ and its bytes stay valid and the
    // caller only sees false.
    void* grown = std::realloc(data_, bytes);
    if (grown == nullptr) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = bytes;
    return true;
  }
  // Appends `n` bytes, the body staying within `cap`; false when the memory cannot be had.
  bool append(const char* p, size_t n, size_t cap) {
    if (size_ + n > capacity_) {
      // Worked example: with a capacity of 0 and a cap of 36, the doubled size becomes 65536, and
      // std::min brings the request down to 36. Past half the cap the next step is the cap itself.
      // Taking std::max with size_ + n means one large write is taken whole even when it exceeds
      // the doubled size.
      const size_t doubled = capacity_ > cap / 2 ? cap : std::max<size_t>(2 * capacity_, 65536);
      if (!reserve(std::max(size_ + n, std::min(doubled, cap)))) return false;
    }
    std::memcpy(data_ + size_, p, n);
    size_ += n;
    return true;
  }
  // Overwrites the bytes with zeros and empties the body.
  void wipe() {
    // Only the used bytes are zeroed; the block stays allocated for the next fetch into the same
    // body.
    if (size_ > 0) std::memset(data_, 0, size_);
    size_ = 0;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The state one transfer shares between fetch and append_body: `over` and `no_memory` tell fetch
// why the callback stopped the transfer.
struct BodySink {
  ResponseBody* body = nullptr;
  CURL* handle = nullptr;
  size_t cap = std::numeric_limits<size_t>::max();
  bool length_checked = false;
  bool over = false;
  size_t no_memory = 0;  // the size that could not be had
};

// libcurl's write callback. On its first call it looks at the length the server announced: above
// the cap the transfer is refused at once, otherwise exactly that room is reserved. An unknown
// length (-1) skips this, and the body then grows by append.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (!sink->length_checked) {
    sink->length_checked = true;
    curl_off_t length = -1;
    // Asked only once, on the first write, because the announced length is known by then.
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      // A whole file larger than the cap ends here before any byte is stored.
      if (static_cast<uint64_t>(length) > sink->cap) {
        sink->over = true;
        return 0;
      }
      if (!sink->body->reserve(static_cast<size_t>(length))) {
        sink->no_memory = static_cast<size_t>(length);
        return 0;
      }
    }
  }
  // Written as a subtraction so it cannot overflow; it holds because size never exceeds the cap.
  if (n > sink->cap - sink->body->size()) {
    sink->over = true;
    return 0;  // anything but n aborts the transfer
  }
  if (!sink->body->append(data, n, sink->cap)) {
    sink->no_memory = sink->body->size() + n;
    return 0;
  }
  return n;
}

// The progress callback's state. `stop` points at the client's stop flag and `quiet_limit` is the
// client's time-out; `last_move` starts at construction, so quiet time also counts while the
// connection is being made.
struct Watchdog {
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds quiet_limit{0};
  Clock::time_point last_move = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stopped = false;
  bool stalled = false;
};

// libcurl's progress callback; a non-zero return aborts the transfer. Any change in the downloaded
// or uploaded count resets the quiet clock. Worked example: with a time-out of 5000 ms, a peer
// that sends nothing for just over 5 s makes `stalled` true, and fetch reports "no data for 5000
// ms".
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* w = static_cast<Watchdog*>(user);
  if (w->stop->load()) {
    w->stopped = true;
    return 1;
  }
  const auto now = Clock::now();
  if (down != w->last_down || up != w->last_up) {
    w->last_down = down;
    w->last_up = up;
    w->last_move = now;
  } else if (now - w->last_move > w->quiet_limit) {
    // The flag lets fetch tell a stall apart from libcurl's own error text.
    w->stalled = true;
    return 1;
  }
  return 0;
}

using Handle = std::unique_ptr<CURL, void (*)(CURL*)>;
// curl_easy_init can return null, so each caller checks the handle before use; the deleter
// releases it when it goes out of scope.
Handle make_handle() { return Handle(curl_easy_init(), curl_easy_cleanup); }

}  // namespace

// --- The listing ---

ListingNames scan_listing(std::string_view page) {
  // Collects the 32-digit ids of names of the form id, an optional "-" with decimal digits, then
  // ".uuid", ".tdc", ".tdm" or ".tds", with a word boundary before the id and after the extension.
  // Each id goes into the set of its extension. Worked example: a link to "<32 hex digits>-7.tds"
  // adds the id to names.tds, while the same name ending "-7.tdsx" adds nothing. Extensions not in
  // the list, such as .iqm and .iqs, are never collected.
  ListingNames names;
  const size_t n = page.size();
  size_t p = 0;
  // At least 33 characters must remain from p: the 32 digits and something after them.
  while (p + 32 < n) {
    // A match starts at a word boundary with a hex digit, so after a non-word character.
    if (!is_lower_hex(page[p]) || (p > 0 && is_word(page[p - 1]))) {
      ++p;
      continue;
    }
    size_t q = p;
    while (q < p + 32 && is_lower_hex(page[q])) ++q;
    // The positions skipped all follow a hex digit, which is a word character, so none of them can
    // start a name.
    if (q < p + 32) {
      p = q;  // positions up to q follow a word character
      continue;
    }
    // The chunk number is optional, so "<id>.tdc" and "<id>-3.tds" both pass.
    if (q < n && page[q] == '-') ++q;
    while (q < n && page[q] >= '0' && page[q] <= '9') ++q;
    std::set<std::string>* kind = nullptr;
    if (q < n && page[q] == '.') {
      const std::string_view rest = page.substr(q + 1);
      size_t len = 0;
      // "uuid" is tried first; the three-letter extensions cannot be confused with each other.
      if (rest.substr(0, 4) == "uuid") {
        kind = &names.uuid;
        len = 4;
      } else if (rest.substr(0, 3) == "tdc") {
        kind = &names.tdc;
        len = 3;
      } else if (rest.substr(0, 3) == "tdm") {
        kind = &names.tdm;
        len = 3;
      } else if (rest.substr(0, 3) == "tds") {
        kind = &names.tds;
        len = 3;
      }
      const size_t end = q + 1 + len;
      // The extension must end at the page's end or before a non-word character.
      if (kind && (end == n || !is_word(page[end]))) {
        kind->insert(std::string(page.substr(p, 32)));
        p = end;
        continue;
      }
    }
    // No name starts at p; try the next position.
    ++p;
  }
  return names;
}

// --- Index loaders over a buffer ---

namespace {

constexpr const char* kTdmMismatch = "hash mismatch for bytes during loadTDM";
constexpr const char* kTdmDuplicate = "Duplicate metadatum in bytes";
constexpr const char* kIqmMismatch = "hash mismatch for bytes during loadIQM";
constexpr const char* kIqmDuplicate = "Duplicate iq metadatum in bytes";

// Parses fixed-size index records into a set. When `expected_hash` is not empty, the digest is
// checked over the whole buffer before anything is parsed. A trailing partial record is ignored. A
// positive `byte_limit` stops at the first record starting at or past it: with limit 3R for
// records of R bytes, only the records at 0, R and 2R are read.
template <class Entry, class Set>
std::shared_ptr<Set> load_index(const uint8_t* bytes, size_t size, bool skip_duplicates,
                                const std::shared_ptr<spdlog::logger>& logger, int64_t byte_limit,
                                const std::string& expected_hash, const char* mismatch,
                                const char* duplicate) {
  if (!expected_hash.empty() && crypto::blake3_hex(bytes, size) != expected_hash) {
    logger->error(mismatch);
    return nullptr;
  }
  auto set = std::make_shared<Set>();
  for (size_t at = 0; at + kMetadatumRecordBytes <= size; at += kMetadatumRecordBytes) {
    if (byte_limit > 0 && at >= static_cast<uint64_t>(byte_limit)) break;
    auto entry = Entry::from_record(bytes + at);
    // With skip_duplicates, an equal entry already in the set is silently kept and the new one
    // dropped. The end hint suits records that arrive in the set's order.
    if (skip_duplicates) {
      set->insert(set->end(), std::move(entry));
    } else if (!set->insert(std::move(entry)).second) {
      logger->error(duplicate);
      return nullptr;
    }
  }
  return set;
}

}  // namespace

// A wrapper over a byte vector with the .tdm log texts; the load worker calls load_index directly
// on its ResponseBody.
std::shared_ptr<TolMetadatumSet> loadTDM(const std::vector<uint8_t>& bytes, bool skip_duplicates,
                                         const std::shared_ptr<spdlog::logger>& logger,
                                         int64_t byte_limit, const std::string& expected_hash) {
  return load_index<TolMetadatum, TolMetadatumSet>(bytes.data(), bytes.size(), skip_duplicates,
                                                   logger, byte_limit, expected_hash, kTdmMismatch,
                                                   kTdmDuplicate);
}

std::shared_ptr<IQMetadatumSet> loadIQM(const std::vector<uint8_t>& bytes, bool skip_duplicates,
                                        const std::shared_ptr<spdlog::logger>& logger,
                                        int64_t byte_limit, const std::string& expected_hash) {
  return load_index<IQMetadatum, IQMetadatumSet>(bytes.data(), bytes.size(), skip_duplicates,
                                                 logger, byte_limit, expected_hash, kIqmMismatch,
                                                 kIqmDuplicate);
}

// --- One request ---

// One GET on `handle` into `body`. The empty text on success, else what went wrong: libcurl's
// text, "HTTP status {}", the watchdog's or the size cap's reason. `range` empty: a whole file
// that must come with 200, at most `cap` bytes. Otherwise exactly `cap` bytes with 206.
struct HttpBackendClient::Request {
  // Made per call; it reads the client's time-out, stop flag and TLS settings through this
  // reference.
  const HttpBackendClient& client;

  std::string fetch(CURL* handle, const std::string& url, size_t cap, const std::string& range,
                    bool listing, ResponseBody& body) const {
    // A body reused for several fetches starts empty but keeps its allocation.
    body.wipe();
    BodySink sink;
    sink.body = &body;
    sink.handle = handle;
    sink.cap = cap;
    Watchdog watch;
    // A stop request aborts a running transfer at its next progress callback.
    watch.stop = &client.stop_requested;
    watch.quiet_limit = std::chrono::milliseconds(client.timeout_ms);
    const long timeout = client.timeout_ms;

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Only http and https may be used, and a 3xx reply is not followed: it comes back as "HTTP
    // status 30x".
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Needed when libcurl runs on worker threads: without it, name-resolution time-outs use
    // signals.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    // Only the listing has an overall limit; index files and chunks may take longer as long as
    // data keeps arriving.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, listing ? timeout : 0L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    // The time-out in whole seconds, rounded up, at least 1: 2500 ms gives 3 s and 500 ms gives 1
    // s.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout + 999) / 1000));
    // An inclusive byte range such as "1000-1023". Passing null clears a range left on a reused
    // handle, as in the load worker.
    curl_easy_setopt(handle, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch);
    // Without this, libcurl never calls the progress callback and the watchdog stays idle.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    client.configure_ssl(handle);

    const CURLcode code = curl_easy_perform(handle);
    // Stays 0 when no response arrived.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    const long wanted = range.empty() ? 200 : 206;
    if (code != CURLE_OK) {
      body.wipe();
      // An error page longer than the cap says more by its status than by its size.
      if (sink.over && status != 0 && status != wanted)
        return fmt::format("HTTP status {}", status);
      if (sink.over) return fmt::format("response larger than {} bytes", cap);
      if (sink.no_memory > 0) {
        return fmt::format("not enough memory for a response of {} bytes", sink.no_memory);
      }
      if (watch.stopped) return "stop requested";
      if (watch.stalled) return fmt::format("no data for {} ms", client.timeout_ms);
      return curl_easy_strerror(code);
    }
    std::string problem;
    // Worked example: a server that ignores the Range header answers 200 with the whole file; its
    // announced length exceeds the chunk cap, so the transfer stops and the reply is "HTTP status
    // 200".
    if (status != wanted) {
      problem = fmt::format("HTTP status {}", status);
    } else if (!range.empty() && body.size() != cap) {
      problem = fmt::format("{} bytes instead of {}", body.size(), cap);
    }
    // On any failure the caller gets an empty body, never part of a file.
    if (!problem.empty()) body.wipe();
    return problem;
  }
};

// TLS options are set only when the configuration enabled them; otherwise the handle keeps
// libcurl's defaults.
void HttpBackendClient::configure_ssl(void* handle) const {
  if (ssl_verify_host != 0) {
    logger->debug("Enabling SSL host verification");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, static_cast<long>(ssl_verify_host));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, static_cast<long>(ssl_verify_peer));
    if (!ca_cert.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_cert.c_str());
    // CA certificates loaded once are reused for 604800 seconds, one week.
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 604800L);
  } else {
    logger->debug("Disabling SSL host verification");
  }
}

// --- Life ---

std::string HttpBackendClient::resolve_ca_cert(const std::string& cacert) {
  // An empty setting stays empty. Environment variables are expanded, and a relative path is taken
  // under the share directory: "certs/ca.pem" becomes share_path()/certs/ca.pem.
  if (cacert.empty()) return cacert;
  std::string expanded;
  expand_env_vars(cacert, expanded);
  const std::filesystem::path path(expanded);
  if (path.is_absolute()) return expanded;
  return (Config::share_path() / path).string();
}

// With TLS off, the verify values are 0 and 0; with it on, 2 and 1. These are the only two pairs
// is_secure accepts.
HttpBackendClient::HttpBackendClient(std::shared_ptr<BaseAuthenticator> authenticator_,
                                     const HttpBackendConfig& config)
    : BaseBackendClient(std::move(authenticator_), Provider::HTTP),
      base_url(config.base_url()),
      ca_cert(config.ssl.enable ? resolve_ca_cert(config.ssl.cacert) : std::string()),
      ssl_verify_host(config.ssl.enable ? 2 : 0),
      ssl_verify_peer(config.ssl.enable ? 1 : 0),
      check_hashes(config.check_data_hash),
      timeout_ms(config.timeout_ms),
      cloud_layer(cloud::acquire_cloud_layer()) {
  // A backend without a login name is named by its address.
  if (name.empty()) name = config.address;
  logger = create_child_logger("Http", name);
  // A time-out below kMinTimeoutMs is raised to it; the same value bounds connecting, silence and
  // slow transfers in fetch.
  if (timeout_ms < kMinTimeoutMs) {
    logger->warn("timeout_ms {} is below {}; using {}", timeout_ms, kMinTimeoutMs, kMinTimeoutMs);
    timeout_ms = kMinTimeoutMs;
  }
  enabled.store(config.enable ? 1 : 0);
  update_display_label();
  // Started last, once every member it reads is set; the worker only waits until query_tdcs asks
  // for a query.
  query_thread.start([this] { query_tdcs_worker(); });
}

HttpBackendClient::~HttpBackendClient() {
  logger->debug("HttpBackendClient destructor");
  // The stop comes first. A worker already waiting on query_cv then wakes at the notify, and one
  // not yet waiting sees the stop after its next one-second wait. Running transfers abort on the
  // stop, so both joins end.
  request_stop();
  { std::lock_guard lock(query_mutex); }
  query_cv.notify_all();
  query_thread.join();
  load_thread.join();
  logger->debug("HttpBackendClient destructor complete");
}

// Maps the two pairs the constructor can set: (0, 0) is 0 and (2, 1) is 1.
int32_t HttpBackendClient::is_secure() const {
  if (ssl_verify_host == 0 && ssl_verify_peer == 0) return 0;
  if (ssl_verify_host == 2 && ssl_verify_peer == 1) return 1;
  throw std::runtime_error("DEVELOPER ERROR. Unknown SSL options");
}

bool HttpBackendClient::save_tag(const std::shared_ptr<Tag>&) {
  logger->critical("save_tag not implemented");
  return false;
}

// --- The list of collections ---

void HttpBackendClient::query_tdcs() {
  // Under query_mutex, begin_query's switch to LOADING cannot slip between the worker's status
  // test and its wait.
  logger->debug("query_tdcs");
  {
    std::lock_guard lock(query_mutex);
    if (!begin_query()) return;
    // Adds one to the change count read by get_query_status.
    query_changes.fetch_add(1);
  }
  query_cv.notify_one();
}

void HttpBackendClient::query_tdcs_worker() {
  // Runs for the backend's life, one query per LOADING. run_query leaves LOADING through
  // finish_query or fail_query, so the loop waits again. After a stop, the loop returns at its
  // next check.
  logger->debug("query_tdcs_worker");
  for (;;) {
    if (stop_requested.load()) return;
    {
      std::unique_lock lock(query_mutex);
      while (query_status.load() != BackendStatus::LOADING) {
        logger->trace("query_tdcs_worker waiting...");
        // A one-second wait, so the stop flag is also seen without a notify.
        query_cv.wait_until(lock, Clock::now() + std::chrono::seconds(1));
        if (stop_requested.load()) return;
      }
    }
    run_query();
  }
}

void HttpBackendClient::run_query() {
  logger->debug("requesting list of collections...");
  ResponseBody page;
  {
    // The listing's handle is released at the end of this block, before any per-collection
    // request.
    Handle handle = make_handle();
    if (!handle) {
      logger->error("Failed to initialize curl");
      std::lock_guard lock(query_mutex);
      // A failed listing disables the backend; a successful query enables it again. Flag and
      // status change under query_mutex, so query_tdcs accepts a new request only once this one
      // has ended.
      enabled.store(0);
      fail_query("Failed to initialize curl");
      return;
    }
    const std::string failure =
        Request{*this}.fetch(handle.get(), base_url, kMaxListingBytes, "", true, page);
    if (!failure.empty()) {
      logger->error("Failed to perform HTTP request in query_tdcs_worker: {}", failure);
      std::lock_guard lock(query_mutex);
      enabled.store(0);
      fail_query(fmt::format("HTTP request failed when getting list of collections:\n{}", failure));
      return;
    }
  }

  QueryProblems errors;
  const ListingNames names = scan_listing(page.view());
  for (const auto& id : names.tds) logger->debug("Found tds file {}", id);
  std::vector<std::string> complete;
  {
    std::lock_guard lock(collections_mutex);
    // The rejected ids start over with each query; `collections` is not cleared here, and
    // check_collection replaces its entries by id.
    invalid_tdcs.clear();
    invalid_tdcs_more = 0;
    // An id needs its .tdc, .tdm and .tds listed, and also its .uuid when hashes are checked.
    // Worked example: an id with only .tdc and .tdm gives "<id> missing .tds". Ids listed without
    // a .tdc are ignored.
    for (const auto& id : names.tdc) {
      const char* missing = nullptr;
      if (!names.tdm.count(id)) {
        missing = ".tdm";
      } else if (!names.tds.count(id)) {
        missing = ".tds";
      } else if (check_hashes && !names.uuid.count(id)) {
        missing = ".uuid";
      }
      if (missing) {
        errors += fmt::format("{} missing {}\n", id, missing);
        logger->warn("{} missing {}", id, missing);
        note_invalid_tdc(id);
      } else {
        complete.push_back(id);
      }
    }
  }
  logger->debug("Found {} collections with minimal file set", complete.size());

  // check_collection returns false only when the public backend is unavailable; then the query
  // fails with the problems collected so far.
  for (const auto& id : complete) {
    if (stop_requested.load()) return;  // teardown: nobody reads the status any more
    if (!check_collection(id, errors)) {
      std::lock_guard lock(query_mutex);
      fail_query(errors.text());
      return;
    }
  }
  {
    std::lock_guard lock(collections_mutex);
    logger->debug("Loaded metadata for {} collections", collections.size());
  }
  std::lock_guard lock(query_mutex);
  {
    std::lock_guard error_lock(query_error_mutex);
    // The problems of skipped collections are kept even when the query succeeds, so
    // get_query_error can show them.
    query_error = errors.text();
  }
  logger->debug("Completed query_tdcs_worker");
  enabled.store(1);
  finish_query();
}

// Checks in this order: the .uuid file, 36 characters in canonical form; the digest the public
// cloud backend returns for that uuid and id; the .tdc file's BLAKE3 against that digest; its
// parse; and its basename against the id. A rejected collection is recorded and the function
// returns true, so the query goes on. Only a missing public backend returns false.
bool HttpBackendClient::check_collection(const std::string& id, QueryProblems& errors) {
  logger->debug("Loading {}", id);
  // Each rejection records the id under collections_mutex, which is taken only for that moment.
  const auto invalid = [&] {
    std::lock_guard lock(collections_mutex);
    note_invalid_tdc(id);
  };

  std::string uuid;
  {
    ResponseBody uuid_body;
    Handle handle = make_handle();
    if (!handle) {
      errors += fmt::format("Failed to initialize curl for {}.uuid\n", id);
      logger->error("Failed to initialize curl for uuid");
      invalid();
      return true;
    }
    const std::string failure = Request{*this}.fetch(handle.get(), base_url + "/" + id + ".uuid",
                                                     kMaxUuidBytes, "", false, uuid_body);
    if (!failure.empty()) {
      logger->error("Failed to perform HTTP request for uuid: {}", failure);
      errors += fmt::format("Failed to perform HTTP request for uuid {}\n{}\n", id, failure);
      invalid();
      return true;
    }
    uuid.assign(uuid_body.view());
    // The received text is zeroed once copied; `uuid` itself is zeroed on each rejection below.
    uuid_body.wipe();
  }
  // 36 is the length of the canonical 8-4-4-4-12 form with hyphens.
  if (uuid.size() != 36) {
    wipe(uuid);
    logger->error("UUID response is not the correct size");
    errors += "UUID response is not the correct size\n";
    invalid();
    return true;
  }
  if (!is_canonical_uuid(uuid)) {
    wipe(uuid);
    logger->error("UUID response is not a valid UUID");
    errors += "UUID response is not a valid UUID\n";
    invalid();
    return true;
  }

  // The slot is only read under its lock; the look-up, a cloud call of up to several seconds,
  // runs outside it, so that the GUI thread never waits for it.
  std::shared_ptr<AwsBackendClient> public_backend;
  {
    std::lock_guard lock(tol_backend_mutex);
    public_backend = tol_backend;
  }
  // Without the public backend no collection can be checked, so the whole query stops.
  if (!public_backend) {
    logger->error("tol_backend is nullptr");
    errors += "Tolvane Backend not available\n";
    invalid();
    return false;
  }
  const std::string central = public_backend->query_central_hash(uuid, id);
  // An empty digest means the look-up failed; only this collection is skipped.
  if (central.empty()) {
    logger->warn("Failed to query central hash for {} {}. Skip", uuid, id);
    errors += fmt::format("Failed to query central hash for {} {}\n", uuid, id);
    invalid();
    return true;
  }

  ResponseBody body;
  {
    Handle handle = make_handle();
    if (!handle) {
      errors += fmt::format("Failed to initialize curl for {}\n", id);
      logger->error("Failed to initialize curl");
      invalid();
      return true;
    }
    const std::string failure = Request{*this}.fetch(handle.get(), base_url + "/" + id + ".tdc",
                                                     kMaxTdcBytes, "", false, body);
    if (!failure.empty()) {
      logger->error("Failed to perform HTTP request: {}", failure);
      errors += fmt::format("Failed to perform HTTP request when reading collection {}\n{}\n", id,
                            failure);
      invalid();
      return true;
    }
  }
  // The server's bytes are parsed only once they are the ones the central digest names.
  if (crypto::blake3_hex(body.data(), body.size()) != central) {
    body.wipe();
    logger->error("Hash mismatch for {}.tdc.", id);
    errors += fmt::format("Hash mismatch for {}.tdc.\n", id);
    invalid();
    return true;
  }
  auto parsed = parse_tdc_metadata(body.data(), body.size());
  if (!parsed) {
    logger->error("Failed to parse .tdc file");
    errors += fmt::format("Failed to parse {}.tdc file\n", id);
    invalid();
    return true;
  }
  std::shared_ptr<TDCMetadata> metadata = parsed.value();
  // The basename names the files fetched next and the collection's key: it must be the id that
  // the listing named (and so 32 lower-case hex digits).
  if (metadata->basename != id) {
    logger->error("{} .tdc names another collection ({})", id, metadata->basename);
    errors += fmt::format("{} .tdc names another collection ({})\n", id, metadata->basename);
    invalid();
    return true;
  }
  // Reached only after every check has passed; an entry with the same id is replaced.
  auto collection = std::make_shared<TolCollection>(metadata);
  logger->debug("Loaded {}", metadata->basename);
  std::lock_guard lock(collections_mutex);
  collections[metadata->basename] = std::move(collection);
  return true;
}

// --- Chunks ---

void HttpBackendClient::get_chunk(const std::string& collection_id, const std::string& url,
                                  uint64_t start, uint64_t size, const crypto::Digest& hash,
                                  const std::string& key_text, bool iq, std::vector<uint8_t>& out) {
  // `iq` picks the log texts and whether the size is logged.
  const char* caller = iq ? "get_iq" : "get_tds";
  out.clear();
  // A zero size is refused before the range "start-(start-1)" could be formed.
  if (size == 0) {
    logger->error("{}: empty chunk {} of {}", caller, key_text, collection_id);
    return;
  }
  // The index record's size is checked before any memory is reserved or any request is sent.
  if (size > max_chunk_bytes) {
    logger->error("{}: chunk {} of {} claims {} bytes, more than the {} a chunk may hold", caller,
                  key_text, collection_id, size, max_chunk_bytes);
    return;
  }
  Handle handle = make_handle();
  if (!handle) {
    logger->error("Failed to initialize curl");
    return;
  }
  ResponseBody body;
  // cap equals size, so fetch demands a 206 with exactly `size` bytes. Worked example: start 1000,
  // size 24 gives the range "1000-1023".
  const std::string failure = Request{*this}.fetch(
      handle.get(), url, size, fmt::format("{}-{}", start, start + size - 1), false, body);
  if (!failure.empty()) {
    logger->error("Failed to perform HTTP request: {}", failure);
    return;
  }
  if (!iq) logger->debug("Read {} bytes", body.size());
  // The copy can throw std::bad_alloc, which is caught here because assembler workers call this
  // and it must not throw.
  try {
    out.assign(body.data(), body.data() + body.size());
  } catch (const std::bad_alloc&) {
    logger->error("{}: not enough memory for chunk {} of {} ({} bytes)", caller, key_text,
                  collection_id, body.size());
    // A fresh vector also releases any capacity `out` held.
    out = std::vector<uint8_t>();
    body.wipe();
    return;
  }
  // Without hash checking the bytes are returned unverified.
  if (!check_hashes) return;
  crypto::Digest digest{};
  crypto::blake3_digest(out.data(), out.size(), digest);
  // The key text goes to the debug line only; the error line names the collection.
  if (crypto::digests_differ(digest, hash)) {
    logger->debug("{}: hash mismatch for {} {}", caller, collection_id, key_text);
    logger->error("{}: hash mismatch for {}", caller, collection_id);
    // Zeroed before clearing, and the body zeroed too, so no copy of rejected bytes is left.
    wipe(out);
    out.clear();
    body.wipe();
  }
}

void HttpBackendClient::get_tds(const std::string& collection_id,
                                const std::shared_ptr<TolMetadatum>& entry,
                                std::vector<uint8_t>& out) {
  // Cleared first, so every early return leaves `out` empty; a null entry also gives empty.
  out.clear();
  if (!entry) return;
  const std::string key_text = entry->key_string();
  logger->debug("get_tds: {} {}", collection_id, key_text);
  // The id is checked before it is put into a URL.
  if (!is_collection_id(collection_id)) {
    logger->error("get_tds: {} is not a collection id", collection_id);
    return;
  }
  get_chunk(collection_id, fmt::format("{}/{}-{}.tds", base_url, collection_id, entry->file),
            entry->startByte, entry->sizeBytes, entry->hash, key_text, false, out);
}

void HttpBackendClient::get_iq(const std::string& collection_id,
                               const std::shared_ptr<IQMetadatum>& entry,
                               std::vector<uint8_t>& out) {
  out.clear();
  if (!entry) return;
  const std::string key_text = entry->key_string();
  logger->debug("get_iq: {} {}", collection_id, key_text);
  if (!is_collection_id(collection_id)) {
    logger->error("get_iq: {} is not a collection id", collection_id);
    return;
  }
  get_chunk(collection_id, fmt::format("{}/{}-{}.iqs", base_url, collection_id, entry->file),
            entry->startByte, entry->sizeBytes, entry->hash, key_text, true, out);
}

// --- Loading a collection ---

void HttpBackendClient::join_load_collection_worker() { load_thread.join(); }

void HttpBackendClient::start_load_collection_worker(std::shared_ptr<CollectionROI> roi) {
  logger->debug("load_collection: starting worker");
  // The region is moved into the worker. run_load_worker turns anything the worker throws into
  // fail_load.
  load_thread.start([this, roi = std::move(roi)] { run_load_worker(roi); });
  logger->debug("load_collection: done");
}

void HttpBackendClient::load_collection_worker(std::shared_ptr<CollectionROI> roi) {
  logger->debug("load_collection_worker");
  // A query run since load_collection may have dropped the collection; fail_load has already ended
  // the load then.
  auto collection = listed_collection_or_fail(roi);
  if (!collection) return;
  const TDCMetadata& metadata = *collection->metadata;
  const std::string basename = metadata.basename;
  // A mismatch is only logged: the files are fetched by the basename.
  if (basename != roi->collection_id) {
    logger->warn("basename and collect_id differ: {} vs {}", basename, roi->collection_id);
  }
  Handle handle = make_handle();
  if (!handle) {
    fail_load(roi, "Failed to initialize curl");
    return;
  }
  // One handle and one body serve both index files, so libcurl can keep the connection and the
  // block between them.
  const Request request{*this};
  // The index is read where it arrived: a copy would double what a large one costs.
  ResponseBody bytes;
  // Fetches "<basename>.<ext>" into `bytes` up to max_index_bytes. On failure it ends the load,
  // and the caller only returns.
  const auto fetch_index = [&](const char* ext) {
    const std::string failure =
        request.fetch(handle.get(), fmt::format("{}/{}.{}", base_url, basename, ext),
                      static_cast<size_t>(max_index_bytes), "", false, bytes);
    if (!failure.empty()) {
      fail_load(roi, fmt::format("Failed to perform {} HTTP request: {}", ext, failure));
      return false;
    }
    return true;
  };

  if (!fetch_index("tdm")) return;
  // Duplicates are dropped, there is no byte limit, and the digest from the .tdc metadata is
  // checked only when check_hashes is set.
  auto tdm = load_index<TolMetadatum, TolMetadatumSet>(
      bytes.data(), bytes.size(), true, logger, 0, check_hashes ? metadata.tdmHash : std::string(),
      kTdmMismatch, kTdmDuplicate);
  // Zeroed right after parsing; the block is reused for the .iqm.
  bytes.wipe();
  if (!tdm) {
    fail_load(roi, "Failed to parse .tdm file");
    return;
  }
  // An empty index (also a file shorter than one record) ends the load as a failure.
  if (tdm->empty()) {
    fail_load(roi, "Empty .tdm file");
    return;
  }
  logger->debug("Read {} metadatum entries", tdm->size());

  // Stays null when IQ is disabled; finish_load then leaves the collection's IQ set as it was.
  std::shared_ptr<IQMetadatumSet> iqm;
  if (metadata.enableIQ) {
    if (!fetch_index("iqm")) return;
    iqm = load_index<IQMetadatum, IQMetadatumSet>(bytes.data(), bytes.size(), true, logger, 0,
                                                  check_hashes ? metadata.iqmHash : std::string(),
                                                  kIqmMismatch, kIqmDuplicate);
    bytes.wipe();
    if (!iqm) {
      fail_load(roi, "Failed to parse .iqm file");
      return;
    }
    if (iqm->empty()) {
      fail_load(roi, "Empty .iqm file");
      return;
    }
    logger->debug("Read {} iqm entries", iqm->size());
  }
  logger->debug("Read {} tdm metadatum entries", tdm->size());
  // Records the collection and its sets, queues the region, and sets the load status to FINISHED.
  finish_load(roi, std::move(collection), std::move(tdm), std::move(iqm));
}

}  // namespace tolvane
