/*
 * Builds a debug-level upload sink for one login, registers it through add_upload_sink and returns
 * it to the caller.
 */
#include "tolvane/common/cloud/alpha_sink.hpp"

#include "tolvane/common/loggers.hpp"

namespace tolvane {

std::shared_ptr<alpha_sink<std::mutex>> add_alpha_sink(
    std::shared_ptr<AnonAwsAuthenticator> authenticator) {
  auto sink = std::make_shared<alpha_sink<std::mutex>>(authenticator);
  sink->set_level(spdlog::level::debug);
  add_upload_sink(sink);
  return sink;
}

}  // namespace tolvane
