/*
 * Carries out one HTTP exchange on a pooled libcurl easy handle. perform takes a handle from the
 * locked idle pool, or makes a new one, and fills a per-call Exchange that the three libcurl
 * callbacks share. It then builds the URL from the Endpoint and the request's query, runs the
 * transfer and hands the handle back. The callbacks keep the final answer's headers, stream a 2xx
 * body to a BodySink or buffer it under a cap, and abort on the caller's abort callback or when no
 * byte has moved for the request time-out. Failures come back as flags and a text on HttpResponse;
 * only a failed curl_easy_init throws from perform.
 */
#include "tolvane/common/cloud/http_transport.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include <curl/curl.h>

namespace tolvane::cloud {

namespace {

// Idle handles kept for reuse; a handle given back when this many are already idle is cleaned up,
// closing its connections.
constexpr std::size_t kMaxIdleHandles = 8;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Strips spaces, tabs, CR and LF at both ends; an all-blank string gives "". E.g. "  Content-Type
// " becomes "Content-Type".
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// State of one perform call, shared by on_header, on_body and on_progress through their user
// pointer; it lives on perform's stack, so only for that transfer.
struct Exchange {
  CURL* curl = nullptr;
  HttpResponse* response = nullptr;
  const BodySink* sink = nullptr;
  bool sink_failed = false;
  bool body_too_large = false;
  std::size_t max_body_bytes = 0;  // for a successful answer held in memory
  // Watchdog of the request time-out: the longest time without any byte moving either way.
  std::chrono::milliseconds idle_limit{0};
  std::chrono::steady_clock::time_point last_activity;
  // -1 so that the first progress call always counts as activity and restarts the idle clock from
  // the real counters.
  curl_off_t last_down = -1, last_up = -1;
  bool idle_timeout = false;
  const std::function<bool()>* abort = nullptr;
  bool aborted = false;
};

// libcurl's own low-speed check averages over its window and can take several times its limit to
// give up on a peer that accepts and never answers; this one counts from the last byte moved.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  // The abort callback is asked before the idle check, so an abort wins; an empty std::function is
  // skipped.
  if (ex->abort != nullptr && *ex->abort && (*ex->abort)()) {
    ex->aborted = true;
    return 1;  // aborts the transfer
  }
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != ex->last_down || ulnow != ex->last_up) {
    ex->last_down = dlnow;
    ex->last_up = ulnow;
    ex->last_activity = now;
    return 0;
  }
  // Example: with a request time-out of 30000 ms, a peer that goes silent is dropped on the first
  // progress call more than 30 s after its last byte; curl then fails and perform reports the idle
  // time-out.
  if (now - ex->last_activity > ex->idle_limit) {
    ex->idle_timeout = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// Called once per header line, including the status line and the blank line that ends each header
// block; a line without a colon is ignored, and a repeated name keeps its last value. Returning
// anything but size*count would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer begins (after 100 Continue or a redirect): keep only the final one's headers.
    ex->response->headers.clear();
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    ex->response->headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  long status = 0;
  // The status line has been parsed before any body data arrives, so this is the code of the
  // answer the body belongs to.
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
  if (ex->sink && status >= 200 && status < 300) {
    if (!ex->sink->write(data, n)) {
      ex->sink_failed = true;
      return 0;  // aborts the transfer
    }
    return n;
  }
  const bool success = status >= 200 && status < 300;
  // A body that is not streamed (no sink, or a non-2xx answer even with a sink) is buffered: up to
  // max_body_bytes for a 2xx answer, 1 MiB for any other.
  const std::size_t cap = success ? ex->max_body_bytes : kMaxErrorBodyBytes;
  if (ex->response->body.size() + n > cap) {
    ex->body_too_large = true;
    return 0;  // aborts the transfer
  }
  ex->response->body.append(data, n);
  return n;
}

}  // namespace

// Expects a lower-case name, as on_header stores them; the pointer is into headers and stays valid
// while the response lives unchanged.
const std::string* HttpResponse::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

Endpoint Endpoint::parse(const std::string& url) {
  Endpoint e;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    throw std::invalid_argument("Endpoint without scheme: " + url);
  const auto path_start = url.find('/', scheme_end + 3);
  e.scheme_and_authority = url.substr(0, path_start);
  e.host =
      url.substr(scheme_end + 3,
                 path_start == std::string::npos ? std::string::npos : path_start - scheme_end - 3);
  if (path_start != std::string::npos) {
    e.base_path = url.substr(path_start);
    while (!e.base_path.empty() && e.base_path.back() == '/') e.base_path.pop_back();
  }
  // The default port is not part of the signed Host.
  const std::string scheme = url.substr(0, scheme_end);
  for (const auto& [s, port] : {std::pair{"https", ":443"}, std::pair{"http", ":80"}}) {
    if (scheme == s && e.host.size() > std::string(port).size() &&
        e.host.compare(e.host.size() - std::string(port).size(), std::string::npos, port) == 0) {
      e.host.erase(e.host.size() - std::string(port).size());
    }
  }
  return e;
}

