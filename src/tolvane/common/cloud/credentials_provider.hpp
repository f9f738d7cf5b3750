#pragma once
// Sources of the credentials that sign requests. All providers are safe to call from any thread.
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "tolvane/common/cloud/aws_credentials.hpp"
#include "tolvane/common/cloud/outcome.hpp"

namespace tolvane::cloud {

class CognitoIdentityClient;

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Credentials that are valid now, fetched when missing or about to expire.
  virtual Outcome<AwsCredentials> get_credentials() = 0;
  // The service said the credentials expired: the next get_credentials fetches new ones.
  virtual void expire() {}
};

// Fixed credentials (tests, signature checks).
class StaticCredentialsProvider : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(AwsCredentials credentials)
      : credentials_(std::move(credentials)) {}
  Outcome<AwsCredentials> get_credentials() override {
    return Outcome<AwsCredentials>::ok(credentials_);
  }

 private:
  AwsCredentials credentials_;
};

// Anonymous (unauthenticated) credentials from a Cognito identity pool. Keeps the identity id for
// its whole life and fetches new temporary credentials before they expire (a margin of a minute,
// or half their lifetime for short-lived ones) or after the service reported them expired.
// One mutex guards the cache and is held while fetching, so concurrent callers fetch once.
class CognitoAnonymousCredentialsProvider : public CredentialsProvider {
 public:
  CognitoAnonymousCredentialsProvider(std::string account_id, std::string identity_pool_id,
                                      std::shared_ptr<CognitoIdentityClient> cognito,
                                      std::shared_ptr<spdlog::logger> logger);

  Outcome<AwsCredentials> get_credentials() override;
  void expire() override;

  std::string identity_id();

 private:
  bool fresh_locked() const;

  std::string account_id_;
  std::string identity_pool_id_;
  std::shared_ptr<CognitoIdentityClient> cognito_;
  std::shared_ptr<spdlog::logger> logger_;

  std::mutex mutex_;
  std::string identity_id_;
  AwsCredentials credentials_;
  std::chrono::system_clock::time_point refresh_at_{};
};

}  // namespace tolvane::cloud
