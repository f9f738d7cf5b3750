/*
 * Caches anonymous Cognito credentials behind one mutex. get_credentials returns the cached set
 * until refresh_at_. After that it obtains an identity id once through GetId, fetches new
 * credentials for it and derives the next refresh time from their expiry. expire clears
 * refresh_at_ to force the next call to fetch.
 */
#include "tolvane/common/cloud/credentials_provider.hpp"

#include <algorithm>

#include "tolvane/common/cloud/cognito_identity_client.hpp"
#include "tolvane/common/cloud/service_caller.hpp"

namespace tolvane::cloud {

CognitoAnonymousCredentialsProvider::CognitoAnonymousCredentialsProvider(
    std::string account_id, std::string identity_pool_id,
    std::shared_ptr<CognitoIdentityClient> cognito, std::shared_ptr<spdlog::logger> logger)
    : account_id_(std::move(account_id)),
      identity_pool_id_(std::move(identity_pool_id)),
      cognito_(std::move(cognito)),
      logger_(logger ? std::move(logger) : default_or_silent_logger()) {}

bool CognitoAnonymousCredentialsProvider::fresh_locked() const {
  return !credentials_.empty() && std::chrono::system_clock::now() < refresh_at_;
}

Outcome<AwsCredentials> CognitoAnonymousCredentialsProvider::get_credentials() {
  std::lock_guard lock(mutex_);
  if (fresh_locked()) return Outcome<AwsCredentials>::ok(credentials_);

  if (identity_id_.empty()) {
    logger_->debug("Getting a Cognito identity id");
    auto id = cognito_->get_id(account_id_, identity_pool_id_);
    if (!id) return Outcome<AwsCredentials>::fail(id.error(), id.attempts());
    identity_id_ = id.result();
  }
  logger_->debug("Getting Cognito credentials for identity {}", identity_id_);
  auto creds = cognito_->get_credentials_for_identity(identity_id_);
  // A failed fetch leaves the previous cache and identity id untouched.
  if (!creds) return creds;

  const auto now = std::chrono::system_clock::now();
  const auto lifetime = creds.result().expiration - now;
  // Fetch again a minute before they expire, or at half-life when they live less than two minutes.
  const auto margin =
      std::min<std::chrono::system_clock::duration>(std::chrono::minutes(1), lifetime / 2);
  credentials_ = creds.result();
  refresh_at_ = credentials_.expiration - margin;
  return creds;
}

void CognitoAnonymousCredentialsProvider::expire() {
  std::lock_guard lock(mutex_);
  // The epoch is in the past, so fresh_locked is false until the next successful fetch.
  refresh_at_ = {};
}

std::string CognitoAnonymousCredentialsProvider::identity_id() {
  std::lock_guard lock(mutex_);
  return identity_id_;
}

}  // namespace tolvane::cloud
