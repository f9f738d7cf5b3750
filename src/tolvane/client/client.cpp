/*
 * Runs the Explorer's window. The constructor opens the window, the audio device and the
 * configuration window, then starts a thread that loads overlay plugins and afterwards asks
 * init_runs_ for an InitBackends run. Each frame handles a close signal and starts any
 * InitBackends restart held back while a run was active. It then draws the menu bar, the help,
 * about and configuration windows and one central view, renders, stores the window size and
 * releases retired backends. Teardown removes portals, stops and joins backends, and closes
 * init_runs_ before joining the plugin thread, with the window torn down last.
 */
#include "tolvane/client/client.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "tolvane/client/audio/playback_callbacks.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/close_signals.hpp"
#include "tolvane/client/explorer_texts.hpp"
#include "tolvane/client/frontend/overlays/plugin_factories.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/aws_login.hpp"
#include "tolvane/common/ui/help_windows.hpp"
#include "tolvane/common/ui/imgui_markdown.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

Client::Client() : Client(ClientStartup::default_factories()) {}

Client::Client(ClientStartup::Factories factories)
    : logger(get_logger("Client")),
      config_struct(Config::config_struct()),
      startup_(std::make_unique<ClientStartup>(logger, std::move(factories))),
      add_backend_dialog_(logger, *startup_),
      // A restart remembered while a run was active begins at the next frame (pump): the
      // run's end wakes a resting window for it.
      init_runs_([this] { InitBackends(); }, [] { imgui_utils::request_redraw(); }) {
  logger->trace("setting up window...");
  window = imgui_utils::setup("client");
  logger->trace("window setup returned.");
  // A failed window setup throws, so no Client exists without a window; the audio device below
  // only logs its failure and the Client goes on without sound.
  if (window == nullptr) {
    logger->error("Failed to setup imgui");
    throw std::runtime_error("Unable to setup imgui");
  }
  usage_info = split_usage_text(explorer_usage_text(), *logger);

  // The device plays test_tone through test_tone_callback with a pointer to it as user data, so
  // the tone must stay alive while the device runs; the destructor stops the tone and
  // uninitialises the device before the window goes.
  audio::AudioDeviceConfig device_config;
  device_config.format = audio::SampleFormat::f32;
  device_config.channels = audio::playback_channels;
  device_config.sample_rate = audio::playback_sample_rate;
  device_config.data_callback = audio::test_tone_callback;
  device_config.user_data = &test_tone;
  device_config.logger = logger;
  if (playback_device.init(device_config) != audio::AudioResult::success) {
    logger->error("Failed to open audio playback device");
    logger->debug("Audio device: {}", playback_device.error_text());
  }

  // The configuration window holds pointers to this Client's members and to startup_, and its two
  // callbacks capture this, so it may only be used while this Client exists.
  ConfigWindow::Parts parts;
  parts.logger = logger;
  parts.config = config_struct;
  parts.startup = startup_.get();
  parts.portals = &portals;
  parts.portals_mutex = &portals_mutex;
  parts.add_backend = &add_backend_dialog_;
  parts.tone = &test_tone;
  parts.device = &playback_device;
  parts.restart_init_backends = [this] { restart_init_backends(); };
  parts.restart_pending = [this] { return init_runs_.pending(); };
  config_window_ = std::make_unique<ConfigWindow>(std::move(parts));
  // A login to the public backend seen by startup_ restarts InitBackends the same way the
  // configuration window's restart does.
  startup_->on_public_login = [this] { restart_init_backends(); };

  // Started last, once every member that LoadPlugins and InitBackends use is set up; the
  // destructor joins it.
  load_plugins_thread = std::make_unique<std::thread>([this] { LoadPlugins(); });
}

Client::~Client() {
  logger->debug("Destructor...");
  {
    // Portals are erased one at a time under portals_mutex, all before any backend is stopped.
    std::lock_guard lock(portals_mutex);
    for (auto it = portals.begin(); it != portals.end();) {
      logger->debug("deleting portal");
      it = portals.erase(it);
      logger->debug("deleted portal");
    }
  }
  logger->debug("portals deleted");
  // From here closing() is true, so LoadPlugins and restart_init_backends no longer ask for a run.
  startup_->request_close();
  {
    std::lock_guard lock(startup_->backends_mutex);
    for (auto it = startup_->backends.begin(); it != startup_->backends.end();) {
      logger->debug("deleting backend");
      // Each backend is asked to stop before its load-collection worker is joined, then erased,
      // all under backends_mutex.
      it->second->request_stop();
      it->second->join_load_collection_worker();
      it = startup_->backends.erase(it);
      logger->debug("deleted backend");
    }
  }
  // No run begins after this: a request from LoadPlugins after it is refused.
  init_runs_.close();
  if (load_plugins_thread && load_plugins_thread->joinable()) load_plugins_thread->join();
  // The tone is stopped before the device it plays through is uninitialised.
  config_window_->test_tone().stop();
  playback_device.uninit();
  imgui_utils::teardown(window);
  logger->debug("imgui teardown complete");
  logger->debug("Destructor for Client complete");
}

