#pragma once
// The authenticator and credentials of a local backend. There is nothing to authenticate: the
// authenticator is logged in from its construction, and its login records the backend in the
// settings when no entry has its name. login runs on its caller's thread (the GUI thread for the
// login page, the start-up thread for configured backends) and holds Config::edit_lock() while it
// reads and extends the settings and writes them.
#include <string>

#include <yaml-cpp/yaml.h>

#include "tolvane/common/cloud/login.hpp"

namespace tolvane {

class LocalCredentials : public BaseCredentials {
 public:
  std::string get_username() const override { return "n/a"; }
  std::string get_password() const override { return "n/a"; }
};

class LocalAuthenticator : public BaseAuthenticator {
 public:
  explicit LocalAuthenticator(const std::string& name);
  ~LocalAuthenticator() override;

  // `settings` is one LocalBackendConfig::to_yaml node; the credentials are not used. An entry
  // with the same name (exact letter case) leaves the settings as they are, and one with another
  // data directory is logged as an error; otherwise the record is appended and the settings file
  // written.
  void login(const BaseCredentials& credentials, YAML::Node settings) override;
  void logout() override;
  LoginState get_login_state() override { return login_state_; }

 private:
  LoginState login_state_ = kLoggedIn;
};

}  // namespace tolvane
