/*
 * Sets up logging and the Explorer backends for the command-line tools. log_to_stderr runs once at
 * start. connect_public returns a client, either with a fixed anonymous identity and no login, or
 * after an anonymous login whose state it polls. list_backend and load_listed start a backend's
 * worker and then wait on its status. release_public_backend clears the shared tol_backend slot
 * while holding that slot's mutex.
 */
#include "backend_session.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "tolvane/client/backends/collection_roi.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/loggers.hpp"

namespace tolvane::tools {

void log_to_stderr(const char* debug_env) {
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "", std::make_shared<spdlog::sinks::stderr_color_sink_mt>()));
  register_explorer_loggers();
  create_loggers();
  set_sink_level(0, spdlog::level::off);
  add_upload_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  // Sink 0 is silenced and sink 1 gets the level: debug if the variable named by debug_env is set
  // at all, whatever its value, otherwise warn.
  set_sink_level(1, std::getenv(debug_env) != nullptr ? spdlog::level::debug : spdlog::level::warn);
}

std::shared_ptr<AwsBackendClient> connect_public(bool local_records) {
  if (local_records) {
    return std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>(
        "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:none"}));
  }
  auto auth = std::make_shared<AnonAwsAuthenticator>("Tolvane Public");
  auth->login(AnonAwsCredentials{}, YAML::Node());
  // A login still in progress after 60 s is not kLoggedIn either, so a hung login throws just like
  // a failed one.
  wait_until([&] { return auth->get_login_state() != kLoggingIn; }, std::chrono::seconds(60));
  if (auth->get_login_state() != kLoggedIn) {
    throw std::runtime_error("the public backend's login failed");
  }
  return std::make_shared<AwsBackendClient>(auth);
}

void release_public_backend() {
  std::lock_guard lock(tol_backend_mutex);
  tol_backend.reset();
}

bool list_backend(BaseBackendClient& backend, std::string& error) {
  backend.query_tdcs();
  // A listing still LOADING after 300 s is reported as failed, with whatever query error text the
  // backend holds at that moment.
  wait_until([&] { return backend.get_query_status() != BackendStatus::LOADING; },
             std::chrono::seconds(300));
  if (backend.get_query_status() == BackendStatus::FINISHED) return true;
  error = backend.get_query_error();
  return false;
}

LoadOutcome load_listed(BaseBackendClient& backend, const std::string& id, std::string& why) {
  auto roi = std::make_shared<CollectionROI>(id, tolvane_plugins::PortalBounds());
  // A false from load_collection returns before any worker is joined or any status is read.
  if (!backend.load_collection(roi)) return LoadOutcome::not_listed;
  backend.join_load_collection_worker();
  if (backend.get_load_status() == BackendStatus::FINISHED) return LoadOutcome::loaded;
  why = roi->label;
  return LoadOutcome::failed;
}

}  // namespace tolvane::tools
