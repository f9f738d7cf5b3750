/*
 * Resolves a service's endpoint, turns error answers into CallError values, counts requests per
 * operation across the process, and runs the retry loop behind every cloud call. call() signs each
 * attempt anew, restarts the optional body sink, sends through the shared transport and sorts the
 * answer into success, a final failure or another attempt. An error answer goes through
 * parse_error, which reads XML or JSON by the service's ErrorStyle and then falls back to a name
 * built from the HTTP status. The counters live in one mutex-guarded map shared by all callers,
 * which is why request_count and reset_request_counts are static.
 */
#include "tolvane/common/cloud/service_caller.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvane::cloud {

// --- Endpoints and errors ---

std::string resolve_endpoint(const ClientConfiguration& config, const std::string& env_suffix,
                             const std::string& host_prefix) {
  // The service-specific variable wins over AWS_ENDPOINT_URL, and a variable set to an empty
  // string counts as unset. Either value is returned exactly as written, scheme included.
  const std::string specific = "AWS_ENDPOINT_URL_" + env_suffix;
  if (const char* v = std::getenv(specific.c_str()); v && *v) return v;
  if (const char* v = std::getenv("AWS_ENDPOINT_URL"); v && *v) return v;
  if (host_prefix == "s3" && config.region == "us-east-1") {
    return config.scheme + "://s3.amazonaws.com";  // the global endpoint serves us-east-1
  }
  return fmt::format("{}://{}.{}.amazonaws.com", config.scheme, host_prefix, config.region);
}

std::string CallError::describe() const {
  return fmt::format("{}: {} (HTTP {})", name, message, http_status);
}

bool is_throttling_error(const std::string& name, long http_status) {
  static const char* const kNames[] = {"Throttling",
                                       "ThrottlingException",
                                       "ThrottledException",
                                       "RequestThrottledException",
                                       "TooManyRequestsException",
                                       "ProvisionedThroughputExceededException",
                                       "RequestLimitExceeded",
                                       "TransactionInProgressException",
                                       "SlowDown",
                                       "RequestThrottled",
                                       "BandwidthLimitExceeded",
                                       "EC2ThrottledException",
                                       "PriorRequestNotComplete"};
  // A 429 status is throttling whatever name the body gives, even an empty one.
  if (http_status == 429) return true;
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

bool is_expired_token_error(const std::string& name) {
  return name == "ExpiredToken" || name == "ExpiredTokenException" || name == "RequestExpired";
}

namespace {

// Finds the first exact "<tag>" and the first closing tag after it. Either one missing gives an
// empty string, which parse_error later replaces with a status-based name.
std::string xml_element(const std::string& xml, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const auto b = xml.find(open);
  if (b == std::string::npos) return {};
  const auto e = xml.find(close, b);
  if (e == std::string::npos) return {};
  std::string text = xml.substr(b + open.size(), e - b - open.size());
  // The five predefined entities are all S3 messages use.
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  // "&amp;" comes last so that each entity is decoded only once: "&amp;lt;" becomes "&lt;", not
  // "<".
  for (const auto& [from, to] : kEntities) {
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + 1)) {
      text.replace(p, std::string(from).size(), to);
    }
  }
  return text;
}

// "com.amazonaws.dynamodb.v20120810#ConditionalCheckFailedException" -> the part after '#';
// "ResourceNotFoundException:http://..." -> the part before ':'.
std::string error_name_suffix(std::string type) {
  // The colon cut happens first, so a '#' that appears after the colon never decides the name.
  if (const auto colon = type.find(':'); colon != std::string::npos) type.erase(colon);
  if (const auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  return type;
}

// Gives a name only when the answer supplied none, for example a HEAD 404 that has no body.
std::string status_error_name(long status) {
  switch (status) {
    case 400:
      return "BadRequest";
    case 403:
      return "AccessDenied";
    case 404:
      return "NotFound";
    case 416:
      return "InvalidRange";
    default:
      return fmt::format("HttpError{}", status);
  }
}

}  // namespace

