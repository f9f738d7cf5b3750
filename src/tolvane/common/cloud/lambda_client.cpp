/*
 * Sends one synchronous Lambda Invoke as a POST through a ServiceCaller and turns the raw answer
 * into an InvokeResult: status code, payload, and the function-error and log-result headers when
 * present.
 */
#include "tolvane/common/cloud/lambda_client.hpp"

namespace tolvane::cloud {

namespace {
const ServiceDescription kLambda{"lambda", "LAMBDA", "lambda", ErrorStyle::Lambda, false};
}

LambdaClient::LambdaClient(const ClientConfiguration& config,
                           std::shared_ptr<CredentialsProvider> credentials,
                           std::shared_ptr<spdlog::logger> logger)
    : caller_(kLambda, config, std::move(credentials), std::move(logger)) {}

Outcome<InvokeResult> LambdaClient::invoke(const std::string& function_name, std::string payload,
                                           const std::string& content_type) const {
  HttpRequest request;
  request.method = "POST";
  request.path = "/2015-03-31/functions/" + uri_encode(function_name, false) + "/invocations";
  request.headers = {{"Content-Type", content_type}, {"X-Amz-Log-Type", "Tail"}};
  request.body = std::move(payload);
  // Passed as NotIdempotent: an invocation that may have reached the service is not sent again,
  // since the function could then run twice.
  auto outcome = caller_.call("Invoke", Idempotency::NotIdempotent, request);
  if (!outcome) return Outcome<InvokeResult>::fail(outcome.error(), outcome.attempts());
  auto& response = outcome.result();
  InvokeResult result;
  // A successful outcome can still carry a failure of the function itself; it shows in
  // function_error, with the error object as payload.
  result.status_code = response.status;
  result.payload = std::move(response.body);
  if (const auto* v = response.header("x-amz-function-error")) result.function_error = *v;
  if (const auto* v = response.header("x-amz-log-result")) result.log_result = *v;
  return Outcome<InvokeResult>::ok(std::move(result), outcome.attempts());
}

}  // namespace tolvane::cloud
