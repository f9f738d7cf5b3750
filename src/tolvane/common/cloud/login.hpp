#pragma once
// The three roles of a login: a page (BaseLogin) that draws its form and creates an
// authenticator on Next; an authenticator (BaseAuthenticator) that logs in, on threads of its
// own where that takes time, and reports a LoginState that the owner polls each frame; and the
// credentials (BaseCredentials) the page hands over. Pages are drawn on the GUI thread only;
// get_login_state may be called from any thread.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

namespace tolvane {

// 0 logged out, 1 logging in, 2 login failed, 3 logged in.
using LoginState = int;
inline constexpr LoginState kLoggedOut = 0;
inline constexpr LoginState kLoggingIn = 1;
inline constexpr LoginState kLoginFailed = 2;
inline constexpr LoginState kLoggedIn = 3;

class BaseCredentials {
 public:
  virtual ~BaseCredentials() = default;
  virtual std::string get_username() const = 0;
  virtual std::string get_password() const = 0;
};

class AnonAwsCredentials : public BaseCredentials {
 public:
  std::string get_username() const override { return username; }
  std::string get_password() const override { return {}; }

  std::string username = "anonymous";
};

class BaseAuthenticator {
 public:
  explicit BaseAuthenticator(std::string name) : name(std::move(name)) {}
  virtual ~BaseAuthenticator() {}
  virtual void login(const BaseCredentials& credentials, YAML::Node settings) = 0;
  virtual void logout() = 0;
  virtual LoginState get_login_state() = 0;

  std::string name;                        // the backend's display name
  std::shared_ptr<spdlog::logger> logger;  // set by derived classes that use it
};

class BaseLogin {
 public:
  virtual ~BaseLogin() = default;
  virtual void draw() = 0;

  bool canceled = false;
  std::shared_ptr<BaseAuthenticator> authenticator;
};

}  // namespace tolvane
