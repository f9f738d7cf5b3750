#pragma once
// The authenticator and credentials of an HTTP backend. There is nothing to authenticate: the
// authenticator is logged in from its construction and stays so, and its login records the
// backend in the settings when no entry has the same host and port. login runs on its caller's
// thread (the GUI thread for the login page, the start-up thread for configured backends) and
// holds Config::edit_lock() while it reads and extends the settings and writes them.
#include <string>

#include <yaml-cpp/yaml.h>

#include "tolvane/common/cloud/login.hpp"

namespace tolvane {

class HttpCredentials : public BaseCredentials {
 public:
  std::string get_username() const override { return "n/a"; }
  std::string get_password() const override { return "n/a"; }
};

class HttpAuthenticator : public BaseAuthenticator {
 public:
  explicit HttpAuthenticator(const std::string& name);
  ~HttpAuthenticator() override;

  // `settings` is one HttpBackendConfig::to_yaml node; the credentials are not used. Entries are
  // matched by host (exact text) and port only, so one with other TLS, hash or time-out settings
  // keeps the settings as they are.
  void login(const BaseCredentials& credentials, YAML::Node settings) override;
  void logout() override;
  LoginState get_login_state() override { return kLoggedIn; }
};

}  // namespace tolvane