CallError ServiceCaller::parse_error(const HttpResponse& response) const {
  CallError err;
  err.http_status = response.status;
  if (service_.error_style == ErrorStyle::Xml) {
    err.name = xml_element(response.body, "Code");
    err.message = xml_element(response.body, "Message");
  } else {
    // For Lambda the x-amzn-errortype header comes first. The JSON keys below only fill a name
    // that is still empty.
    if (service_.error_style == ErrorStyle::Lambda) {
      if (const auto* t = response.header("x-amzn-errortype")) err.name = error_name_suffix(*t);
    }
    // Parsing does not throw on a malformed body. The result is then not an object, so both key
    // loops are skipped.
    const auto j = nlohmann::json::parse(response.body, nullptr, false);
    if (j.is_object()) {
      // Keys are tried in this order, and the first one holding a string wins. Values that are not
      // strings are ignored.
      for (const char* key : {"__type", "Type", "code"}) {
        if (err.name.empty() && j.contains(key) && j[key].is_string()) {
          err.name = error_name_suffix(j[key].get<std::string>());
        }
      }
      for (const char* key : {"message", "Message", "errorMessage"}) {
        if (err.message.empty() && j.contains(key) && j[key].is_string()) {
          err.message = j[key].get<std::string>();
        }
      }
    }
  }
  // A 404 with no usable body becomes "NotFound", and a 502 becomes "HttpError502".
  if (err.name.empty()) err.name = status_error_name(response.status);
  return err;
}

// --- Request counts ---

namespace {

struct RequestCounts {
  std::mutex mutex;
  std::map<std::string, uint64_t> by_operation;
};

RequestCounts& request_counts() {
  // A function-local static is built once, and its construction is thread-safe, so the counters
  // exist from the first count on.
  static RequestCounts counts;
  return counts;
}

void count_request(const std::string& operation) {
  auto& counts = request_counts();
  std::lock_guard lock(counts.mutex);
  // operator[] creates the entry at zero, so the first request for an operation counts 1.
  ++counts.by_operation[operation];
}

}  // namespace

uint64_t ServiceCaller::request_count(const std::string& operation) {
  auto& counts = request_counts();
  std::lock_guard lock(counts.mutex);
  // Uses find instead of operator[], so reading an unseen operation returns 0 without adding an
  // entry.
  const auto it = counts.by_operation.find(operation);
  return it == counts.by_operation.end() ? 0 : it->second;
}

void ServiceCaller::reset_request_counts() {
  auto& counts = request_counts();
  std::lock_guard lock(counts.mutex);
  counts.by_operation.clear();
}

// --- Calls ---

ServiceCaller::ServiceCaller(ServiceDescription service, const ClientConfiguration& config,
                             std::shared_ptr<CredentialsProvider> credentials,
                             std::shared_ptr<spdlog::logger> logger)
    : service_(std::move(service)),
      config_(config),
      endpoint_(
          Endpoint::parse(resolve_endpoint(config, service_.env_suffix, service_.host_prefix))),
      signer_(service_.signing_name, config.region, !service_.s3_path_signing),
      transport_(std::make_shared<HttpTransport>(config)),
      credentials_(std::move(credentials)),
      logger_(logger ? std::move(logger) : default_or_silent_logger()) {}

ServiceCaller ServiceCaller::with_logger(std::shared_ptr<spdlog::logger> logger) const {
  // The copy holds the same shared_ptrs to the transport and the credentials provider. Only the
  // logger pointer is replaced, and an empty one falls back as in the constructor.
  ServiceCaller copy = *this;
  copy.logger_ = logger ? std::move(logger) : default_or_silent_logger();
  return copy;
}

std::chrono::milliseconds ServiceCaller::backoff(int attempt) {
  // The shift is capped at 5: attempt 1 waits 100 ms, attempt 2 waits 200 ms, and attempt 5 or
  // later waits 1600 ms.
  return std::chrono::milliseconds(50 << std::min(attempt, 5));
}

SignableRequest ServiceCaller::signed_request(const HttpRequest& request,
                                              const AwsCredentials& credentials,
                                              std::chrono::system_clock::time_point now) const {
  SignableRequest s;
  s.method = request.method;
  // Requests carry paths relative to the endpoint, and the endpoint's base path is prefixed here
  // so the signature covers the full path.
  s.path = endpoint_.base_path + request.path;
  s.query = request.query;
  s.headers = request.headers;
  s.headers.emplace(s.headers.begin(), "Host", endpoint_.host);
  if (service_.s3_path_signing) {
    // The signer signs every header, so this header is covered by the signature as well. Other
    // services hash the actual body instead.
    s.payload_hash = "UNSIGNED-PAYLOAD";
    s.headers.emplace_back("x-amz-content-sha256", s.payload_hash);
  } else {
    s.payload_hash = sha256_hex(request.body);
  }
  signer_.sign(s, credentials, now);
  return s;
}

