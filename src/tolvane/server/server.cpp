/*
 * Drives the Engine's window frame by frame on one thread. Each frame polls events, draws the
 * menus and the help, About and configuration windows, then picks one central view by state.
 * Settings errors come before everything else; after them come the agreement until it is accepted,
 * then the start view, then the catalogue once start_catalogue has made a TolCentral. A
 * std::exception thrown while drawing is caught inside the frame, the ImGui window stack is
 * unwound to the main window and an error modal opens, so the frame still ends and renders. After
 * rendering, a changed framebuffer size within the display limits is written to the settings under
 * the edit lock.
 */
#include "tolvane/server/server.hpp"

#include <stdexcept>

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/aws_login.hpp"
#include "tolvane/common/ui/imgui_markdown.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/server/server_checks.hpp"
#include "tolvane/server/server_texts.hpp"
#include "tolvane/server/tol_central.hpp"

namespace tolvane {

namespace {

// Flags of file_browser: the directory picker flags with kPickerCreateDirectory added.
constexpr int kPickerFlags = kPickerDirectoryFlags | kPickerCreateDirectory;

// Closes what an exception left open inside the frame (popups, children, tables, groups, ID and
// style stacks) down to the window at `depth` of the window stack, so the frame can end normally.
void recover_window_stack(int depth) {
  // Each pass lets ImGui close the innermost window's open scopes, then ends that window with
  // EndChild or End according to its child flag, until only `depth` windows remain; the last call
  // cleans the scopes of the window at `depth` itself, which draw_frame then ends with ImGui::End.
  ImGuiContext& g = *ImGui::GetCurrentContext();
  while (g.CurrentWindowStack.Size > depth) {
    ImGui::ErrorCheckEndWindowRecover(nullptr);
    if ((g.CurrentWindow->Flags & ImGuiWindowFlags_ChildWindow) != 0) {
      ImGui::EndChild();
    } else {
      ImGui::End();
    }
  }
  ImGui::ErrorCheckEndWindowRecover(nullptr);
}

// A bordered region one line-height-with-spacing in from the cursor, leaving room below for
// buttons, holding `markdown`.
void markdown_region(const char* id, const std::string_view markdown) {
  // Example: with a 20 px line and 800 x 600 available before the move, the cursor moves 20 px
  // right and down, the available area becomes 780 x 580 and the child is 740 x 500, leaving four
  // lines below it for buttons.
  const float line = ImGui::GetTextLineHeightWithSpacing();
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + line, ImGui::GetCursorPosY() + line));
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // EndChild follows whether or not BeginChild returned true, as ImGui requires.
  if (ImGui::BeginChild(id, ImVec2(avail.x - 2 * line, avail.y - 4 * line), true)) {
    render_markdown(markdown, imgui_utils::markdown_config);
  }
  ImGui::EndChild();
}

}  // namespace

Server::Server()
    : logger(get_logger("Server")),
      config_struct(Config::config_struct()),
      login_popup_(get_logger("Server")),
      file_browser(kPickerFlags, "Select Data Directory") {
  logger->debug("Server::Server()");
  // A null window throws before the usage text and settings check run; since a constructor that
  // throws gets no destructor call, teardown is never reached for that window.
  window = imgui_utils::setup("server");
  if (window == nullptr) throw std::runtime_error("imgui_utils::setup() failed");
  logger->debug("Server::Server() complete");
  // The usage text is split once here; show_how_to_use draws from usage_info every frame.
  build_usage_info();
  // config_errors is filled once at start; while it is non-empty, show_validate_config shows it
  // instead of the start view.
  validate_config();
}

Server::~Server() {
  logger->debug("Server::~Server()");
  imgui_utils::teardown(window);
  window = nullptr;
  logger->debug("Server::~Server() complete");
}

void Server::build_usage_info() { usage_info = split_usage_text(usage_text(), *logger); }

void Server::validate_config() {
  config_errors = validate_server_config(*config_struct, Config::error_text, *logger);
}

// --- The frame ---

void Server::custom_main_loop() {
  // The wait comes before every frame, the first included; the loop ends on the first frame that
  // finds the window asked to close.
  do {
    imgui_utils::wait_for_next_frame(window);
  } while (draw_frame());
}

