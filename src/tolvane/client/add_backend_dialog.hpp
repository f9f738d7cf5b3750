#pragma once
// The add-backend dialog of the Explorer's window: a type step (which kind of backend), then that
// type's login page, then - once the page's authenticator is logged in - the new backend, stored
// through ClientStartup::add_logged_in_backend. The owner opens the modal popup titled with the
// Strings text "Add Backend" and, while it is open, calls draw(), which ends the popup itself.
// The login page (the window's login_object) lives in the LoginPopup; it is empty while no page
// is open. GUI thread only.
#include <array>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/client_startup.hpp"
#include "tolvane/common/cloud/login.hpp"
#include "tolvane/common/strings.hpp"
#include "tolvane/common/ui/login_popup.hpp"

namespace tolvane {

struct BackendTypeName {
  int id;
  const char* label;
};
// The type ids of the dialog (not the backends' provider numbers); 0 is no type and not offered.
inline constexpr std::array<BackendTypeName, 4> backend_type_names{
    {{0, "None"}, {1, "Tolvane Public"}, {2, "Local"}, {3, "HTTP"}}};

// A new login page of a type id: AwsLogin, LocalLogin or HttpLogin. Any other id throws
// std::runtime_error "DEVELOPER ERROR. backend_type unknown".
std::shared_ptr<BaseLogin> make_login_page(int type_id);

// The backend of a logged-in page: a LocalBackendClient or HttpBackendClient from the record the
// page's "Next" made, or an AwsBackendClient. Any other page throws std::runtime_error
// "DEVELOPER ERROR. login_object type unknown".
std::shared_ptr<BaseBackendClient> make_logged_in_backend(const BaseLogin& page);

class AddBackendDialog {
 public:
  AddBackendDialog(std::shared_ptr<spdlog::logger> logger, ClientStartup& startup);

  // The body of the open "Add Backend" popup; ends the popup.
  void draw(const Strings& strings);
  // The same inside another open popup, which it does not end (it may close it when done).
  void draw_body(const Strings& strings);
  // The first step (no page yet), drawn by draw().
  void show_select_backend_type(const Strings& strings);

  // The type step's buttons without drawing; press_next returns whether a page was opened.
  bool press_next();
  void press_cancel();
  // The logged-in step without drawing: makes and stores the backend and drops the page. False
  // (page dropped, error logged) when the backend cannot be made from the page's record.
  bool finish_login();

  // Opens `page` as the current login page (the public login of the start screen).
  void open_page(std::shared_ptr<BaseLogin> page) { login_.open(std::move(page)); }
  bool has_page() const { return login_.has_page(); }
  const std::shared_ptr<BaseLogin>& login_object() const { return login_.page(); }

  int selected_backend_type = 0;
  char backend_type_message[128] = "";

 private:
  std::shared_ptr<spdlog::logger> logger_;
  ClientStartup& startup_;
  LoginPopup login_;
};

}  // namespace tolvane
