/*
 * Holds the checks behind the Local page and the page itself. validate_backend_name tests a name's
 * length, a reserved word and clashes with configured backends. local_login_next adds the
 * directory checks on the folder local_data_directory derives, then builds a LocalBackendConfig
 * whose enable flag reports its own scan. press_next turns an error into the form's red line. On
 * success it stores the config's YAML, builds a LocalAuthenticator named after the form's name and
 * logs it in. draw() lays out the shared form, the directory picker and the buttons.
 */
#include "tolvane/client/local_login.hpp"

#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <imgui.h>

#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/login_support.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Counts bytes, not characters. Twenty-two three-byte UTF-8 characters make 66 bytes and are
// rejected.
constexpr size_t kMaxNameBytes = 64;

// A–Z to a–z; every other byte (UTF-8 ones included) stays.
std::string ascii_lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Only ASCII letters fold, so "É" and "é" still compare as different.
    if (u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
  }
  return out;
}

void clear_fields(LocalLogin::Form& f) {
  f.name[0] = '\0';
  f.directory[0] = '\0';
  f.error[0] = '\0';
}

}  // namespace

// --- Checks ---

std::string validate_backend_name(const std::string& name) {
  if (name.empty()) return "Name cannot be empty";
  if (name.size() > kMaxNameBytes) return "Name cannot be longer than 64 characters";
  const std::string lower = ascii_lower(name);
  if (lower.find("tolvane") != std::string::npos) return "Name cannot contain 'tolvane'";

  // The lock is held until return, covering both loops over the settings.
  const auto lock = Config::edit_lock();
  const auto config = Config::config_struct();
  for (const LocalBackendConfig& entry : config->local_backends) {
    if (ascii_lower(entry.name) == lower) return "Name already exists";
  }
  // An HTTP backend is named by its address.
  for (const HttpBackendConfig& entry : config->http_backends) {
    // Compared case-folded against each HTTP backend's address.
    if (ascii_lower(entry.address) == lower) return "Name already exists";
  }
  return {};
}

std::variant<std::string, LocalBackendConfig> local_login_next(const std::string& name,
                                                               const std::string& directory,
                                                               bool check_hashes) {
  std::string error = validate_backend_name(name);
  if (!error.empty()) return error;
  // Checked after the name, so a name error is reported first.
  if (directory.empty()) return std::string("Must specify a directory");

  // Every check below runs on the mapped directory, not on the typed text.
  const fs::path data_directory = local_data_directory(directory);
  const DataFolderCheck check = check_data_folder(data_directory);
  switch (check.state) {
    case DataFolderState::kMissing:
      return std::string("Directory doesn't exist");
    case DataFolderState::kNotAFolder:
      return std::string("This isn't a directory");
    case DataFolderState::kUnreadable:
      return fmt::format("Cannot access {}: {}", data_directory.string(), check.reason);
    case DataFolderState::kUsable:
      break;
  }
  LocalBackendConfig config(name, data_directory.string(), check_hashes);
  // The config's constructor scans the folder itself, so a folder that passed check_data_folder
  // can still fail here.
  if (!config.enable) {
    // Gone or refused between the check and the scan.
    return fmt::format(
        "Cannot access {}: {}", data_directory.string(),
        config.scan_error.empty() ? std::string("not a usable folder") : config.scan_error);
  }
  return config;
}

fs::path local_data_directory(const std::string& picked) {
  fs::path path(picked);
  // "/data/public/" has no filename part, so it becomes "/data/public" before the name test.
  if (!path.has_filename()) path = path.parent_path();  // a trailing separator
  std::error_code ec;
  // The error_code overload does not throw; an error counts as "no such folder". With
  // "/data/public" and no "/data/public/public", the result is "/data".
  if (path.filename() == "public" && !fs::is_directory(path / "public", ec)) {
    return path.parent_path();
  }
  // Returns the picked text unchanged, trailing separator included.
  return fs::path(picked);
}

// --- Page ---

LocalLogin::Form& LocalLogin::form() {
  static Form the_form;
  return the_form;
}

LocalLogin::LocalLogin() : logger_(child_logger_or_parent("LocalLogin", "")) {}

void LocalLogin::press_next() {
  Form& f = form();
  // Logs only the length of the directory text.
  logger_->debug("Next. length input: {}", std::strlen(f.directory));
  auto result = local_login_next(f.name, f.directory, f.check_hashes);
  if (const auto* error = std::get_if<std::string>(&result)) {
    copy_to_buffer(f.error, sizeof(f.error), *error);
    return;
  }
  const auto& config = std::get<LocalBackendConfig>(result);
  // Built before clear_fields, which empties f.name.
  authenticator = std::make_shared<LocalAuthenticator>(f.name);
  settings = config.to_yaml();
  authenticator->login(LocalCredentials(), settings);
  clear_fields(f);
}

void LocalLogin::press_cancel() {
  canceled = true;
  clear_fields(form());
}

void LocalLogin::take_picker_selection() {
  if (!picker_.HasSelected()) return;
  copy_to_buffer(form().directory, sizeof(form().directory), picker_.GetSelected().string());
  // Cleared so the same choice is not copied into the field again on later frames.
  picker_.ClearSelected();
}

void LocalLogin::draw() {
  Form& f = form();
  ImGui::TextUnformatted("Step 2: Details");
  ImGui::Separator();

  ImGui::InputText("Name", f.name, sizeof(f.name));

  imgui_utils::help_marker(
      "The backend's data directory: the folder that holds the 'public' folder with the "
      ".tdc, .tdm and .tds files, as the Engine's data directory does (server.local_backends "
      "data_directory in the config YAML file). Picking its 'public' folder is the same.");
  ImGui::SameLine();
  ImGui::InputText("Local Directory", f.directory, sizeof(f.directory));
  ImGui::SameLine();
  if (ImGui::Button("Browse")) picker_.Open();

  if (f.error[0] != '\0') ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", f.error);

  picker_.Display();
  // Runs right after Display, so a folder chosen this frame reaches the field in the same frame.
  take_picker_selection();

  ImGui::Checkbox("Check Data Hashes", &f.check_hashes);
  ImGui::SameLine();
  imgui_utils::help_marker(
      "If checked, this application will validate the hashes of all data/files before using "
      "them. This includes the .tdc, .tdm, .iqm, .tds and .iqs files.");
  ImGui::Separator();

  if (ImGui::Button("Next")) press_next();
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) {
    press_cancel();
    // press_cancel leaves the popup open, so it is closed here.
    ImGui::CloseCurrentPopup();
  }
}

}  // namespace tolvane