// Joins the pairs in their given order as name=value separated by '&', each part percent-encoded;
// an empty list gives "", for which perform appends no '?'.
std::string build_query_string(const QueryList& query) {
  std::string text;
  for (const auto& [name, value] : query) {
    if (!text.empty()) text += '&';
    text += uri_encode(name, false);
    text += '=';
    text += uri_encode(value, false);
  }
  return text;
}

HttpTransport::HttpTransport(ClientConfiguration config)
    : config_(std::move(config)), layer_(acquire_cloud_layer()) {}

HttpTransport::~HttpTransport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// The lock covers only the pool; a new handle is made outside it. The most recently returned
// handle is reused first.
void* HttpTransport::take_handle() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  if (!h) throw std::runtime_error("curl_easy_init failed");
  return h;
}

void HttpTransport::give_back(void* handle) {
  auto* curl = static_cast<CURL*>(handle);
  curl_easy_reset(curl);  // keeps the handle's connections for reuse
  std::lock_guard lock(pool_mutex_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(curl);
    return;
  }
  curl_easy_cleanup(curl);
}

HttpResponse HttpTransport::perform(const Endpoint& endpoint, const HttpRequest& request,
                                    const BodySink* sink) {
  return perform(endpoint, request, request.headers, sink);
}

HttpResponse HttpTransport::perform(const Endpoint& endpoint, const HttpRequest& request,
                                    const HeaderList& request_headers, const BodySink* sink) {
  HttpResponse response;
  // The handle leaves the pool for this call only, so no other thread touches it; the success and
  // failure paths below both end in give_back.
  CURL* curl = static_cast<CURL*>(take_handle());
  Exchange ex;
  ex.curl = curl;
  ex.response = &response;
  ex.sink = sink;
  ex.max_body_bytes = config_.max_body_bytes;
  // request_timeout_ms bounds silence, not the whole exchange: a long transfer that keeps moving
  // bytes is never cut.
  ex.idle_limit = std::chrono::milliseconds(config_.request_timeout_ms);
  ex.last_activity = std::chrono::steady_clock::now();
  // Points at the request's callback, which outlives the transfer because request is held by
  // reference for the whole call.
  ex.abort = &request.abort;

  std::string url = endpoint.scheme_and_authority + endpoint.base_path + request.path;
  const std::string query = build_query_string(request.query);
  if (!query.empty()) url += "?" + query;

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request_headers) {
    if (lower(name) == "host") continue;  // curl sends Host from the URL, equal to the signed one
    if (lower(name) == "content-type") has_content_type = true;
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  // An empty header value removes curl's own header: without a Content-Type from the caller, a
  // body is sent with none rather than with curl's form-encoded default.
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, config_.connect_timeout_ms);
  // The request time-out is the longest time without data: below 1 byte/s for that long aborts.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Rounded up to whole seconds, at least 1: 2500 ms gives 3 s and 0 ms gives 1 s. It backs up
  // on_progress, which works in milliseconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, (config_.request_timeout_ms + 999) / 1000));
  // 0 sets no limit on the whole transfer; after connecting, the idle watchdog and the low-speed
  // check are the only time-outs.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  // Restricts the transfer to http and https URLs.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    // Set explicitly because a reused handle has been reset; any other method goes through
    // CUSTOMREQUEST with the body as POSTFIELDS.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The size is given so the body is sent whole even when it holds zero bytes or is empty; curl
    // reads the buffer in place, and request keeps it alive until perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }

  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    response.transport_failed = true;
    response.sink_failed = ex.sink_failed;
    response.body_too_large = ex.body_too_large;
    response.aborted = ex.aborted;
    // These codes fail before any byte of the request is sent, which is what allows a
    // non-idempotent call to be tried again.
    response.request_unsent = rc == CURLE_COULDNT_RESOLVE_PROXY ||
                              rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
                              rc == CURLE_SSL_CONNECT_ERROR;
    // The first matching cause names the failure: an abort, a refused sink or a cap surfaces from
    // curl only as a generic callback or write error, which would hide the reason.
    if (ex.aborted) {
      response.transport_error = "aborted by the caller";
    } else if (ex.sink_failed) {
      response.transport_error = "writing the body failed";
    } else if (ex.body_too_large) {
      response.transport_error = "the answer's body is larger than the client takes";
    } else if (ex.idle_timeout) {
      response.transport_error = "Timeout was reached: no data within the request time-out";
    } else {
      response.transport_error = curl_easy_strerror(rc);
    }
  }
  // Read on failure too: status stays 0 when no status line arrived, and is the answer's code when
  // the transfer broke off in the body.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // Freed only after the transfer, since curl uses the list while it runs; the response code above
  // is read before give_back resets the handle.
  curl_slist_free_all(headers);
  give_back(curl);
  return response;
}

}  // namespace tolvane::cloud