bool Server::draw_frame() {
  // Checked before any ImGui call, so a closing window returns without beginning a frame that
  // would then need ending.
  if (glfwWindowShouldClose(window)) return false;
  glfwPollEvents();
  imgui_utils::new_frame();
  imgui_utils::begin_main_window(
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_MenuBar |
      ImGuiWindowFlags_NoBringToFrontOnFocus);  // a click keeps "ERRORS" in view
  // The window-stack depth just inside the main window, the level recover_window_stack unwinds to
  // if drawing throws.
  const int depth = ImGui::GetCurrentContext()->CurrentWindowStack.Size;
  try {
    show_menu_bar();
    show_how_to_use();
    show_about();
    show_configuration_window();
    // An error text shorter than 2 characters counts as no settings errors, the same threshold
    // validate_server_config uses.
    if (Config::error_text.size() < 2) {
      // The agreement state is made lazily, on the first frame without settings errors.
      if (!eula) eula = std::make_shared<Eula>();
      if (eula->is_engine_accepted()) {
        show_validate_config();
      } else {
        show_eula();
      }
    } else {
      show_settings_errors();
    }
  } catch (const std::exception& e) {
    logger->error("Exception in custom_main_loop: {}", e.what());
    // Unwinding first lets the popup below open at the main window's level, and lets the
    // ImGui::End after the catch close the main window rather than a leftover child.
    recover_window_stack(depth);
    // A popup whose drawing threw would throw again in every frame and hide the window behind
    // the error: it is closed, and the user may open it again.
    delete_backend_open = false;
    add_backend_open = false;
    ImGui::OpenPopup("Unexpected Error");
    unexpected_error_open_ = true;
  }
  // Outside the try, so its drawing is not cut short by the exception that opened it; ImGui draws
  // the modal only while it is open.
  show_unexpected_error();
  ImGui::End();
  render_and_present();

  // Read after presenting. Example: resizing to 1280 x 720 writes both values, while minimising to
  // 0 x 0 writes nothing and keeps the last stored size.
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  // A minimised (0 x 0) or tiny window is not stored: the settings check would refuse the size
  // at the next start and show nothing but that error.
  const auto storable = [](int size) {
    return size >= ConfigStruct::kMinDisplaySize && size <= ConfigStruct::kMaxDisplaySize;
  };
  if ((width != config_struct->server_display_width ||
       height != config_struct->server_display_height) &&
      storable(width) && storable(height)) {
    // Both fields change under the edit lock, so a reader holding the lock never sees the width of
    // one size with the height of another.
    const auto lock = Config::edit_lock();
    config_struct->server_display_width = width;
    config_struct->server_display_height = height;
    Config::write_instance();
  }
  return true;
}

void Server::render_and_present() { imgui_utils::render_frame(window, before_swap_); }

void Server::show_menu_bar() {
  if (!ImGui::BeginMenuBar()) return;
  if (ImGui::BeginMenu("Tools")) {
    ImGui::MenuItem("View/Edit Configuration", nullptr, &configuration_open);
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("Help")) {
    ImGui::MenuItem("How to use", nullptr, &how_to_use_open);
    ImGui::MenuItem("About", nullptr, &about_open);
    ImGui::EndMenu();
  }
  ImGui::EndMenuBar();
}

void Server::show_settings_errors() {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetTextLineHeight());
  const std::string text = fmt::format("# Config File Errors\n{}", Config::error_text);
  markdown_region("##config-errors", text);
}