Outcome<HttpResponse> ServiceCaller::call(const std::string& operation, Idempotency idempotency,
                                          const HttpRequest& request, const BodySink* sink) const {
  const bool idempotent = idempotency == Idempotency::Idempotent;
  // A max_attempts of zero or below still sends one attempt.
  const int max_attempts = std::max(1, config_.max_attempts);
  // Credentials are refreshed at most once per call, so a second expired-token answer ends the
  // call.
  bool refreshed_credentials = false;
  CallError last_error;
  int attempt = 0;
  while (attempt < max_attempts) {
    ++attempt;
    // Each attempt has its own headers (signed anew); the request, body included, is not copied.
    HeaderList headers;
    if (credentials_) {
      auto creds = credentials_->get_credentials();
      // A failure to obtain credentials ends the call at once with the provider's own error and no
      // retry.
      if (!creds) return Outcome<HttpResponse>::fail(creds.error(), attempt);
      // Signing inside the loop gives each attempt its own X-Amz-Date and the provider's current
      // credentials.
      headers = signed_request(request, creds.result(), std::chrono::system_clock::now()).headers;
    } else {
      headers = request.headers;
      headers.emplace(headers.begin(), "Host", endpoint_.host);
    }
    // The sink is restarted before every attempt, so a retried download does not append to an
    // earlier partial body. A failed restart ends the call.
    if (sink && sink->restart && !sink->restart()) {
      return Outcome<HttpResponse>::fail({"BodySinkError", "cannot restart the body sink", 0},
                                         attempt);
    }

    // The count is taken before sending, so attempts that fail in transport are counted too.
    count_request(operation);
    HttpResponse response = transport_->perform(endpoint_, request, headers, sink);
    // An abort, a sink failure or an oversized body ends the call without retrying, whatever the
    // idempotency.
    if (response.aborted) {
      return Outcome<HttpResponse>::fail({"Aborted", response.transport_error, response.status},
                                         attempt);
    }
    if (response.sink_failed) {
      return Outcome<HttpResponse>::fail(
          {"BodySinkError", "writing the body failed", response.status}, attempt);
    }
    if (response.body_too_large) {
      return Outcome<HttpResponse>::fail(
          {"ResponseTooLarge", response.transport_error, response.status}, attempt);
    }
    bool retry = false;
    if (response.transport_failed) {
      last_error = {"TransportError", response.transport_error, response.status};
      // A request that may have reached the server may have run there.
      retry = idempotent || response.request_unsent;
    } else if (response.status >= 200 && response.status < 300) {
      logger_->debug("{} {}: HTTP {}", service_.signing_name, operation, response.status);
      return Outcome<HttpResponse>::ok(std::move(response), attempt);
    } else {
      last_error = parse_error(response);
      // Throttling is retried even for non-idempotent calls. This check runs before the 5xx check,
      // so a throttling 503 retries either way.
      if (is_throttling_error(last_error.name, response.status)) {
        retry = true;  // refused unrun
      } else if (response.status >= 500) {
        retry = idempotent;
      } else if (credentials_ && !refreshed_credentials &&
                 is_expired_token_error(last_error.name)) {
        // After expire(), the next attempt's get_credentials call is what supplies the credentials
        // for the retry.
        credentials_->expire();
        refreshed_credentials = true;
        retry = true;
      }
    }
    logger_->debug("{} {}: {}", service_.signing_name, operation, last_error.describe());
    // Leaving here keeps last_error, so the final failure reports the last answer or transport
    // error seen.
    if (!retry || attempt >= max_attempts) break;
    // The abort callback is checked only between attempts, before the wait, and never during one.
    if (request.abort && request.abort()) {
      return Outcome<HttpResponse>::fail({"Aborted", "aborted by the caller", 0}, attempt);
    }
    logger_->warn("Retrying {} {} after {} (attempt {} of {})", service_.signing_name, operation,
                  last_error.name, attempt + 1, max_attempts);
    // The wait blocks the calling thread.
    std::this_thread::sleep_for(backoff(attempt));
  }
  // attempt is the number of attempts actually sent, so it equals max_attempts when every retry
  // was used up.
  return Outcome<HttpResponse>::fail(last_error, attempt);
}

}  // namespace tolvane::cloud
