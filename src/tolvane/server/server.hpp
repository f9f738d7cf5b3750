#pragma once
// The Engine's one window: the GLFW window with its ImGui context, and everything drawn in it each
// frame on the GUI thread: the menus, the settings errors, the agreement, the start view and the
// login, the catalogue, and the configuration, help and About windows. Server starts no thread.
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

#include "tolvane/common/settings/config_struct.hpp"
#include "tolvane/common/settings/local_backend_removal.hpp"
#include "tolvane/common/ui/directory_picker.hpp"
#include "tolvane/common/ui/eula.hpp"
#include "tolvane/common/ui/login_popup.hpp"

struct GLFWwindow;

namespace tolvane {

class AnonAwsAuthenticator;
class TolCentral;

class Server {
 public:
  // Opens the window ("imgui_utils::setup() failed" as std::runtime_error when none could be
  // made), splits the usage text and checks the server settings. Needs Config::create_instance.
  Server();
  // Tears the window down, then releases the members.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Draws frames, each when one is due (imgui_utils::wait_for_next_frame), until the window is
  // asked to close.
  void custom_main_loop();
  // One frame; false (drawing nothing) once the window has been asked to close.
  bool draw_frame();

  // Splits the built-in usage text into usage_info.
  void build_usage_info();
  // The server settings check of the constructor: fills config_errors.
  void validate_config();

  // What the buttons of the agreement and the start view do, without the drawing.
  void accept_eula();
  void decline_eula();  // records the refusal and asks the window to close
  void press_start();   // the start view's "OK"
  // Shows `page` in the "Login" popup from the next frame (the start view's OK makes an AwsLogin).
  void open_login(std::shared_ptr<BaseLogin> page);
  // The trash button of local backend `index` (another than the active one): the "Delete Data
  // Directory?" popup opens in the next frame, nothing ticked.
  void open_delete_data_directory(int index);
  // That popup's four choices, as the user ticks them while it is open.
  LocalFileKinds& delete_choices() { return delete_kinds_; }

  GLFWwindow* glfw_window() const { return window; }
  const YAML::Node& usage_sections() const { return usage_info; }
  const std::string& server_config_errors() const { return config_errors; }
  bool unexpected_error_opened() const { return unexpected_error_open_; }
  bool catalogue_started() const { return tol_central != nullptr; }
  // The catalogue (null before the start view or the login made it).
  const std::shared_ptr<TolCentral>& catalogue() const { return tol_central; }
  // The login handed to the catalogue (null in local-only mode or before it started).
  const std::shared_ptr<AnonAwsAuthenticator>& catalogue_authenticator() const {
    return catalogue_authenticator_;
  }
  bool login_open() const { return login_popup_.has_page(); }
  // Called after a frame is drawn and before its buffers are swapped (screenshots in tests).
  void set_before_swap(std::function<void()> observer) { before_swap_ = std::move(observer); }

  // The window's state that lives for the whole run (menus, dialogs, their fields).
  bool how_to_use_open = false;
  bool about_open = false;
  bool configuration_open = false;
  bool add_backend_open = false;
  bool delete_backend_open = false;

 private:
  void show_menu_bar();
  void show_settings_errors();
  void show_how_to_use();
  void show_about();
  void show_eula();
  void show_language_selector(bool& changed);
  void show_configuration_window();
  // Scans the local backends again for the table's Used and Free figures (under the edit lock).
  void take_backend_figures();
  void show_memory_limit(bool& changed);
  void show_local_backends(bool& changed);
  void show_add_local_backend(bool& changed);
  void show_delete_data_directory(bool& changed, int& delete_index);
  void show_validate_config();
  void show_start_view();
  void show_login_modal();
  void show_unexpected_error();
  void render_and_present();

  // Makes the catalogue with `authenticator` and asks for its default query: called once, by the
  // start view in local-only mode (null authenticator) or by a successful login.
  void start_catalogue(std::shared_ptr<AnonAwsAuthenticator> authenticator);
  // The catalogue takes over the active local backend: called after the configuration window
  // wrote a change.
  void catalogue_backend_changed();
  // The central view once the catalogue exists: its two columns, or the query popup.
  void show_catalogue();

  std::shared_ptr<spdlog::logger> logger;
  GLFWwindow* window = nullptr;
  std::shared_ptr<ConfigStruct> config_struct;
  std::shared_ptr<Eula> eula;
  YAML::Node usage_info{YAML::NodeType::Sequence};
  std::string config_errors;
  // The catalogue, which owns the Engine. Declared after the window's members and destroyed after
  // the destructor has torn the window down: its query thread and a running job stop then.
  std::shared_ptr<TolCentral> tol_central;
  LoginPopup login_popup_;  // holds the login page while a login is under way
  DirectoryPicker file_browser;

  std::shared_ptr<AnonAwsAuthenticator> catalogue_authenticator_;  // the login the catalogue got

  // Configuration window values.
  int delete_index_ = -1;
  bool refusal_popup_open_ = false;
  char add_name_[128] = "";
  char add_directory_[1024] = "";
  std::string add_message_;
  LocalFileKinds delete_kinds_;
  std::string delete_message_;
  bool disk_space_edit_pending_ = false;
  bool backend_figures_taken_ = false;  // since the configuration window opened
  bool job_was_running_ = false;        // at the last frame of the open window
  int language_choice_ = -1;  // taken from the settings the first time the selector is drawn

  std::string about_header_;
  bool unexpected_error_open_ = false;
  std::function<void()> before_swap_;
};

}  // namespace tolvane
