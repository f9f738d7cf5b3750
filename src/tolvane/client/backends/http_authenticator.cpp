/*
 * Logs in to a plain HTTP backend, where there is nothing to authenticate: login only makes sure
 * the backend's settings entry exists and writes the settings when it adds one. Logout only logs.
 */
#include "tolvane/client/backends/http_authenticator.hpp"

#include <algorithm>

#include "tolvane/client/backends/login_support.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/settings/http_backend_config.hpp"

namespace tolvane {

HttpAuthenticator::HttpAuthenticator(const std::string& name) : BaseAuthenticator(name) {
  logger = child_logger_or_parent("HttpAuth", name);
  logger->debug("HttpAuthenticator constructor");
}

HttpAuthenticator::~HttpAuthenticator() { logger->debug("HttpAuthenticator destructor"); }

// The credentials are ignored; only `settings` matters.
void HttpAuthenticator::login(const BaseCredentials& /*credentials*/, YAML::Node settings) {
  logger->debug("http backend doesn't need to authenticate");
  HttpBackendConfig config(settings);

  // The edit lock is held until the function returns, across the check, the append and the write,
  // so two logins cannot both add the same host and port.
  const auto lock = Config::edit_lock();
  const auto config_struct = Config::config_struct();
  auto& entries = config_struct->http_backends;
  const bool known = std::any_of(entries.begin(), entries.end(), [&config](const auto& entry) {
    return entry.host == config.host && entry.port == config.port;
  });
  // A known backend leaves the settings and their file untouched.
  if (known) return;
  entries.push_back(std::move(config));
  logger->debug("Adding http backend to config");
  // The settings are written to disk only after an entry has been added.
  Config::write_instance();
}

void HttpAuthenticator::logout() { logger->debug("http backend doesn't need to authenticate"); }

}  // namespace tolvane
