#pragma once
// The common road of every cloud call: endpoint, signing, sending with the layer's retry rules and
// turning an error answer into a CallError. Each client (S3, DynamoDB, Lambda, Cognito) holds one.
// Immutable after construction and safe for concurrent calls; `with_logger` makes a copy that
// shares the transport and credentials but logs elsewhere (the log uploader uses the default
// logger so that its own failures never come back into the upload sink). Bodies and the
// Authorization and X-Amz-Security-Token headers are never logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include "tolvane/common/cloud/client_configuration.hpp"
#include "tolvane/common/cloud/credentials_provider.hpp"
#include "tolvane/common/cloud/http_transport.hpp"
#include "tolvane/common/cloud/outcome.hpp"
#include "tolvane/common/loggers.hpp"

namespace tolvane::cloud {

// How a service words its errors.
enum class ErrorStyle { Json, Xml, Lambda };

struct ServiceDescription {
  std::string signing_name;  // "s3", "dynamodb", "lambda", "cognito-identity"
  std::string env_suffix;    // "S3", "DYNAMODB", "LAMBDA", "COGNITO_IDENTITY"
  std::string host_prefix;   // "s3", "dynamodb", "lambda", "cognito-identity"
  ErrorStyle error_style = ErrorStyle::Json;
  bool s3_path_signing = false;  // S3 signs the path as sent and the payload as UNSIGNED-PAYLOAD
};

// Whether sending a request twice leaves what sending it once leaves. Every operation declares it.
enum class Idempotency { Idempotent, NotIdempotent };

class ServiceCaller {
 public:
  // `credentials` may be empty: the calls then go unsigned (Cognito's anonymous operations).
  ServiceCaller(ServiceDescription service, const ClientConfiguration& config,
                std::shared_ptr<CredentialsProvider> credentials,
                std::shared_ptr<spdlog::logger> logger);

  // Sends the request, attempting it again (up to config().max_attempts times) after a throttling
  // answer, an answer of expired credentials (once, with fresh ones), a 5xx answer or a transport
  // error. A call that is not idempotent is attempted again only where the earlier attempt
  // provably did not run: the request never reached the server (no name, no connection, no TLS
  // session), or the service refused it unrun (throttled, expired credentials). A body larger than
  // its cap fails the call at once ("ResponseTooLarge").
  Outcome<HttpResponse> call(const std::string& operation, Idempotency idempotency,
                             const HttpRequest& request, const BodySink* sink = nullptr) const;

  ServiceCaller with_logger(std::shared_ptr<spdlog::logger> logger) const;

  // The request as it would be sent at `now` with `credentials` (signature checks).
  SignableRequest signed_request(const HttpRequest& request, const AwsCredentials& credentials,
                                 std::chrono::system_clock::time_point now) const;

  const Endpoint& endpoint() const { return endpoint_; }
  const ClientConfiguration& config() const { return config_; }

  // Where the waits between attempts go; tests shorten them. Default: 50 ms, doubling.
  static std::chrono::milliseconds backoff(int attempt);

  // Requests sent for an operation ("PutItem", "GetObject", ...), every attempt counted, by all
  // callers of the process since the last reset. Tests read them to see what went on the wire.
  static uint64_t request_count(const std::string& operation);
  static void reset_request_counts();

 private:
  CallError parse_error(const HttpResponse& response) const;

  ServiceDescription service_;
  ClientConfiguration config_;
  Endpoint endpoint_;
  SigV4Signer signer_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<CredentialsProvider> credentials_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Throttling answers, worth another attempt.
bool is_throttling_error(const std::string& name, long http_status);
// Answers that mean the temporary credentials ran out.
bool is_expired_token_error(const std::string& name);

}  // namespace tolvane::cloud
