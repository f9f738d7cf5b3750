#include "tolvane/client/close_signals.hpp"

#include <signal.h>

#include <atomic>

namespace tolvane {

namespace {

std::atomic<bool> close_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// The first signal asks for the close; the teardown that follows may wait on a stuck backend, so
// the handlers step aside at once and a second signal ends the program the default way.
void on_close_signal(int) {
  close_requested.store(true);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGINT, &fallback, nullptr);
  sigaction(SIGTERM, &fallback, nullptr);
}

}  // namespace

void install_close_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_close_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool close_signal_received() { return close_requested.load(); }

}  // namespace tolvane
