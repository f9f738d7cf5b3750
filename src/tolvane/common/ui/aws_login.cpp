/*
 * Draws the anonymous login page and runs its buttons. draw shows the process-wide Form. Next
 * builds an authenticator through the injected factory, attaches the alpha log sink when that box
 * is ticked, and calls login with default-constructed AnonAwsCredentials and an empty YAML node.
 * Cancel only sets canceled.
 */
#include "tolvane/common/ui/aws_login.hpp"

#include <imgui.h>

#include "tolvane/common/cloud/alpha_sink.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

// A function-local static, created on the first call and kept for the process, so every page edits
// the same values.
AwsLogin::Form& AwsLogin::form() {
  static Form the_form;  // GUI thread only
  return the_form;
}

AwsLogin::AwsLogin(AuthenticatorFactory make_authenticator, AlphaSinkAttacher attach_alpha_sink)
    : logger_(get_logger("AwsLogin")),
      make_authenticator_(std::move(make_authenticator)),
      attach_alpha_sink_(std::move(attach_alpha_sink)) {}

// The attacher casts first, so only an AnonAwsAuthenticator gets a sink and any other type is
// passed over.
AwsLogin::AwsLogin()
    : AwsLogin(
          [](const std::string& name) -> std::shared_ptr<BaseAuthenticator> {
            return std::make_shared<AnonAwsAuthenticator>(name);
          },
          [](const std::shared_ptr<BaseAuthenticator>& authenticator) {
            if (auto anon = std::dynamic_pointer_cast<AnonAwsAuthenticator>(authenticator)) {
              add_alpha_sink(anon);
            }
          }) {}

void AwsLogin::draw() {
  Form& f = form();
  ImGui::TextUnformatted("Step 2: Details");
  ImGui::Separator();

  // The name is shown but cannot be edited, so it keeps the Form's default.
  ImGui::BeginDisabled();
  ImGui::InputText("Name", f.name, sizeof(f.name));
  ImGui::EndDisabled();

  ImGui::TextUnformatted("Select Login Method");
  // The preview text is fixed at "Anonymous", whatever login_method holds.
  if (ImGui::BeginCombo("##login_method", "Anonymous")) {
    if (ImGui::Selectable("Anonymous", f.login_method == 0)) f.login_method = 0;
    imgui_utils::item_tooltip("No credentials required, but limited functionality");
    ImGui::EndCombo();
  }

  ImGui::Checkbox("Enable alpha logs", &f.enable_alpha_logs);
  ImGui::SameLine();
  imgui_utils::help_marker(
      "Sends error and critical logs to the server for maintainers. Required for alpha testing.");

  ImGui::BeginDisabled();
  ImGui::Checkbox("Check Data Hashes", &f.check_data_hashes);
  ImGui::EndDisabled();
  ImGui::SameLine();
  imgui_utils::help_marker(
      "If checked, this application will validate the hashes of all data/files before using "
      "them. This includes the .tdc, .tdm, .iqm, .tds and .iqs files.");

  if (ImGui::Button("Next")) press_next();
  ImGui::SameLine();
  // press_cancel on its own leaves the popup open; only the button closes it. Next does not close
  // it at all.
  if (ImGui::Button("Cancel")) {
    press_cancel();
    ImGui::CloseCurrentPopup();
  }
}

void AwsLogin::press_next() {
  logger_->debug("Next");
  const AnonAwsCredentials credentials;
  // The authenticator is replaced on each press. A factory that returns null stops here, before
  // both the sink and login.
  authenticator = make_authenticator_(form().name);
  if (!authenticator) return;
  // attach_alpha_sink_ may be an empty std::function, and calling an empty one throws
  // std::bad_function_call, so it is tested first.
  if (form().enable_alpha_logs && attach_alpha_sink_) attach_alpha_sink_(authenticator);
  authenticator->login(credentials, YAML::Node());
}

void AwsLogin::press_cancel() { canceled = true; }

}  // namespace tolvane
