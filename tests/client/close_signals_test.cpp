// The close signals: the first asks for the close; a second may not be swallowed while the
// teardown waits.
#include "tolvane/client/close_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace tolvane {
namespace {

bool handler_is_default(int signal_number) {
  struct sigaction current {};
  sigaction(signal_number, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(CloseSignals, TheFirstAsksForTheCloseAndHandsBothSignalsBack) {
  struct sigaction saved_int {
  }, saved_term{};
  sigaction(SIGINT, nullptr, &saved_int);
  sigaction(SIGTERM, nullptr, &saved_term);
  install_close_signal_handlers();
  EXPECT_FALSE(handler_is_default(SIGINT));
  EXPECT_FALSE(handler_is_default(SIGTERM));
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(close_signal_received());
  // A second SIGINT or SIGTERM now ends the program as it would without handlers.
  EXPECT_TRUE(handler_is_default(SIGINT));
  EXPECT_TRUE(handler_is_default(SIGTERM));
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
}  // namespace tolvane
