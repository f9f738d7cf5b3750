/*
 * Runs one login attempt inside a popup. step() chooses from the page and its authenticator's
 * state what the frame shows, draw() renders that choice with ImGui, and the owner then takes the
 * authenticator. page_ is the only state the calls share: open sets it, and a cancel,
 * acknowledge_failure or take_authenticator clears it.
 */
#include "tolvane/common/ui/login_popup.hpp"

#include <imgui.h>

#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

LoginPopup::LoginPopup(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

void LoginPopup::open(std::shared_ptr<BaseLogin> page) { page_ = std::move(page); }

LoginPopup::Step LoginPopup::step() {
  if (!page_) return Step::kNoPage;
  if (page_->canceled) {
    logger_->debug("Login canceled");
    // Dropping the page makes the next step return kNoPage, so a cancel is reported once.
    page_.reset();
    return Step::kCanceled;
  }
  if (!page_->authenticator) return Step::kDrawPage;
  switch (page_->authenticator->get_login_state()) {
    case kLoggingIn:
      return Step::kLoggingIn;
    case kLoginFailed:
      return Step::kFailed;
    case kLoggedIn:
      logger_->debug("Login successful");
      // The page stays, so each later frame reports kLoggedIn and logs again until
      // take_authenticator drops it.
      return Step::kLoggedIn;
    default:
      logger_->critical("Unknown login state");
      return Step::kUnknownState;
  }
}

void LoginPopup::acknowledge_failure() { page_.reset(); }

std::shared_ptr<BaseAuthenticator> LoginPopup::take_authenticator() {
  if (!page_) return nullptr;
  auto authenticator = page_->authenticator;
  page_.reset();
  return authenticator;
}

LoginPopup::Step LoginPopup::draw() {
  const Step s = step();
  switch (s) {
    case Step::kCanceled:
      ImGui::CloseCurrentPopup();
      break;
    case Step::kDrawPage:
      page_->draw();
      break;
    case Step::kLoggingIn:
      ImGui::Text("%c Logging in...", imgui_utils::spinner());
      break;
    case Step::kFailed:
      ImGui::TextUnformatted(
          "Sorry, login failed. Please check your network connection and try again.");
      if (ImGui::Button("OK")) {
        acknowledge_failure();
        ImGui::CloseCurrentPopup();
      }
      break;
    default:
      break;
  }
  return s;
}

}  // namespace tolvane