void Server::show_unexpected_error() {
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (ImGui::BeginPopupModal("Unexpected Error", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextUnformatted(
        "An unexpected error was just experienced. You may need to close and re-open this "
        "application.");
    ImGui::EndPopup();
  }
}

// --- The central view ---

void Server::show_validate_config() {
  // A catalogue, once made, is shown before anything else; config_errors only matters before
  // start.
  if (tol_central) {
    show_catalogue();
    return;
  }
  if (config_errors.empty()) {
    show_start_view();
    return;
  }
  logger->trace("Showing config errors in show_validate_config()");
  ImGui::Begin("ERRORS", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::TextUnformatted(config_errors.c_str());
  ImGui::End();
}

void Server::show_catalogue() {
  constexpr const char* kQueryPopup = "Query in progress...";
  // While idle the two-column table is drawn; otherwise a modal spinner stands in front until
  // query_in_progress returns IDLE.
  if (tol_central->query_in_progress() == QueryType::IDLE) {
    // A modal left open would keep blocking the catalogue's input: close it once the query ends.
    if (ImGui::IsPopupOpen(kQueryPopup) && ImGui::BeginPopupModal(kQueryPopup)) {
      // CloseCurrentPopup works only between BeginPopupModal and EndPopup, hence the modal begun
      // here only to close it.
      ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
    constexpr ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                      ImGuiTableFlags_Hideable | ImGuiTableFlags_BordersInner |
                                      ImGuiTableFlags_BordersOuter;
    if (ImGui::BeginTable("main_table", 2, flags)) {
      // The object names are short; the object view's three columns need the room.
      ImGui::TableSetupColumn("ODA Objects", ImGuiTableColumnFlags_WidthStretch, 1.0f);
      // Stretch weights 1 and 4: of about 1000 px of table width, the names get about 200 px and
      // the info about 800 px, less borders.
      ImGui::TableSetupColumn("Object Info", ImGuiTableColumnFlags_WidthStretch, 4.0f);
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      tol_central->object_table();
      ImGui::TableSetColumnIndex(1);
      tol_central->object_info_table();
      ImGui::EndTable();
    }
    return;
  }
  // Called every frame while a query runs; OpenPopup on a popup that is already open leaves it as
  // it is.
  ImGui::OpenPopup(kQueryPopup);
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (ImGui::BeginPopupModal(kQueryPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::Text("%c query in progress...", imgui_utils::spinner());
    ImGui::EndPopup();
  }
}

void Server::show_start_view() {
  const Strings& strings = *config_struct->strings;
  const ImGuiStyle& style = ImGui::GetStyle();
  // The offset that centres text, or a button of that text: half of what is left after the text
  // width, both frame paddings and one item spacing. A region too narrow gives a negative offset
  // and leaves the cursor where it is.
  const auto centre_x = [&](const std::string& text) {
    const float offset = (ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize(text.c_str()).x -
                          2 * style.FramePadding.x - style.ItemSpacing.x) /
                         2;
    if (offset > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + offset);
  };
  // The label starts one line above the middle of the available height, so the label and button
  // sit around it; a region too short leaves the cursor where it is.
  const float offset_y =
      ImGui::GetContentRegionAvail().y / 2 - ImGui::GetTextLineHeightWithSpacing();
  if (offset_y > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + offset_y);
  centre_x(strings.get_started_label);
  ImGui::TextUnformatted(strings.get_started_label.c_str());
  centre_x(strings.ok_label);
  if (ImGui::Button(strings.ok_label.c_str())) press_start();

  // The popup is reopened each frame while login_popup_ holds a page, and this modal is drawn only
  // while it is open.
  if (login_popup_.has_page()) ImGui::OpenPopup("Login");
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (ImGui::BeginPopupModal("Login", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    // show_login_modal ends the popup itself, so no EndPopup follows here.
    show_login_modal();
  }
}

void Server::press_start() {
  // A press while a catalogue exists or a login page is showing does nothing, so at most one
  // catalogue or login is made from here.
  if (tol_central || login_popup_.has_page()) return;
  // Only the exact value "require" skips the login; "allow" and "prevent" both open an AwsLogin.
  if (config_struct->tolvane_public_local == "require") {
    logger->debug("Using only local resources. No login required");
    start_catalogue(nullptr);
  } else {
    logger->debug("Using non-local resources. Create login object");
    open_login(std::make_shared<AwsLogin>());
  }
}

void Server::open_login(std::shared_ptr<BaseLogin> page) { login_popup_.open(std::move(page)); }

void Server::show_login_modal() {
  // Runs inside the "Login" popup and ends it.
  struct EndPopup {
    // The guard ends the popup on every exit, the throw below included, so the popup stack is
    // balanced before draw_frame's handler unwinds the windows.
    ~EndPopup() { ImGui::EndPopup(); }
  } end_popup;
  // Until the page reports kLoggedIn, the popup just stays drawn.
  if (login_popup_.draw() != LoginPopup::Step::kLoggedIn) return;
  // The page goes in either case, so a wrong authenticator is reported once, not every frame.
  auto authenticator =
      std::dynamic_pointer_cast<AnonAwsAuthenticator>(login_popup_.take_authenticator());
  ImGui::CloseCurrentPopup();
  if (!authenticator) {
    // Caught by draw_frame's handler, which logs it and opens the error modal.
    throw std::runtime_error(
        "DEVELOPER ERROR: login_object->authenticator is not AnonAwsAuthenticator");
  }
  start_catalogue(authenticator);
}

void Server::start_catalogue(std::shared_ptr<AnonAwsAuthenticator> authenticator) {
  // A second call keeps the first catalogue and its authenticator.
  if (tol_central) return;
  catalogue_authenticator_ = authenticator;
  tol_central = std::make_shared<TolCentral>(std::move(authenticator));
  // While this query runs, show_catalogue draws the progress modal instead of the table.
  tol_central->request_default_query();
}

void Server::catalogue_backend_changed() {
  // Does nothing before start_catalogue has made the catalogue.
  if (tol_central) tol_central->select_local_backend();
}

}  // namespace tolvane
