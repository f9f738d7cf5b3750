/*
 * Speaks Cognito Identity's JSON 1.1 protocol through a ServiceCaller built without a credentials
 * provider. post sets the target header, runs the call and accepts only a JSON object as the
 * answer. get_id and get_credentials_for_identity check the fields they need and turn missing or
 * mistyped ones into InvalidResponse errors.
 */
#include "tolvane/common/cloud/cognito_identity_client.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace tolvane::cloud {

namespace {
const ServiceDescription kCognito{"cognito-identity", "COGNITO_IDENTITY", "cognito-identity",
                                  ErrorStyle::Json, false};

// The status is 200 because the HTTP exchange succeeded; only the content of the answer was
// unusable.
CallError bad_answer(const std::string& what) { return {"InvalidResponse", what, 200}; }
}  // namespace

CognitoIdentityClient::CognitoIdentityClient(const ClientConfiguration& config,
                                             std::shared_ptr<spdlog::logger> logger)
    : caller_(kCognito, config, nullptr, std::move(logger)) {}

Outcome<nlohmann::json> CognitoIdentityClient::post(const std::string& target,
                                                    const nlohmann::json& body) const {
  HttpRequest request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", "AWSCognitoIdentityService." + target}};
  request.body = body.dump();
  // GetCredentialsForIdentity reads; a GetId sent twice makes one more anonymous identity that
  // nobody uses, which harms nothing, so both are retried like reads.
  auto outcome = caller_.call(target, Idempotency::Idempotent, request);
  if (!outcome) return Outcome<nlohmann::json>::fail(outcome.error(), outcome.attempts());
  // Parsing without exceptions yields a discarded value for malformed text, which fails the
  // is_object check below.
  auto j = nlohmann::json::parse(outcome.result().body, nullptr, false);
  if (!j.is_object())
    return Outcome<nlohmann::json>::fail(bad_answer(target + " answered no JSON object"));
  return Outcome<nlohmann::json>::ok(std::move(j), outcome.attempts());
}

Outcome<std::string> CognitoIdentityClient::get_id(const std::string& account_id,
                                                   const std::string& identity_pool_id) const {
  nlohmann::json body{{"IdentityPoolId", identity_pool_id}};
  // AccountId is sent only when non-empty, so an empty account id leaves the field out.
  if (!account_id.empty()) body["AccountId"] = account_id;
  auto answer = post("GetId", body);
  if (!answer) return Outcome<std::string>::fail(answer.error(), answer.attempts());
  const auto& j = answer.result();
  if (!j.contains("IdentityId") || !j["IdentityId"].is_string()) {
    return Outcome<std::string>::fail(bad_answer("GetId answered without IdentityId"));
  }
  return Outcome<std::string>::ok(j["IdentityId"].get<std::string>(), answer.attempts());
}

Outcome<AwsCredentials> CognitoIdentityClient::get_credentials_for_identity(
    const std::string& identity_id) const {
  auto answer = post("GetCredentialsForIdentity", {{"IdentityId", identity_id}});
  if (!answer) return Outcome<AwsCredentials>::fail(answer.error(), answer.attempts());
  const auto& j = answer.result();
  if (!j.contains("Credentials") || !j["Credentials"].is_object()) {
    return Outcome<AwsCredentials>::fail(
        bad_answer("GetCredentialsForIdentity answered without Credentials"));
  }
  const auto& c = j["Credentials"];
  AwsCredentials creds;
  try {
    creds.access_key_id = c.at("AccessKeyId").get<std::string>();
    creds.secret_access_key = c.at("SecretKey").get<std::string>();
    // A missing SessionToken becomes an empty string instead of an error.
    creds.session_token = c.value("SessionToken", std::string());
    // Expiration is seconds since the epoch, possibly with a fraction.
    const double expiration = c.at("Expiration").get<double>();
    // Rounds to whole milliseconds, e.g. an Expiration of 1700000000.5 becomes 1700000000500 ms
    // after the epoch.
    creds.expiration = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(static_cast<long long>(std::llround(expiration * 1000.0))));
  } catch (const nlohmann::json::exception&) {
    return Outcome<AwsCredentials>::fail(
        bad_answer("GetCredentialsForIdentity answered incomplete Credentials"));
  }
  return Outcome<AwsCredentials>::ok(std::move(creds), answer.attempts());
}

}  // namespace tolvane::cloud