// A plugin load failure is logged and swallowed: backends are still initialised without the
// plugins, unless the window is already closing.
void Client::LoadPlugins() {
  try {
    logger->debug("Loading plugins...");
    PluginFactories::load_overlay_plugins();
  } catch (const std::exception& e) {
    logger->error("Loading plugins failed: {}", e.what());
  }
  if (startup_->closing()) return;
  init_runs_.request();
}

void Client::InitBackends() { startup_->init_backends(); }

// Works on a snapshot of the config; an exception is logged and reported as false, as if no check
// had been triggered.
bool Client::trigger_tol_backend_if_need_check_hash() {
  try {
    return startup_->trigger_tol_backend_if_need_check_hash(*Config::snapshot());
  } catch (const std::exception& e) {
    logger->error("trigger_tol_backend_if_need_check_hash: {}", e.what());
    return false;
  }
}

bool Client::wait_for_tol_backend() { return startup_->wait_for_tol_backend(); }

// The flag is raised before the request so that "Initializing Backends..." shows at once; when a
// run is still active the request is only remembered, and frame's pump starts it once that run has
// ended.
void Client::restart_init_backends() {
  if (startup_->closing()) return;
  startup_->reinitializing_backends.store(true);
  if (!init_runs_.request()) logger->debug("InitBackends still running; restart when it ends");
}

bool Client::should_close() const { return glfwWindowShouldClose(window) != 0; }

// The second should_close check skips a frame when the window was closed during the wait; after
// the loop startup_ is told to close.
void Client::MainLoop() {
  while (!should_close()) {
    imgui_utils::wait_for_next_frame(window);
    if (should_close()) break;
    frame();
  }
  startup_->request_close();
}

void Client::frame(const std::function<void()>& before_swap) {
  // A close signal only marks the window to close; the loop ends at its next check.
  if (close_signal_received() && !should_close()) {
    logger->info("Close requested by signal");
    glfwSetWindowShouldClose(window, GLFW_TRUE);
  }
  // A restart asked for while the previous run was active begins once that run has ended (whose
  // end cleared the flag that keeps "Initializing Backends..." open, so it is raised again first).
  if (init_runs_.pump([this] { startup_->reinitializing_backends.store(true); })) {
    logger->debug("Restarted InitBackends");
  }
  glfwPollEvents();
  imgui_utils::new_frame();
  imgui_utils::begin_main_window(ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_MenuBar | ImGuiWindowFlags_NoBringToFrontOnFocus);
  draw_menu_bar();
  show_how_to_use();
  show_about();
  show_configuration_window();
  draw_central_view();
  ImGui::End();

  // render_frame hands back the framebuffer size of this frame, kept for the next start.
  const auto [width, height] = imgui_utils::render_frame(window, before_swap);
  store_framebuffer_size(width, height);
  // Backends removed or replaced during the frame, joined outside every lock.
  startup_->release_retired();
}

// The config file is written only when the size changed, so a window that keeps its size does not
// rewrite it every frame; the comparison and the write both run under the config edit lock.
void Client::store_framebuffer_size(int width, int height) {
  // A minimised window reports 0 x 0; that is no size to start with next time.
  if (width <= 0 || height <= 0) return;
  auto lock = Config::edit_lock();
  if (width == config_struct->client_display_width &&
      height == config_struct->client_display_height) {
    return;
  }
  config_struct->client_display_width = width;
  config_struct->client_display_height = height;
  Config::write_instance();
}

void Client::draw_menu_bar() {
  if (!ImGui::BeginMenuBar()) return;
  const Strings& strings = *config_struct->strings;
  if (ImGui::BeginMenu("Tools")) {
    if (ImGui::MenuItem("View/Edit Configuration")) configuration_open = !configuration_open;
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("Help")) {
    if (ImGui::MenuItem(strings.how_to_use_label.c_str())) how_to_use_open = !how_to_use_open;
    if (ImGui::MenuItem(strings.about_label.c_str())) about_open = !about_open;
    ImGui::EndMenu();
  }
  ImGui::EndMenuBar();
}

void Client::draw_central_view() {
  // A config error text of two characters or more replaces every other view, the EULA included,
  // with the error page.
  if (Config::error_text.size() < 2) {
    // The EULA record is made on first use; until it is accepted, neither the start-up view nor
    // the main view is shown.
    if (!eula) eula = std::make_shared<Eula>();
    if (!eula->is_explorer_accepted()) {
      last_view_ = View::kEula;
      show_eula();
    } else if (startup_->starting_up.load()) {
      last_view_ = View::kStartUp;
      show_start_view();
    } else {
      last_view_ = View::kMain;
      show_main_view();
    }
    return;
  }
  last_view_ = View::kConfigErrors;
  const float line = ImGui::GetTextLineHeight();
  // Indents the error page by one text line at the left and top; the child leaves one line free at
  // the right and bottom.
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + line, ImGui::GetCursorPosY() + line));
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  ImGui::BeginChild("##config-errors", ImVec2(avail.x - line, avail.y - line), true);
  render_markdown("# Config File Errors\n" + Config::error_text, imgui_utils::markdown_config);
  ImGui::EndChild();
}

