#pragma once
// The "HTTP" page of the add-backend dialog: the server's scheme, host, port, CA certificate,
// hash-checking choice and time-out, with a preview of the base address. "Next" checks them
// (http_login_next), makes an HttpAuthenticator named after the address and logs it in, which
// records the backend in the settings; the dialog then reads the record from `settings`. The form
// is one per process and survives the page. draw() and the buttons run on the GUI thread; the
// constructor touches no ImGui state, so the start-up thread may make a page to own an
// authenticator.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "tolvane/common/cloud/login.hpp"
#include "tolvane/common/settings/http_backend_config.hpp"

namespace tolvane {

// The number a port text begins with (leading blanks and a sign accepted, the rest ignored);
// empty for a text without a number or one beyond the int32 range. An empty text gives the
// scheme's default port (443 with TLS, else 80).
std::optional<int32_t> parse_port_text(const std::string& text, bool https);

class HttpLogin : public BaseLogin {
 public:
  // The form, one per process (GUI thread only).
  struct Form {
    bool use_https = false;
    char host[256] = "";
    char port[8] = "";
    char cacert[1024] = "";  // room for a full path
    char error[128] = "";
    bool check_data_hashes = true;
    int32_t timeout_seconds = 30;
    int32_t timeout_ms = 30000;
  };
  static Form& form();

  HttpLogin();

  void draw() override;

  // What the buttons do, without the drawing ("Cancel" does not close the popup here).
  void press_next();
  void press_cancel();

  // The record of the last successful "Next" (HttpBackendConfig::to_yaml); null before.
  YAML::Node settings;

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

// What "Next" decides for the form: the text for the page's red line, or the new backend's
// record. Changes nothing.
std::variant<std::string, HttpBackendConfig> http_login_next(const HttpLogin::Form& form);

// The form's base address as the page previews it.
std::string http_login_preview(const HttpLogin::Form& form);

// Timeout seconds as milliseconds, held to the int32 range.
int32_t timeout_seconds_to_ms(int32_t seconds);

}  // namespace tolvane
