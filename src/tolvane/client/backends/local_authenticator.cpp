/*
 * Adds a local backend to the settings on login; construction and logout only log. Login holds
 * Config::edit_lock() while it scans local_backends by name, appends the populated record when the
 * name is new, and writes the settings file.
 */
#include "tolvane/client/backends/local_authenticator.hpp"

#include "tolvane/client/backends/login_support.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/settings/local_backend_config.hpp"

namespace tolvane {

LocalAuthenticator::LocalAuthenticator(const std::string& name) : BaseAuthenticator(name) {
  logger = child_logger_or_parent("LocalAuth", name);
  logger->debug("LocalAuthenticator constructor");
}

LocalAuthenticator::~LocalAuthenticator() { logger->debug("LocalAuthenticator destructor"); }

void LocalAuthenticator::login(const BaseCredentials& /*credentials*/, YAML::Node settings) {
  logger->debug("local backend doesn't need to authenticate");
  LocalBackendConfig config(settings);

  // The lock spans the name check, the append and the write, so no other holder of this lock can
  // append between the check and the push.
  const auto lock = Config::edit_lock();
  const auto config_struct = Config::config_struct();
  bool known = false;
  // The loop does not stop at the first match, so every same-named entry whose data directory
  // differs is logged.
  for (const LocalBackendConfig& entry : config_struct->local_backends) {
    if (entry.name != config.name) continue;
    known = true;
    if (entry.data_directory != config.data_directory) {
      logger->error("Local backend {} already exists in config with different data_directory",
                    config.name);
    }
  }
  // A known name returns without populating or writing, even when its data directory differs from
  // the stored one.
  if (known) return;
  config.populate();
  config_struct->local_backends.push_back(std::move(config));
  Config::write_instance();
}

void LocalAuthenticator::logout() { logger->debug("local backend doesn't need to authenticate"); }

}  // namespace tolvane
