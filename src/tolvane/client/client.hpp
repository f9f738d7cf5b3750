#pragma once
// The Explorer's window object. main makes one Client, runs MainLoop and releases it. The
// constructor opens the window and the test tone's playback device and starts the plug-in thread,
// which starts the backend start-up thread (ClientStartup::init_backends). Each frame draws the
// menu bar, the menus' windows ("How to use", "About", the configuration window of
// config_window.hpp) and one central view: the settings problems, the agreement, the start screen
// while the backends start, or the main view. The start-up run is restarted from the
// configuration window without ever being waited for (SerialRuns).
//
// Threads: the constructor, MainLoop, every view and the destructor run on the GUI thread. The
// start-up threads touch only the start-up object (its backends map under backends_mutex, its
// status text, its flags). When MainLoop ends the start-up object is told the window is closing,
// so the destructor's joins do not wait for a backend that is still starting.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "tolvane/client/add_backend_dialog.hpp"
#include "tolvane/client/audio/audio_device.hpp"
#include "tolvane/client/audio/sine_waveform.hpp"
#include "tolvane/client/client_startup.hpp"
#include "tolvane/client/client_views.hpp"
#include "tolvane/client/config_window.hpp"
#include "tolvane/client/frontend/mouse_state.hpp"
#include "tolvane/client/serial_runs.hpp"
#include "tolvane/common/settings/config_struct.hpp"
#include "tolvane/common/ui/eula.hpp"
#include "tolvane/common/ui/eula_window.hpp"

struct GLFWwindow;

namespace tolvane {

class Client {
 public:
  // The central view drawn by the last frame.
  enum class View { kNone, kConfigErrors, kEula, kStartUp, kMain };

  // Opens the window ("Unable to setup imgui" when it cannot be made) with the current settings
  // (Config must exist) and starts the start-up threads with `factories`.
  Client();
  explicit Client(ClientStartup::Factories factories);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Frames, each when one is due (imgui_utils::wait_for_next_frame: a signal is seen within its
  // idle wake-up), until the window is to close (a close of the window, "Decline", SIGINT or
  // SIGTERM).
  void MainLoop();
  // One frame. `before_swap` runs after the frame is rendered into the back buffer (tests read
  // it there).
  void frame(const std::function<void()>& before_swap = {});
  bool should_close() const;

  // The start-up thread bodies.
  void LoadPlugins();
  void InitBackends();
  bool trigger_tol_backend_if_need_check_hash();
  bool wait_for_tol_backend();
  // Starts the start-up run again (the HTTP backends table's switch and retry). Never waits: while
  // a run is active the request is remembered and the first frame after that run has ended
  // starts the new one.
  void restart_init_backends();
  bool init_backends_running() const { return init_runs_.running(); }
  bool init_backends_pending() const { return init_runs_.pending(); }

  // Views (GUI thread, inside the main window).
  void show_start_view();
  void show_main_view();
  // Above the main view: the configured backends that wait for the public login, why, and how to
  // start them (a login button; the hash check can be turned off in the configuration window).
  void show_backends_waiting_for_login();
  void show_backend_tabs();
  void show_collections_table(const std::shared_ptr<BaseBackendClient>& backend);
  void show_tags_table(const std::shared_ptr<BaseBackendClient>& backend);
  // Turns the backend's finished loads into portals; shows a failed one until "OK".
  void create_portal(const std::shared_ptr<BaseBackendClient>& backend);
  void show_portals();
  void show_invalid_tdc_popup();
  void show_eula();
  // What the agreement window's buttons do: record the answer; a decline closes the window.
  void answer_eula(EulaAnswer answer);
  // Opens the "Add Backend" popup and, while it is open, draws the dialog.
  void show_add_backend_popup(bool open_now);
  // The menus' windows (each draws only while its flag is set).
  void show_how_to_use();
  void show_about();
  void show_configuration_window();
  // Parts of the configuration window.
  void show_time_direction(bool& changed);
  void show_audible_range(bool& changed);
  void show_local_backends(bool& changed, int& removal_index);
  void show_http_backends(bool& changed, int& removal_index);

  View last_view() const { return last_view_; }
  ClientStartup& startup() { return *startup_; }
  AddBackendDialog& add_backend_dialog() { return add_backend_dialog_; }
  ConfigWindow& config_window() { return *config_window_; }
  GLFWwindow* get_window() const { return window; }

 private:
  void draw_menu_bar();
  // The menus' windows are popups of the main window's first level: opening another popup there
  // would close them, so the start screen and the backend tabs leave the login page's popup alone
  // while one is open, and open it again (the page kept) once they are closed.
  bool menu_window_open() const;
  bool add_backend_page_hidden() const;
  void draw_central_view();
  void store_framebuffer_size(int width, int height);

 public:
  // Members as the window's views use them.
  std::shared_ptr<spdlog::logger> logger;
  GLFWwindow* window = nullptr;
  std::shared_ptr<ConfigStruct> config_struct;
  // The open portals by collection id. Written on the GUI thread under portals_mutex; the GUI
  // thread reads it without the lock.
  PortalMap portals;
  std::mutex portals_mutex;
  std::shared_ptr<Eula> eula;
  std::unique_ptr<std::thread> load_plugins_thread;
  bool how_to_use_open = false;
  bool about_open = false;
  bool configuration_open = false;
  // The sections of the built-in help text ({"heading", "body"} maps).
  YAML::Node usage_info{YAML::NodeType::Sequence};
  MouseState mouse_state;
  // The tone is declared before the device, so the device is closed before the tone goes.
  audio::SineWaveform test_tone;
  audio::AudioDevice playback_device;

 private:
  std::unique_ptr<ClientStartup> startup_;
  AddBackendDialog add_backend_dialog_;
  // The start-up runs (InitBackends): the first started by LoadPlugins, later ones by restarts.
  SerialRuns init_runs_;
  std::unique_ptr<ConfigWindow> config_window_;
  std::string about_header_;
  View last_view_ = View::kNone;
  bool public_login_prompted_ = false;
  // Per backend: the finished load that could not become a portal, until its "OK". The weak
  // pointer tells a later backend at the same address from the one the error belongs to.
  std::map<const BaseBackendClient*,
           std::pair<std::weak_ptr<BaseBackendClient>, client_views::RegionError>>
      region_errors_;
  client_views::ThumbnailUploads thumbnails_;
  float collections_height_ = 400.0f;  // the collections region's height, dragged by the user
};

}  // namespace tolvane
