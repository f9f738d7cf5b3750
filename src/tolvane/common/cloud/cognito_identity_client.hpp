#pragma once
// Cognito Identity's two anonymous operations (JSON 1.1, unsigned): GetId and
// GetCredentialsForIdentity. Safe for concurrent calls.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tolvane/common/cloud/aws_credentials.hpp"
#include "tolvane/common/cloud/service_caller.hpp"

namespace tolvane::cloud {

class CognitoIdentityClient {
 public:
  CognitoIdentityClient(const ClientConfiguration& config, std::shared_ptr<spdlog::logger> logger);

  // The identity id of a new unauthenticated identity in the pool.
  Outcome<std::string> get_id(const std::string& account_id,
                              const std::string& identity_pool_id) const;
  Outcome<AwsCredentials> get_credentials_for_identity(const std::string& identity_id) const;

 private:
  Outcome<nlohmann::json> post(const std::string& target, const nlohmann::json& body) const;

  ServiceCaller caller_;
};

}  // namespace tolvane::cloud
