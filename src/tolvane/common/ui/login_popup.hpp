#pragma once
// The owner's side of a login page: each frame inside the owner's modal "Login" popup it drops a
// cancelled page (without polling it), draws a page that has no authenticator yet, and otherwise
// polls the authenticator: a spinner while logging in, a failure text with an OK button that
// drops the page, and the authenticator handed to the owner once logged in. A new attempt needs a
// new page, and with it a new authenticator. GUI thread only.
#include <memory>

#include <spdlog/spdlog.h>

#include "tolvane/common/cloud/login.hpp"

namespace tolvane {

class LoginPopup {
 public:
  enum class Step {
    kNoPage,    // nothing to show
    kCanceled,  // the page was cancelled and has been dropped
    kDrawPage,  // the page has no authenticator yet
    kLoggingIn,
    kFailed,    // waiting for OK
    kLoggedIn,  // take_authenticator hands the result over
    kUnknownState,
  };

  explicit LoginPopup(std::shared_ptr<spdlog::logger> logger);

  // Starts a new attempt with `page`, replacing any earlier page.
  void open(std::shared_ptr<BaseLogin> page);
  bool has_page() const { return page_ != nullptr; }
  const std::shared_ptr<BaseLogin>& page() const { return page_; }

  // The frame's decision, without drawing: drops a cancelled page first.
  Step step();
  // The OK of the failure message: drops the page.
  void acknowledge_failure();
  // After kLoggedIn: the authenticator; the page is dropped.
  std::shared_ptr<BaseAuthenticator> take_authenticator();

  // step() drawn with ImGui inside the popup; closes the popup when the page goes. On kLoggedIn
  // the page stays until the owner takes the authenticator.
  Step draw();

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<BaseLogin> page_;
};

}  // namespace tolvane
