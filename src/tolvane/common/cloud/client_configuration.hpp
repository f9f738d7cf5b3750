#pragma once
// How every cloud client of the layer talks to its service: region, time-outs and retries. A plain
// value shared (as a copy) by the Cognito, S3, DynamoDB and Lambda clients.
#include <cstddef>
#include <string>

namespace tolvane::cloud {

struct ClientConfiguration {
  std::string scheme = "https";
  std::string region = "us-east-1";
  long connect_timeout_ms = 1000;
  // The longest time a request may go without receiving data; a whole transfer has no limit, so
  // large downloads finish.
  long request_timeout_ms = 3000;
  // Attempts per call; only throttling, 5xx answers and transport errors are retried, and a call
  // that is not idempotent only when it provably did not run (see ServiceCaller::call).
  int max_attempts = 3;
  // The largest answer body held in memory (a body sink takes larger downloads); a larger one
  // fails the call. Error answers are held to a much smaller size (kMaxErrorBodyBytes).
  std::size_t max_body_bytes = std::size_t{256} << 20;
};

// The service endpoint, e.g. "https://dynamodb.us-east-1.amazonaws.com". The standard
// AWS_ENDPOINT_URL_<SERVICE> variable (e.g. AWS_ENDPOINT_URL_DYNAMODB) wins over AWS_ENDPOINT_URL,
// which wins over the public endpoint of the region. `env_suffix` is the service's variable suffix
// ("S3", "DYNAMODB", "LAMBDA", "COGNITO_IDENTITY"), `host_prefix` its host prefix.
std::string resolve_endpoint(const ClientConfiguration& config, const std::string& env_suffix,
                             const std::string& host_prefix);

}  // namespace tolvane::cloud
