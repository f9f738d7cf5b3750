#pragma once
// What the developer tools that drive an Explorer backend from the command line share: log lines
// on standard error only, the public backend for the slot, and listing and loading a collection.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/base_backend_client.hpp"

namespace tolvane::tools {

// Polls `pred` until it holds (true) or `limit` has passed (false).
template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Standard output is the tool's own: the Explorer's loggers and the default logger write to
// standard error only, at warning level, or debug when the environment variable `debug_env` is set.
void log_to_stderr(const char* debug_env);

// The public backend for the slot. With `local_records` it is made without a login and answers
// central digests from the Engine's local record store only; otherwise it logs in anonymously
// (throws std::runtime_error "the public backend's login failed" when that fails).
std::shared_ptr<AwsBackendClient> connect_public(bool local_records);

// Empties the public backend slot (before the loggers shut down).
void release_public_backend();

// Lists the backend's collections; false when the listing failed, with its text in `error`.
bool list_backend(BaseBackendClient& backend, std::string& error);

enum class LoadOutcome { loaded, not_listed, failed };
// Loads a listed collection and waits for it; on failure `why` holds the load's reason.
LoadOutcome load_listed(BaseBackendClient& backend, const std::string& id, std::string& why);

}  // namespace tolvane::tools
