#pragma once
// The login page of the anonymous cloud login, drawn inside the owner's "Login" popup. On Next it
// makes the authenticator (through the factory it was given), optionally attaches the log upload
// sink for it, and starts the login. The form's values are shared by every page of the run, so
// what the user set survives a new page. GUI thread only.
#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "tolvane/common/cloud/login.hpp"

namespace tolvane {

class AwsLogin : public BaseLogin {
 public:
  // Makes the authenticator of a login, given the name typed on the page.
  using AuthenticatorFactory =
      std::function<std::shared_ptr<BaseAuthenticator>(const std::string& name)>;
  // Sends error and critical logs through the authenticator's cloud clients.
  using AlphaSinkAttacher = std::function<void(const std::shared_ptr<BaseAuthenticator>&)>;

  // The form, one per process.
  struct Form {
    char name[256] = "Tolvane Public";
    int login_method = 0;  // 0 "Anonymous", the only method
    bool enable_alpha_logs = true;
    bool check_data_hashes = true;  // shown, read by nobody
  };
  static Form& form();

  // The page as the programs use it: an AnonAwsAuthenticator with its log upload sink.
  AwsLogin();
  AwsLogin(AuthenticatorFactory make_authenticator, AlphaSinkAttacher attach_alpha_sink);

  void draw() override;

  // What the buttons do, without the drawing.
  void press_next();
  void press_cancel();

 private:
  std::shared_ptr<spdlog::logger> logger_;
  AuthenticatorFactory make_authenticator_;
  AlphaSinkAttacher attach_alpha_sink_;
};

}  // namespace tolvane