void Client::show_how_to_use() {
  show_how_to_use_window(how_to_use_open, usage_info, *config_struct->strings);
}

void Client::show_about() {
  const AboutTexts texts{config_struct->strings->explorer_title,
                         support_paragraph("Tolvane Explorer"), kEulaText,
                         explorer_open_source_text(), true};
  show_about_window(about_open, about_header_, texts, *config_struct->strings);
}

void Client::show_configuration_window() { config_window_->draw(configuration_open); }

void Client::show_time_direction(bool& changed) { config_window_->show_time_direction(changed); }

void Client::show_audible_range(bool& changed) { config_window_->show_audible_range(changed); }

void Client::show_local_backends(bool& changed, int& removal_index) {
  config_window_->show_local_backends(changed, removal_index);
}

void Client::show_http_backends(bool& changed, int& removal_index) {
  config_window_->show_http_backends(changed, removal_index);
}

void Client::show_eula() { answer_eula(show_eula_window(*config_struct->strings)); }

// kNone changes nothing. Declining records the refusal and closes the window, so the Explorer is
// not usable without acceptance.
void Client::answer_eula(EulaAnswer answer) {
  if (answer == EulaAnswer::kNone) return;
  if (!eula) eula = std::make_shared<Eula>();
  if (answer == EulaAnswer::kAccept) {
    eula->set_explorer_accepted(true);
    return;
  }
  eula->set_explorer_accepted(false);
  glfwSetWindowShouldClose(window, GLFW_TRUE);
}

// While any of these menu windows is open, show_start_view opens no login page and does not reopen
// a hidden one.
bool Client::menu_window_open() const {
  return configuration_open || how_to_use_open || about_open;
}

// True for a page that exists while its popup is not open; show_start_view then opens the popup
// again.
bool Client::add_backend_page_hidden() const {
  return add_backend_dialog_.has_page() &&
         !ImGui::IsPopupOpen(config_struct->strings->add_backend_label.c_str());
}

void Client::show_add_backend_popup(bool open_now) {
  const Strings& strings = *config_struct->strings;
  // A modal popup shows only after OpenPopup was called for its label, which open_now does on the
  // frame a page is opened or found hidden.
  if (open_now) ImGui::OpenPopup(strings.add_backend_label.c_str());
  if (ImGui::BeginPopupModal(strings.add_backend_label.c_str(), nullptr,
                             ImGuiWindowFlags_AlwaysAutoResize)) {
    add_backend_dialog_.draw(strings);
  }
}

// Names from local backends come before those from HTTP backends, joined with ", ". The button
// only raises tol_backend_login_requested; show_start_view opens the login page from it.
void Client::show_backends_waiting_for_login() {
  if (!startup_->any_waiting_for_public_login()) return;
  std::string names;
  for (const auto kind : {ClientStartup::Kind::kLocal, ClientStartup::Kind::kHttp}) {
    for (const std::string& name : startup_->waiting_for_public_login(kind)) {
      names += names.empty() ? name : ", " + name;
    }
  }
  ImGui::TextColored(ImVec4(1.0f, 0.8f, 0.0f, 1.0f), "Not started: %s", names.c_str());
  ImGui::TextWrapped(
      "Checking their data hashes needs the Tolvane Public login. Log in to start them, or turn "
      "\"Check Hashes\" off for a local backend in Tools > View/Edit Configuration.");
  if (ImGui::Button("Log in to Tolvane Public")) tol_backend_login_requested.store(true);
}

void Client::show_start_view() {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetFontSize());
  // While the run waits for the user's answer on the login page nothing is in progress: no
  // spinner, so that the window rests (it drew at the screen's rate for as long as the page
  // stayed open).
  const std::string starting = startup_->waiting_for_tol_backend()
                                   ? std::string("Starting up...")
                                   : fmt::format("{} Starting up...", imgui_utils::spinner());
  imgui_utils::align_center(starting);
  ImGui::TextUnformatted(starting.c_str());
  const std::string status = startup_->status_text();
  imgui_utils::align_center(status);
  ImGui::TextUnformatted(status.c_str());

  // A page being filled in is never replaced; the request waits until it is gone.
  bool open_now = false;
  if (!menu_window_open()) {
    // The flag is exchanged only while no page is open, so a request made while a page is open
    // stays raised for a later frame.
    if (!add_backend_dialog_.has_page() && tol_backend_login_requested.exchange(false)) {
      public_login_prompted_ = true;
      add_backend_dialog_.open_page(std::make_shared<AwsLogin>());
      open_now = true;
    }
    open_now = open_now || add_backend_page_hidden();
  }
  show_add_backend_popup(open_now);

  // public_login_prompted_ is not cleared here, so once the login page has been opened the prompt
  // stays under the status for the rest of start-up.
  if (public_login_prompted_) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetFontSize());
    const char* prompt =
        "Please login to the Tolvane backend to verify data integrity of collections";
    imgui_utils::align_center(prompt);
    ImGui::TextUnformatted(prompt);
  }
}

}  // namespace tolvane
