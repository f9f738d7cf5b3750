/*
 * Holds the checks behind the HTTP page and the page itself. parse_port_text and
 * timeout_seconds_to_ms turn typed values into numbers, and http_login_next turns the shared form
 * into an HttpBackendConfig or an error text. Pressing Next runs that check. On success it stores
 * the config's YAML, builds an HttpAuthenticator from the config's address, logs it in and resets
 * the fields. On failure the text goes into the form's error buffer, which draw() shows in red
 * while it is non-empty.
 */
#include "tolvane/client/http_login.hpp"

#include <cctype>
#include <cstdint>
#include <limits>

#include <imgui.h>

#include "tolvane/client/backends/http_authenticator.hpp"
#include "tolvane/client/backends/login_support.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

namespace {

// The fields "Next" and "Cancel" empty; the scheme stays as chosen.
void reset_fields(HttpLogin::Form& f) {
  f.host[0] = '\0';
  f.port[0] = '\0';
  f.cacert[0] = '\0';
  f.error[0] = '\0';
  f.check_data_hashes = true;
  f.timeout_seconds = 30;
  // Kept equal to timeout_seconds * 1000, the pair draw() keeps in step.
  f.timeout_ms = 30000;
}

}  // namespace

// --- Checks ---

std::optional<int32_t> parse_port_text(const std::string& text, bool https) {
  // Only a truly empty text gets the default. A text of blanks alone parses no digits and is
  // rejected.
  if (text.empty()) return https ? 443 : 80;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  bool negative = false;
  // A minus sign is accepted here. "-80" yields -80, which http_login_next then rejects as below
  // 1.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits_start = i;
  int64_t value = 0;
  // Parsing stops at the first non-digit, so "8080abc" yields 8080.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after every digit, so value never exceeds INT32_MAX before the next multiply and
    // cannot overflow int64. "9999999999" is refused at its tenth digit.
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  // No digits after the optional blanks and sign, as in "+" or "abc".
  if (i == digits_start) return std::nullopt;
  return static_cast<int32_t>(negative ? -value : value);
}

std::variant<std::string, HttpBackendConfig> http_login_next(const HttpLogin::Form& form) {
  if (form.host[0] == '\0') return std::string("Must specify a host");
  const std::optional<int32_t> port = parse_port_text(form.port, form.use_https);
  // A failed parse and an out-of-range number share one message. "0" and "70000" both land here.
  if (!port || *port < 1 || *port > 65535) return std::string("Port must be between 1 and 65535");
  return HttpBackendConfig(form.use_https, form.host, *port, form.cacert, form.check_data_hashes,
                           form.timeout_ms);
}

std::string http_login_preview(const HttpLogin::Form& form) {
  // Passes the raw port text rather than the parsed number, so the preview follows what is typed.
  return make_base_url(form.use_https, form.host, std::string(form.port));
}

int32_t timeout_seconds_to_ms(int32_t seconds) {
  // Widened before multiplying. For example, 3000000 s is 3e9 ms, which clamps to 2147483647.
  const int64_t ms = static_cast<int64_t>(seconds) * 1000;
  if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (ms < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(ms);
}

// --- Page ---

HttpLogin::Form& HttpLogin::form() {
  // A function-local static: one form per process, built on first use and kept after the page goes
  // away.
  static Form the_form;
  return the_form;
}

HttpLogin::HttpLogin() : logger_(child_logger_or_parent("HttpLogin", "")) {}

void HttpLogin::press_next() {
  Form& f = form();
  auto result = http_login_next(f);
  if (const auto* error = std::get_if<std::string>(&result)) {
    copy_to_buffer(f.error, sizeof(f.error), *error);
    return;
  }
  const auto& config = std::get<HttpBackendConfig>(result);
  // Set before login, which receives this node.
  settings = config.to_yaml();
  authenticator = std::make_shared<HttpAuthenticator>(config.address);
  authenticator->login(HttpCredentials(), settings);
  // Reached only on success. After an error the typed values stay so they can be corrected.
  reset_fields(f);
}

void HttpLogin::press_cancel() {
  canceled = true;
  reset_fields(form());
}

void HttpLogin::draw() {
  Form& f = form();
  ImGui::TextUnformatted("Step 2: Details");
  ImGui::Separator();

  imgui_utils::help_marker(
      "Does the server use HTTP or HTTPS? HTTPS provides security, specifically checking the "
      "hostname (VERIFY_HOST) and checking the server's SSL certificate (VERIFY_PEER).");
  ImGui::SameLine();
  if (ImGui::RadioButton("HTTP", !f.use_https)) f.use_https = false;
  ImGui::SameLine();
  if (ImGui::RadioButton("HTTPS", f.use_https)) f.use_https = true;

  imgui_utils::help_marker(
      "Host is the main part of the URL: a domain name or an IP address, for example "
      "data.example.org. This refers to the machine where the .tdc, .tdm and .tds files are "
      "stored.");
  ImGui::SameLine();
  ImGui::InputText("Host", f.host, sizeof(f.host));

  imgui_utils::help_marker(
      "Port number. By default, HTTP uses port 80 and HTTPS uses port 443. Leave blank to use "
      "the default port.");
  ImGui::SameLine();
  ImGui::InputText("Port", f.port, sizeof(f.port));

  imgui_utils::help_marker(
      "CA (Certificate Authority) certificate file. If left blank, libcurl will attempt to use "
      "your system's CA certificates");
  ImGui::SameLine();
  ImGui::InputText("CA Cert", f.cacert, sizeof(f.cacert));

  ImGui::Checkbox("Check Data Hashes", &f.check_data_hashes);
  ImGui::SameLine();
  imgui_utils::help_marker(
      "If checked, this application will validate the hashes of all data/files before using "
      "them. This includes the .tdc, .tdm, .iqm, .tds and .iqs files.");

  if (ImGui::InputInt("Timeout (seconds)", &f.timeout_seconds, 1, 100)) {
    // Recomputed only when InputInt reports an edit, which is when timeout_seconds changes.
    f.timeout_ms = timeout_seconds_to_ms(f.timeout_seconds);
  }
  ImGui::SameLine();
  imgui_utils::help_marker(
      "Timeout in seconds for the HTTP requests. This is the maximum time to wait for a response "
      "from the server.");

  ImGui::Separator();
  ImGui::Text("URL: %s", http_login_preview(f).c_str());
  if (f.error[0] != '\0') ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", f.error);

  if (ImGui::Button("Next")) press_next();
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) {
    press_cancel();
    // press_cancel leaves the popup open, so the drawing path closes it here.
    ImGui::CloseCurrentPopup();
  }
}

}  // namespace tolvane
