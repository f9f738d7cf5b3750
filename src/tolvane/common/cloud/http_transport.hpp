#pragma once
// One HTTP exchange over libcurl with the layer's time-outs. Keeps a locked pool of curl handles so
// that connections are reused and any number of threads may call `perform` at once (each call takes
// a handle of its own). Logs nothing: what is worth logging is decided by the service caller.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolvane/common/cloud/client_configuration.hpp"
#include "tolvane/common/cloud/cloud_layer.hpp"
#include "tolvane/common/cloud/sigv4_signer.hpp"

namespace tolvane::cloud {

// Error answers are parsed for their code and message only: a larger body fails the exchange.
constexpr std::size_t kMaxErrorBodyBytes = std::size_t{1} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";  // percent-encoded, below the endpoint
  QueryList query;         // decoded names and values
  HeaderList headers;      // sent as given (Host is added by the caller that signs)
  std::string body;
  // Asked while the exchange runs (at least once a second, more often while data moves); true
  // aborts it, and the call is not attempted again. Empty: never aborted.
  std::function<bool()> abort;
};

struct HttpResponse {
  long status = 0;                             // 0 when no answer arrived
  std::map<std::string, std::string> headers;  // names in lower case, of the final answer
  std::string body;                            // the body, unless it went to a body sink
  bool transport_failed = false;               // no complete answer (refused, time-out, reset ...)
  std::string transport_error;                 // curl's text for it
  bool sink_failed = false;                    // the body sink refused data (not retried)
  bool body_too_large = false;                 // the answer's body passed its cap (not retried)
  bool aborted = false;                        // the request's abort callback said so (not retried)
  // The request never reached the server: no name, no connection, no TLS session. Only then may
  // a call that is not idempotent be sent again.
  bool request_unsent = false;

  const std::string* header(const std::string& lower_name) const;
};

// Receives the body of a successful (2xx) answer piece by piece; returns false to abort.
// `restart` is called before each attempt so a retried download starts afresh.
struct BodySink {
  std::function<bool()> restart;
  std::function<bool(const char* data, std::size_t size)> write;
};

// Splits "http://host:port/base" into the parts a request needs.
struct Endpoint {
  std::string scheme_and_authority;  // "http://127.0.0.1:4567"
  std::string host;                  // Host header value: "127.0.0.1:4567"
  std::string base_path;             // "" or "/base" (no trailing slash)

  static Endpoint parse(const std::string& url);
};

class HttpTransport {
 public:
  explicit HttpTransport(ClientConfiguration config);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  HttpResponse perform(const Endpoint& endpoint, const HttpRequest& request,
                       const BodySink* sink = nullptr);
  // The same with `headers` sent instead of the request's own (a signed attempt's), so that a
  // retried request is not copied, body and all.
  HttpResponse perform(const Endpoint& endpoint, const HttpRequest& request,
                       const HeaderList& headers, const BodySink* sink = nullptr);

  const ClientConfiguration& config() const { return config_; }

 private:
  void* take_handle();
  void give_back(void* handle);

  ClientConfiguration config_;
  CloudLayerRef layer_;
  std::mutex pool_mutex_;
  std::vector<void*> idle_;
};

std::string build_query_string(const QueryList& query);

}  // namespace tolvane::cloud
