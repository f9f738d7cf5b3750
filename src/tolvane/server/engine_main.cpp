/*
 * Runs the Engine program: process and logger set-up, the command line, the settings, the server's
 * frame loop, then teardown.
 */
#include "tolvane/server/engine_main.hpp"

#include <cstdio>
#include <exception>
#include <memory>

#include "tolvane/common/command_line.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/platform.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/server.hpp"

namespace tolvane {

int engine_main(int argc, char** argv) {
  ignore_broken_pipe_signal();
  register_engine_loggers();
  create_loggers();
  const auto logger = get_logger("main");
  // A value here means the program ends without a window, such as after the help or a bad command
  // line; the loggers are shut down first.
  if (auto exit_code = handle_command_line(argc, argv, "tolvane_engine",
                                           "Tolvane Engine, the GUI server", "Print help")) {
    shutdown_loggers();
    return *exit_code;
  }

  int result = 0;
  try {
    Config::create_instance();
    const std::shared_ptr<ConfigStruct> config = Config::config_struct();
    apply_console_log_level(config->loglevel);
    auto server = std::make_shared<Server>();
    server->custom_main_loop();
    logger->debug("Teardown...");
    // The server is released while the settings instance still exists.
    server.reset();
  } catch (const std::exception& e) {
    // A window that cannot be made, or settings that cannot be read: nothing to draw in.
    logger->critical("Tolvane Engine cannot start: {}", e.what());
    std::fprintf(stderr, "Tolvane Engine cannot start: %s\n", e.what());
    result = 1;
  }
  // Runs after a failure too, so settings and loggers are released on both paths.
  Config::destroy_instance();
  logger->debug("Teardown complete");
  shutdown_loggers();
  return result;
}

}  // namespace tolvane
