#include "tolvane/common/ui/imgui_utils.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>
#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tolvane/common/font_awesome.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/platform.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/imgui_plot_context.hpp"

namespace tolvane {
// The window icon, compiled in from assets/window_icon.png.
extern const unsigned char window_icon_png[];
extern const std::size_t window_icon_png_size;
}  // namespace tolvane

namespace tolvane::imgui_utils {

std::thread::id main_thread_id;
MarkdownConfig markdown_config;

namespace {

// ImGui keeps a pointer to this text as its IniFilename, so it lives as long as the process.
std::string g_layout_file_path;

// The range of the Font Awesome 6 icons; the atlas keeps a pointer to it.
constexpr ImWchar kIconRanges[] = {ICON_MIN_FA, ICON_MAX_FA, 0};

constexpr const char* kIconFontFiles[] = {"fa-solid-900.ttf", "fa-regular-400.ttf",
                                          "fa-brands-400.ttf"};

// How long an item must be hovered before its tooltip shows (Dear ImGui's "short" delay).
constexpr double kShortHoverDelaySeconds = 0.15;

// Throws on any status error but a missing file.
bool is_font_file(const std::filesystem::path& path) {
  return std::filesystem::is_regular_file(std::filesystem::status(path));
}

void set_window_icon(GLFWwindow* window) {
  const cv::Mat encoded(1, static_cast<int>(window_icon_png_size), CV_8UC1,
                        const_cast<unsigned char*>(window_icon_png));
  cv::Mat image = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
  if (image.empty() || image.type() != CV_8UC4) {
    spdlog::warn("window icon could not be decoded as RGBA");
    return;
  }
  cv::cvtColor(image, image, cv::COLOR_BGRA2RGBA);
  GLFWimage icon{image.cols, image.rows, image.data};
  glfwSetWindowIcon(window, 1, &icon);
}

// --- Frame pacing ---

// After an event the window draws at the screen's rate for this long.
constexpr double kSettleSeconds = 0.5;
// While a text field has the keyboard: often enough for its caret to blink.
constexpr double kCaretSeconds = 0.2;

// No redraw_within asked for during the frame.
constexpr double kNoDeadline = 1.0e9;

// The main loop's pacing. `waiting` is guarded by `mutex` so that a worker's wake-up is posted
// only while the loop waits, and so never after the window and GLFW are gone; `redraw` and
// `idle_wake_seconds` may be set and `frames` read from any thread, the rest belongs to the GUI
// thread.
struct FramePacer {
  std::mutex mutex;
  bool waiting = false;
  std::atomic<bool> redraw{false};
  bool animating = false;
  double redraw_within = kNoDeadline;  // the shortest redraw_within of the last frame
  double frame_seconds = 1.0 / 60.0;   // one refresh of the screen
  std::atomic<double> idle_wake_seconds{1.0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> input_frames{0};
  double last_frame = -1.0e9;
  double last_event = -1.0e9;
  double last_input = -1.0e9;  // the last wake by an event that no redraw request posted
};

FramePacer g_pacer;

// One refresh of the primary monitor's screen; 60 Hz when it reports nothing plausible.
double screen_frame_seconds() {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
  const int rate = mode != nullptr ? mode->refreshRate : 0;
  return rate >= 30 && rate <= 500 ? 1.0 / rate : 1.0 / 60.0;
}

// Handles events for up to `timeout` seconds; true when one came before the time-out.
bool wait_events(double timeout) {
  const double start = glfwGetTime();
  glfwWaitEventsTimeout(timeout);
  return glfwGetTime() - start < timeout;
}

}  // namespace

// --- Settings to window ---

WindowSettings window_settings(const ConfigStruct& config,
                               const std::filesystem::path& font_directory) {
  WindowSettings s;
  s.client_display_width = config.client_display_width;
  s.client_display_height = config.client_display_height;
  s.server_display_width = config.server_display_width;
  s.server_display_height = config.server_display_height;
  s.share_path = config.share_path;
  s.font_directory = font_directory;
  s.font = config.font;
  s.font_bold = config.font_bold;
  s.font_size = config.font_size;
  s.enable_viewports = config.enable_viewports;
  s.enable_dark_mode = config.enable_dark_mode;
  if (config.strings) {
    s.explorer_title = config.strings->explorer_title;
    s.engine_title = config.strings->engine_title;
  }
  return s;
}

AppWindow app_window(const std::string& app_type, const WindowSettings& s) {
  if (app_type == "client") {
    return {s.client_display_width, s.client_display_height, s.explorer_title,
            "explorer_imgui_cfg.ini"};
  }
  if (app_type == "server") {
    return {s.server_display_width, s.server_display_height, s.engine_title,
            "engine_imgui_cfg.ini"};
  }
  throw std::runtime_error(fmt::format("unknown app type: {}", app_type));
}

FontSizes font_sizes(float font_size) {
  return {font_size, font_size * 1.1f, font_size * 1.3f, font_size * 1.2f, font_size * 1.1f};
}

// --- Fonts and style ---

Fonts load_fonts(const WindowSettings& settings) {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  const FontSizes sizes = font_sizes(settings.font_size);
  Fonts fonts;

  const auto text_path = settings.font_directory / settings.font;
  if (is_font_file(text_path)) {
    fonts.text = io.Fonts->AddFontFromFileTTF(text_path.string().c_str(), sizes.text);
  } else {
    spdlog::warn("font file not found: {}", text_path.string());
  }
  if (!fonts.text) {
    // Icons still need a font to merge into: ImGui's own, at the asked size.
    ImFontConfig config;
    config.SizePixels = sizes.text;
    fonts.text = io.Fonts->AddFontDefault(&config);
  }

  for (const char* name : kIconFontFiles) {
    const auto path = settings.font_directory / name;
    if (!is_font_file(path)) {
      spdlog::warn("icon file not found: {}", path.string());
      continue;
    }
    ImFontConfig config;
    config.MergeMode = true;
    config.PixelSnapH = true;
    config.GlyphMinAdvanceX = sizes.icons;
    config.GlyphOffset = ImVec2(0.0f, 2.0f);
    io.Fonts->AddFontFromFileTTF(path.string().c_str(), sizes.icons, &config, kIconRanges);
  }

  const auto bold_path = settings.font_directory / settings.font_bold;
  if (is_font_file(bold_path)) {
    const std::string bold = bold_path.string();
    fonts.h1 = io.Fonts->AddFontFromFileTTF(bold.c_str(), sizes.h1);
    fonts.h2 = io.Fonts->AddFontFromFileTTF(bold.c_str(), sizes.h2);
    fonts.h3 = io.Fonts->AddFontFromFileTTF(bold.c_str(), sizes.h3);
  } else {
    spdlog::warn("bold font path not found: {}", bold_path.string());
    fonts.h1 = io.Fonts->AddFontDefault();
    fonts.h2 = io.Fonts->AddFontDefault();
    fonts.h3 = io.Fonts->AddFontDefault();
  }
  return fonts;
}

void apply_style(bool dark_mode, bool viewports) {
  if (dark_mode) {
    ImGui::StyleColorsDark();
  } else {
    ImGui::StyleColorsLight();
  }
  if (viewports) {
    // Windows that leave the main window become platform windows: square and opaque.
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 0.0f;
    style.Colors[ImGuiCol_WindowBg].w = 1.0f;
  }
}

// --- Set-up and teardown ---

GLFWwindow* setup(const std::string& app_type) {
  const auto config = Config::config_struct();
  return setup(app_type, window_settings(*config, Config::share_path()));
}

GLFWwindow* setup(const std::string& app_type, const WindowSettings& settings) {
  main_thread_id = std::this_thread::get_id();
  glfwSetErrorCallback(glfw_error_callback);
  if (!glfwInit()) {
    spdlog::error("Failed to initialize glfw");
    return nullptr;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);

  const AppWindow app = app_window(app_type, settings);
  GLFWwindow* window = glfwCreateWindow(app.width, app.height, app.title.c_str(), nullptr, nullptr);
  if (!window) {
    spdlog::error("Failed to create window");
    return nullptr;
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  g_pacer.frame_seconds = screen_frame_seconds();
  g_pacer.idle_wake_seconds.store(1.0);
  g_pacer.animating = false;
  g_pacer.redraw.store(false);
  g_pacer.last_frame = -1.0e9;
  g_pacer.last_event = glfwGetTime();  // the first frames come at once
  g_pacer.last_input = -1.0e9;

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  create_plot_context();

  if (!std::filesystem::exists(settings.share_path)) {
    std::filesystem::create_directories(settings.share_path);
  }
  g_layout_file_path = (settings.share_path / app.layout_file_name).string();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = g_layout_file_path.c_str();

  // This Dear ImGui has neither docking nor multiple viewports; enable_viewports only styles.
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.ConfigWindowsMoveFromTitleBarOnly = true;
  apply_style(settings.enable_dark_mode, settings.enable_viewports);

  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  const Fonts fonts = load_fonts(settings);

  markdown_config = MarkdownConfig{};
  markdown_config.link_callback = markdown_link_callback;
  markdown_config.link_icon = ICON_FA_LINK;
  markdown_config.heading_formats = {MarkdownHeadingFormat{fonts.h1, true},
                                     MarkdownHeadingFormat{fonts.h2, true},
                                     MarkdownHeadingFormat{fonts.h3, true}};
  markdown_config.user_data = nullptr;
  markdown_config.format_callback = default_markdown_format_callback;

  set_window_icon(window);
  return window;
}

void teardown(GLFWwindow* window) {
  if (ImGui::GetCurrentContext()) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    destroy_plot_context();
    ImGui::DestroyContext();  // writes the layout file
  }
  if (window) glfwDestroyWindow(window);
  glfwTerminate();
}

void new_frame() {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
}

void begin_main_window(int flags) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  // No background quad: render_frame clears to the same colour. A blended quad over the whole
  // window costs a software renderer several milliseconds per frame.
  ImGui::Begin("Tolvane", nullptr, flags | ImGuiWindowFlags_NoBackground);
  // Without its background ImGui leaves out the window's border too: drawn here as it would be.
  const ImGuiStyle& style = ImGui::GetStyle();
  if (style.WindowBorderSize > 0.0f) {
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 end(pos.x + ImGui::GetWindowWidth(), pos.y + ImGui::GetWindowHeight());
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PushClipRect(pos, end, false);
    list->AddRect(pos, end, ImGui::GetColorU32(ImGuiCol_Border), style.WindowRounding, 0,
                  style.WindowBorderSize);
    list->PopClipRect();
  }
}

std::pair<int, int> render_frame(GLFWwindow* window, const std::function<void()>& before_swap) {
  ImGui::Render();
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  // The main window's background as its quad blended over this clear colour would have made it.
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  const ImVec4 under(0.45f, 0.55f, 0.60f, 1.0f);
  const float a = bg.w;
  glClearColor(bg.x * a + under.x * (1.0f - a), bg.y * a + under.y * (1.0f - a),
               bg.z * a + under.z * (1.0f - a), 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (before_swap) before_swap();
  glfwSwapBuffers(window);
  return {width, height};
}

// --- Frame pacing ---

void wait_for_next_frame(GLFWwindow* window) {
  FramePacer& p = g_pacer;
  if (glfwWindowShouldClose(window)) return;
  const bool animating = std::exchange(p.animating, false);
  const double within = std::exchange(p.redraw_within, kNoDeadline);
  double now = glfwGetTime();
  const bool busy = animating || ImGui::IsAnyMouseDown() || now - p.last_event < kSettleSeconds;
  bool input = !animating && (ImGui::IsAnyMouseDown() || now - p.last_input < kSettleSeconds);
  if (!busy) {
    const double idle = std::min(p.idle_wake_seconds.load(), within);
    const double timeout = ImGui::GetIO().WantTextInput ? std::min(kCaretSeconds, idle) : idle;
    {
      std::lock_guard lock(p.mutex);
      p.waiting = true;
    }
    // A request raised before `waiting` was set posted nothing: seen here instead.
    const bool requested = p.redraw.load();
    if (!requested) hook_points::hit("frame_pacing.idle_wait");  // a test's cue to wake the loop
    const bool woken = !requested && wait_events(timeout);
    {
      std::lock_guard lock(p.mutex);
      p.waiting = false;
    }
    now = glfwGetTime();
    if (woken) {
      p.last_event = now;
      // A worker's request posts an empty event: only a wake without one is the outside's.
      if (!p.redraw.load()) {
        p.last_input = now;
        input = true;
      }
    }
  }
  p.redraw.store(false);
  // Never two frames closer than one refresh, whatever the vertical sync does (Xvfb and some
  // drivers return from a swap at once); events that come meanwhile are handled.
  const double due = p.last_frame + p.frame_seconds;
  while (now < due && !glfwWindowShouldClose(window)) {
    if (wait_events(due - now)) p.last_event = glfwGetTime();
    now = glfwGetTime();
  }
  p.last_frame = now;
  p.frames.fetch_add(1);
  if (input) p.input_frames.fetch_add(1);
}

void keep_animating() { g_pacer.animating = true; }

void redraw_within(double seconds) {
  g_pacer.redraw_within = std::min(g_pacer.redraw_within, seconds);
}

void request_redraw() {
  g_pacer.redraw.store(true);
  std::lock_guard lock(g_pacer.mutex);
  if (g_pacer.waiting) glfwPostEmptyEvent();
}

void set_idle_wake_seconds(double seconds) { g_pacer.idle_wake_seconds.store(seconds); }

uint64_t paced_frames() { return g_pacer.frames.load(); }

uint64_t input_frames() { return g_pacer.input_frames.load(); }

const std::string& layout_file_path() { return g_layout_file_path; }

void glfw_error_callback(int error, const char* description) {
  std::printf("Glfw Error %d: %s\n", error, description);
}

void markdown_link_callback(const MarkdownLinkCallbackData& data) {
  if (data.is_image) return;
  open_link(std::string(data.link));  // refuses anything but http, https and mailto
}

// --- Widgets ---

char spinner_at(double seconds) {
  static constexpr char kFrames[] = "|/-\\";
  return kFrames[static_cast<long long>(seconds / 0.05) & 3];
}

char spinner() {
  keep_animating();
  return spinner_at(ImGui::GetTime());
}

bool is_item_hovered_for_tooltip() {
  // The hover clock of the item under the mouse; it restarts when another item is hovered or
  // when a frame passes without hovering.
  static ImGuiID hovered_item = 0;
  static int last_frame = -2;
  static double hovered_since = 0.0;
  if (!ImGui::IsItemHovered()) return false;
  const ImVec2 rect[2] = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  const ImGuiID item = ImHashData(rect, sizeof(rect), ImGui::GetID("##tooltip"));
  const int frame = ImGui::GetFrameCount();
  if (item != hovered_item || frame > last_frame + 1) {
    hovered_item = item;
    hovered_since = ImGui::GetTime();
  }
  last_frame = frame;
  if (ImGui::GetTime() - hovered_since >= kShortHoverDelaySeconds) return true;
  keep_animating();  // the frame that shows the tooltip comes without another event
  return false;
}

void item_tooltip(const char* text) {
  if (is_item_hovered_for_tooltip()) ImGui::SetTooltip("%s", text);
}

void help_marker(const char* description, const char* label) {
  ImGui::TextDisabled("%s", label ? label : "(?)");
  if (is_item_hovered_for_tooltip()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
    ImGui::TextUnformatted(description);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
}

float align_center(const char* text) {
  const float x = ImGui::GetCursorPosX() + ImGui::GetColumnWidth() * 0.5f -
                  ImGui::CalcTextSize(text).x * 0.5f - ImGui::GetScrollX() -
                  ImGui::GetStyle().ItemSpacing.x;
  if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
  return ImGui::GetCursorPosX();
}

}  // namespace tolvane::imgui_utils
