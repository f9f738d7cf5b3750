#pragma once
// The window and Dear ImGui set-up shared by both programs, and the small widgets their windows
// share. setup runs once on the GUI thread before the first frame and teardown once after the
// last; everything here is for the GUI thread only. The process-wide values (main_thread_id,
// markdown_config, the layout file path) are written by setup and only read afterwards.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "tolvane/common/ui/imgui_markdown.hpp"

struct GLFWwindow;
struct ImFont;

namespace tolvane {
struct ConfigStruct;
}

namespace tolvane::imgui_utils {

// What setup reads of the settings (window_settings makes it from the settings record).
struct WindowSettings {
  int client_display_width = 1200;
  int client_display_height = 800;
  int server_display_width = 1200;
  int server_display_height = 800;
  std::filesystem::path share_path;      // holds the layout file; created when missing
  std::filesystem::path font_directory;  // where the font files lie (the settings' share directory)
  std::string font = "Cousine-Regular.ttf";
  std::string font_bold = "Cousine-Bold.ttf";
  float font_size = 13.0f;
  bool enable_viewports = false;
  bool enable_dark_mode = true;
  std::string explorer_title;
  std::string engine_title;
};

// The window settings of `config`, with the fonts taken from `font_directory`.
WindowSettings window_settings(const ConfigStruct& config,
                               const std::filesystem::path& font_directory);

// What the application type selects: "client" (the Explorer) or "server" (the Engine).
struct AppWindow {
  int width = 0;
  int height = 0;
  std::string title;
  std::string layout_file_name;  // in the share directory
};
// Throws std::runtime_error "unknown app type: {}" for any other type.
AppWindow app_window(const std::string& app_type, const WindowSettings& settings);

// Pixel sizes of the fonts loaded for a text size.
struct FontSizes {
  float text;
  float icons;  // merged into the text font
  float h1;
  float h2;
  float h3;
};
FontSizes font_sizes(float font_size);

// Fonts made by load_fonts; the headings are ImGui's default font when the bold file is missing.
struct Fonts {
  ImFont* text = nullptr;
  ImFont* h1 = nullptr;
  ImFont* h2 = nullptr;
  ImFont* h3 = nullptr;
};
// Adds the text font, the three merged icon fonts and the headings to the current context's
// atlas (FreeType builder). A missing file is warned about and replaced as the settings allow;
// a path whose status cannot be read throws std::filesystem::filesystem_error.
Fonts load_fonts(const WindowSettings& settings);

// Dark or light colours; with viewports asked for, square opaque windows.
void apply_style(bool dark_mode, bool viewports);

// The thread that ran setup.
extern std::thread::id main_thread_id;
// The Markdown configuration of every help, agreement and error text.
extern MarkdownConfig markdown_config;

// Opens the window and the ImGui and plot contexts with the current settings
// (Config::config_struct, fonts from Config::share_path). Returns null when GLFW or the window
// cannot be made. Throws as app_window does, as Config::config_struct does without settings, and
// std::filesystem::filesystem_error when the share directory or a font path cannot be queried or
// the share directory cannot be made.
GLFWwindow* setup(const std::string& app_type);
// The same with the settings given.
GLFWwindow* setup(const std::string& app_type, const WindowSettings& settings);
// Shuts the back ends down, destroys the plot and ImGui contexts, the window and GLFW.
void teardown(GLFWwindow* window);

// Begins an ImGui frame: the OpenGL and GLFW back ends' frames, then ImGui's (events are polled
// before). render_frame ends it.
void new_frame();
// Begins the window "Tolvane" over the main viewport's work area with `flags` (ImGuiWindowFlags)
// and no background of its own (render_frame clears to its colour); the caller ends it with
// ImGui::End.
void begin_main_window(int flags);
// Ends an ImGui frame: renders it over the main window's background colour into the back buffer of
// `window`, calls `before_swap` (if any; tests read the buffer there) and swaps. Returns the
// framebuffer size it drew at.
std::pair<int, int> render_frame(GLFWwindow* window, const std::function<void()>& before_swap);

// --- Frame pacing ---
// The main loops draw a frame only when one is due, so that a window where nothing changes rests
// whatever the display's vertical sync: it waits for an event (input, an expose, a worker's
// request_redraw) or, at the longest, the idle wake-up. Frames follow each other at the screen's
// rate, never faster, while something moves (keep_animating), while a mouse button is held and for
// a moment after any event (what ImGui settles over a few frames: a popup sized in its second
// frame, a tooltip's delay).

// Between two frames of a main loop (GUI thread, after setup): handles the window's events until
// the next frame is due. Returns at once when the window is asked to close.
void wait_for_next_frame(GLFWwindow* window);
// During a frame (GUI thread): something drawn moves or waits on a worker (a spinner, playback), so
// the next frame follows at the screen's rate.
void keep_animating();
// During a frame (GUI thread): something drawn changes by itself but slowly (a running job's
// progress), so the next frame follows within `seconds` even without an event.
void redraw_within(double seconds);
// From any thread: the window's state changed (a worker's result is in); the next frame is drawn
// now. Does nothing more than a flag while no main loop waits (headless tools and tests).
void request_redraw();
// How long an idle window waits before it draws anyway (1 s; a frame of the Engine's window costs
// some 10 to 20 ms of CPU with Mesa's software renderer): what workers change without waking the
// loop, such as the free disk space or a close asked by a signal, is at most that late.
// Set again by setup; any thread. Tests lengthen it to show that a change is drawn because it woke
// the loop.
void set_idle_wake_seconds(double seconds);
// How many frames wait_for_next_frame has let the main loops draw (any thread).
uint64_t paced_frames();
// How many of those were drawn for input from outside: the frame an event (not a redraw request)
// woke the loop for, and the screen-rate frames of the settling after it, unless the window
// animated. A test of a resting window tells them from frames the program drew of its own accord
// (any thread).
uint64_t input_frames();

// The path ImGui keeps its window layout in (empty before setup).
const std::string& layout_file_path();

void glfw_error_callback(int error, const char* description);
// Opens a clicked link (http, https and mailto only) through the platform layer.
void markdown_link_callback(const MarkdownLinkCallbackData& data);

// One of "|/-\\", advancing every 50 ms of ImGui time; the frame keeps animating.
char spinner();
char spinner_at(double seconds);

// "(?)" (or `label`) as disabled text with `description` in a wrapped tooltip on hover.
void help_marker(const char* description, const char* label = nullptr);

// Moves the cursor right so that `text` is centred in the current column; returns the cursor x.
float align_center(const char* text);
inline float align_center(const std::string& text) { return align_center(text.c_str()); }

// Whether the last item has been hovered for the short tooltip delay (0.15 s).
bool is_item_hovered_for_tooltip();
// A tooltip with `text` on the last item after the short delay.
void item_tooltip(const char* text);

}  // namespace tolvane::imgui_utils
