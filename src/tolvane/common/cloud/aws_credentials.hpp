#pragma once
// Temporary or static AWS credentials. A value type; kept in memory only and never logged.
#include <chrono>
#include <string>

namespace tolvane::cloud {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When the service stops accepting them; the epoch for credentials that never expire.
  std::chrono::system_clock::time_point expiration{};

  bool empty() const { return access_key_id.empty(); }
};

}  // namespace tolvane::cloud
