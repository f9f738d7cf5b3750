// Tolvane Explorer: the "GUI client" that views, tags and listens to collections.
#include <exception>
#include <iostream>
#include <memory>

#include <spdlog/spdlog.h>

#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/client.hpp"
#include "tolvane/client/close_signals.hpp"
#include "tolvane/common/cloud/cloud_layer.hpp"
#include "tolvane/common/command_line.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/platform.hpp"
#include "tolvane/common/settings/config.hpp"

namespace {

// Stops and releases the public backend once the window (and every other holder) is gone.
void release_public_backend() {
  std::shared_ptr<tolvane::AwsBackendClient> backend;
  {
    std::lock_guard lock(tolvane::tol_backend_mutex);
    backend = std::move(tolvane::tol_backend);
  }
  if (!backend) return;
  backend->request_stop();
  backend->join_load_collection_worker();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane;
  ignore_broken_pipe_signal();
  spdlog::set_level(spdlog::level::debug);
  register_explorer_loggers();
  create_loggers();
  auto logger = get_logger("main");
  if (auto exit_code = handle_command_line(argc, argv, "tolvane_explorer",
                                           "Tolvane Explorer, the GUI client", "Print usage")) {
    shutdown_loggers();
    return *exit_code;
  }
  install_close_signal_handlers();

  int exit_code = 0;
  {
    // Held before any thread starts and until every client of the cloud layer is gone.
    const cloud::CloudLayerRef cloud_layer = cloud::acquire_cloud_layer();
    try {
      Config::create_instance();
      apply_console_log_level(Config::config_struct()->loglevel);
      logger->trace("Creating client...");
      auto client = std::make_shared<Client>();
      logger->trace("Starting main loop...");
      client->MainLoop();
      logger->debug("Teardown...");
      client.reset();
    } catch (const std::exception& e) {
      logger->critical("{}", e.what());
      std::cerr << "Tolvane Explorer: " << e.what() << std::endl;
      exit_code = 1;
    }
    release_public_backend();
    Config::destroy_instance();
  }
  // At info level, so that a run at the default console level shows that it ended cleanly.
  logger->info("Teardown complete");
  logger.reset();
  shutdown_loggers();
  return exit_code;
}
