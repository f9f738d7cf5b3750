/*
 * Handles a StoreError where it is caught: log_store_error logs the cause, if any, then the
 * message, while throw_store_error logs only the cause and throws the message.
 */
#include "tolvane/common/collection/store_result.hpp"

namespace tolvane {

void log_store_cause(const std::shared_ptr<spdlog::logger>& logger, const StoreError& error) {
  if (!error.cause.empty()) logger->log(error.cause_level, error.cause);
}

void log_store_error(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                     const StoreError& error) {
  log_store_cause(logger, error);
  logger->log(level, error.message);
}

void throw_store_error(const std::shared_ptr<spdlog::logger>& logger, const StoreError& error) {
  log_store_cause(logger, error);
  // The message is not logged here; it travels in the std::runtime_error.
  throw std::runtime_error(error.message);
}

}  // namespace tolvane
