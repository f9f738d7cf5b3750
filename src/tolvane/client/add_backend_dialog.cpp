/*
 * Runs the add-backend popup in two stages. While the LoginPopup holds no page, draw_body shows
 * the backend-type radio buttons. "Next" turns the chosen id into a login page through
 * make_login_page and opens it in the popup. When the popup reports kLoggedIn, finish_login builds
 * the client that matches the page's dynamic type, drops the page and hands the client to
 * ClientStartup. selected_backend_type and backend_type_message hold the type step's state and are
 * reset whenever a page opens or the step is cancelled. A public (AwsLogin) page that closes
 * without logging in makes ClientStartup decline the public login.
 */
#include "tolvane/client/add_backend_dialog.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include <imgui.h>

#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/http_backend_client.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/http_login.hpp"
#include "tolvane/client/local_login.hpp"
#include "tolvane/common/ui/aws_login.hpp"

namespace tolvane {

// The ids match backend_type_names: 1 gives AwsLogin, 2 LocalLogin and 3 HttpLogin. Id 0 means
// nothing is selected; it falls to default and throws, so callers must filter it first, as
// press_next does.
std::shared_ptr<BaseLogin> make_login_page(int type_id) {
  switch (type_id) {
    case 1:
      return std::make_shared<AwsLogin>();
    case 2:
      return std::make_shared<LocalLogin>();
    case 3:
      return std::make_shared<HttpLogin>();
    default:
      throw std::runtime_error("DEVELOPER ERROR. backend_type unknown");
  }
}

std::shared_ptr<BaseBackendClient> make_logged_in_backend(const BaseLogin& page) {
  // Chooses the client by the page's dynamic type. The Local and HTTP pages supply settings that
  // become the backend's config. The AwsLogin case needs only the page's authenticator.
  if (const auto* local = dynamic_cast<const LocalLogin*>(&page)) {
    return std::make_shared<LocalBackendClient>(page.authenticator,
                                                LocalBackendConfig(local->settings));
  }
  if (const auto* http = dynamic_cast<const HttpLogin*>(&page)) {
    return std::make_shared<HttpBackendClient>(page.authenticator,
                                               HttpBackendConfig(http->settings));
  }
  if (dynamic_cast<const AwsLogin*>(&page) != nullptr) {
    return std::make_shared<AwsBackendClient>(page.authenticator);
  }
  throw std::runtime_error("DEVELOPER ERROR. login_object type unknown");
}

AddBackendDialog::AddBackendDialog(std::shared_ptr<spdlog::logger> logger, ClientStartup& startup)
    : logger_(logger), startup_(startup), login_(std::move(logger)) {}

bool AddBackendDialog::press_next() {
  // Id 0 is the "None" entry. The message set here is drawn in red by show_select_backend_type
  // until a page opens or the step is cancelled.
  if (selected_backend_type == 0) {
    logger_->info("No backend type selected");
    // With sizeof as the limit, the text is cut to fit the 128-byte buffer and stays terminated.
    std::snprintf(backend_type_message, sizeof backend_type_message, "%s",
                  "Please select backend type");
    return false;
  }
  logger_->info("Selected backend type: {}", selected_backend_type);
  login_.open(make_login_page(selected_backend_type));
  selected_backend_type = 0;
  backend_type_message[0] = '\0';
  return true;
}

void AddBackendDialog::press_cancel() {
  selected_backend_type = 0;
  backend_type_message[0] = '\0';
}

void AddBackendDialog::show_select_backend_type(const Strings& strings) {
  ImGui::TextUnformatted("Step 1: Select a backend type");
  ImGui::Separator();
  for (const auto& type : backend_type_names) {
    // The "None" entry is never offered as a choice.
    if (type.id == 0) continue;
    if (ImGui::RadioButton(type.label, selected_backend_type == type.id)) {
      selected_backend_type = type.id;
    }
  }
  ImGui::Separator();
  if (backend_type_message[0] != '\0') {
    ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", backend_type_message);
  }
  if (ImGui::Button(strings.next_label.c_str())) press_next();
  ImGui::SameLine();
  if (ImGui::Button(strings.cancel_label.c_str())) {
    press_cancel();
    ImGui::CloseCurrentPopup();
  }
}

bool AddBackendDialog::finish_login() {
  const std::shared_ptr<BaseLogin> page = login_.page();
  if (!page) return false;
  std::shared_ptr<BaseBackendClient> backend;
  try {
    backend = make_logged_in_backend(*page);
  } catch (const std::runtime_error& e) {
    // rfind at position 0 tests for a prefix. Only the "DEVELOPER ERROR" texts are rethrown; any
    // other runtime_error, such as a bad settings record, is logged and leaves backend null.
    if (std::string(e.what()).rfind("DEVELOPER ERROR", 0) == 0) throw;
    logger_->error("Could not add the backend: {}", e.what());
  } catch (const std::exception& e) {
    // A record the settings cannot hold (a YAML or file-system error): the login is abandoned.
    logger_->error("Could not add the backend: {}", e.what());
  }
  // Runs on the success path and the failure path alike, so a failed build still closes the
  // logged-in page, and the next draw starts again at the type step.
  login_.take_authenticator();  // drops the page
  if (!backend) return false;
  startup_.add_logged_in_backend(backend);
  return true;
}

void AddBackendDialog::draw(const Strings& strings) {
  draw_body(strings);
  ImGui::EndPopup();
}

void AddBackendDialog::draw_body(const Strings& strings) {
  if (!login_.has_page()) {
    show_select_backend_type(strings);
    return;
  }
  // Read before login_.draw(), because draw may close the page, after which its type can no longer
  // be checked.
  const bool public_page = dynamic_cast<const AwsLogin*>(login_.page().get()) != nullptr;
  const LoginPopup::Step step = login_.draw();
  if (step == LoginPopup::Step::kLoggedIn) {
    finish_login();
    logger_->debug("Closing add backend dialog");
    ImGui::CloseCurrentPopup();
  } else if (public_page && !login_.has_page()) {
    // Cancelled, or failed and acknowledged: a start-up run waiting for this login goes on
    // without it rather than waiting for ever.
    startup_.decline_public_login();
  }
}

}  // namespace tolvane
