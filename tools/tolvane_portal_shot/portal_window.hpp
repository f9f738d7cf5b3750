#pragma once
// One spectral portal in a real window, drawn the way the Explorer draws it (imgui_utils' window
// and fonts, the main window, the portal's draw, the frame rendered and swapped), with a mouse
// injected after the GLFW back end's new frame and the two panels found in each frame's draw
// data; and what a screenshot of a portal is read with (the tones' lines, the axis labels). Used
// by tools/tolvane_portal_shot, the window test (tests/gui/portal_window_test.cpp), the Explorer's
// views test and bench/portal_frame_bench.
//
// Threads: the GUI thread (the one that made the window) only. The settings (Config) must exist
// before a PortalWindow is made.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/mouse_state.hpp"
#include "tolvane/common/portal_bounds.hpp"

struct GLFWwindow;

namespace tolvane {
class BaseBackendClient;
class SpectralPortal;
class TolCollection;
}  // namespace tolvane

namespace tolvane::portal_shot {

// The mouse as the next frames see it, written over what the GLFW back end read (1.86's back end
// sets io.MousePos and io.MouseDown itself every frame). Inactive: the back end's values stay.
struct InjectedMouse {
  bool active = false;
  ImVec2 pos{0.0f, 0.0f};
  bool left = false;
  bool right = false;
};

// Where a frame drew the portal's two pictures, in window pixels (empty: not drawn).
struct Panels {
  cv::Rect spec;
  cv::Rect psd;
};

struct FrameTimes {
  double draw_cpu_ms = 0.0;    // the GUI thread's CPU time in SpectralPortal::draw
  double draw_wall_ms = 0.0;   // its wall time (OpenCV may spread work over threads)
  double frame_wall_ms = 0.0;  // the whole frame: events, ImGui, rendering and the swap
};

class PortalWindow {
 public:
  // Opens a width x height window with the settings' fonts. Throws std::runtime_error when GLFW
  // cannot make one (no display).
  PortalWindow(int width, int height);
  ~PortalWindow();
  PortalWindow(const PortalWindow&) = delete;
  PortalWindow& operator=(const PortalWindow&) = delete;

  GLFWwindow* window() const { return window_; }

  // Makes the portal over a loaded collection, its textures uploaded through mat_to_texture with
  // each frame's uploads recorded (to find the panels). Throws what the portal's constructor
  // throws.
  void open(std::shared_ptr<TolCollection> collection, std::shared_ptr<BaseBackendClient> backend,
            const tolvane_plugins::PortalBounds& initial);
  SpectralPortal& portal() { return *portal_; }
  bool has_portal() const { return portal_ != nullptr; }
  // Releases the portal (its textures go while the context lives).
  void close();

  // One frame; `shot` (if given) receives the back buffer as BGRA before the swap. Without a
  // portal, or with `draw_portal` false, the frame is the same window left empty.
  FrameTimes frame(cv::Mat* shot = nullptr);
  // Frames until `done` holds after one; false when `limit` passes first (a hang guard only).
  bool frames_until(const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(60));
  // Frames until the portal shows a plane covering the bounds it asks for.
  bool until_shown(std::chrono::seconds limit = std::chrono::seconds(60));

  // Where the last frame drew the pictures (found by their textures in the draw data).
  const Panels& panels() const { return panels_; }
  // Textures uploaded in the last frame.
  int uploads() const { return static_cast<int>(uploads_.size()); }
  // The textures the last frame drew the two pictures from (GL names; a frame that changed
  // nothing keeps them without uploading).
  std::vector<unsigned int> last_textures() const {
    std::vector<unsigned int> out;
    for (const unsigned int t : textures_) {
      if (t != 0) out.push_back(t);
    }
    return out;
  }

  InjectedMouse mouse;
  MouseState mouse_state;             // the one the Explorer's window would hand every portal
  std::function<void()> before_draw;  // runs inside each frame, before the portal draws
  std::function<void()> after_draw;   // and right after it (before rendering and the swap)
  bool draw_portal = true;

 private:
  struct Upload {
    unsigned int texture;
    cv::Size size;
  };
  void find_panels();

  GLFWwindow* window_ = nullptr;
  std::shared_ptr<SpectralPortal> portal_;
  std::vector<Upload> uploads_;
  std::array<unsigned int, 2> textures_{};  // spectrogram, power spectrum
  Panels panels_;
};

// --- Reading a screenshot ---

// Where the frame of `data` drew each texture other than the font atlas, in window pixels (for a
// portal drawn by someone else: the Explorer's window).
std::vector<cv::Rect> picture_rects(const ImDrawData* data);

// The pixel position (fractional, from the panel's first pixel's edge) at which `freq_hz` lies in
// a spectrogram panel of `size` showing `shown` in `time_direction`: along x when time is
// vertical, along y when it is horizontal.
double freq_position(double freq_hz, const tolvane_plugins::PortalBounds& shown, int time_direction,
                     cv::Size size);

// The centres of the runs of lines (columns when `columns`, else rows) of `panel` (BGRA) whose
// median brightness over the middle of the other axis (from 20 % to 75 %, clear of the axis
// labels at the panel's left and bottom edges) lies above the halfway level between the
// profile's median and its maximum. Medians ignore the sparse labels and ticks.
std::vector<double> bright_lines(const cv::Mat& panel, bool columns);

// Near-white pixels (all channels at least 235, within 12 of each other) in a rectangle.
int white_pixels(const cv::Mat& bgra, const cv::Rect& area);

// The frequencies of the tones of a collection made by tests/support/stage_collection.sh (a
// tone 22888.18 Hz above channel 1's centre and one 45776.37 Hz below channel 2's).
std::vector<double> staged_tone_freqs(const TolCollection& collection);

}  // namespace tolvane::portal_shot
