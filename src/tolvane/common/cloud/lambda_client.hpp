#pragma once
// AWS Lambda Invoke, synchronous, with the log tail. Safe for concurrent calls from any thread (the
// job's heartbeat and the job thread share one).
#include <memory>
#include <string>

#include "tolvane/common/cloud/service_caller.hpp"

namespace tolvane::cloud {

struct InvokeResult {
  long status_code = 0;
  std::string payload;         // the function's answer (or its error object)
  std::string function_error;  // X-Amz-Function-Error: empty, "Handled" or "Unhandled"
  std::string log_result;      // X-Amz-Log-Result: base64 of the log tail
};

class LambdaClient {
 public:
  LambdaClient(const ClientConfiguration& config, std::shared_ptr<CredentialsProvider> credentials,
               std::shared_ptr<spdlog::logger> logger);

  // Log type Tail; no invocation type (the service's synchronous default).
  Outcome<InvokeResult> invoke(const std::string& function_name, std::string payload,
                               const std::string& content_type = "application/json") const;

 private:
  ServiceCaller caller_;
};

}  // namespace tolvane::cloud
