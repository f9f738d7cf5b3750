/*
 * Opens a window with the Explorer's window settings at the size asked for, builds one
 * SpectralPortal over a collection whose texture callbacks record each upload, and draws ImGui
 * frames with it, optionally reading the rendered picture back. The calls go in order: construct,
 * then open, then frame, frames_until or until_shown. After each render, find_panels locates the
 * spectrogram and PSD panels in the draw data by the portal's two textures. The free functions
 * read a screenshot: image rectangles, the pixel position of a frequency, the centres of bright
 * lines, counts of white pixels and the frequencies of staged tones.
 */
#include "portal_window.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include <GLFW/glfw3.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <opencv2/imgproc.hpp>

#include "gui/back_buffer.hpp"
#include "tolvane/client/frontend/spectral_portal.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/common/ui/texture_upload.hpp"

namespace tolvane::portal_shot {

namespace {

// CPU time of the calling thread in milliseconds, so differences leave out time the thread spent
// waiting; tv_sec 2 with tv_nsec 500000000 gives 2500.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + 1e-6 * static_cast<double>(t.tv_nsec);
}

// The main window as the Explorer opens it.
constexpr int kMainWindowFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_NoBringToFrontOnFocus;

// The bounding box of the vertices that the draw commands of `texture` place, clipped to their
// clip rectangles; empty when the frame drew nothing with it.
cv::Rect texture_rect(const ImDrawData* data, unsigned int texture) {
  // Texture 0 counts as no texture and gives an empty rectangle.
  if (data == nullptr || texture == 0) return {};
  const ImTextureID id = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture));
  // The bounds start inverted so that the first matching vertex sets them; if nothing matches they
  // stay inverted and the check below returns an empty rectangle.
  float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr || cmd.TextureId != id) continue;
      for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
        const ImDrawVert& v = list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + i]];
        // Each vertex is clamped into its command's clip rectangle, so only the visible part of a
        // clipped image counts: a vertex at x = -20 under ClipRect.x = 0 counts as 0.
        x0 = std::min(x0, std::max(v.pos.x, cmd.ClipRect.x));
        y0 = std::min(y0, std::max(v.pos.y, cmd.ClipRect.y));
        x1 = std::max(x1, std::min(v.pos.x, cmd.ClipRect.z));
        y1 = std::max(y1, std::min(v.pos.y, cmd.ClipRect.w));
      }
    }
  }
  if (x1 <= x0 || y1 <= y0) return {};
  // DisplayPos is subtracted so the rectangle is in window pixels, as in the read-back picture.
  const ImVec2 offset = data->DisplayPos;
  return cv::Rect(cvRound(x0 - offset.x), cvRound(y0 - offset.y), cvRound(x1 - x0),
                  cvRound(y1 - y0));
}

}  // namespace

PortalWindow::PortalWindow(int width, int height) {
  auto settings = imgui_utils::window_settings(*Config::config_struct(), Config::share_path());
  settings.client_display_width = width;
  settings.client_display_height = height;
  window_ = imgui_utils::setup("client", settings);
  // A failed setup throws, so a PortalWindow never exists without a window.
  if (window_ == nullptr) throw std::runtime_error("no window could be opened (no display?)");
  glfwSwapInterval(0);  // frames are not paced by a display refresh
}

// The portal is released before the window is torn down, since its texture callbacks use this
// object and the window's textures.
PortalWindow::~PortalWindow() {
  close();
  if (window_ != nullptr) imgui_utils::teardown(window_);
}

void PortalWindow::open(std::shared_ptr<TolCollection> collection,
                        std::shared_ptr<BaseBackendClient> backend,
                        const tolvane_plugins::PortalBounds& initial) {
  const auto config = Config::config_struct();
  const ImVec2 size(static_cast<float>(config->portal_default_width),
                    static_cast<float>(config->portal_default_height));
  PortalTextureOps ops;
  // Records each texture with its image size; frame empties the list before drawing, so it holds
  // only that frame's uploads.
  ops.upload = [this](const cv::Mat& image, unsigned int& texture) {
    imgui_utils::mat_to_texture(image, texture);
    uploads_.push_back({texture, image.size()});
  };
  ops.remove = [](unsigned int texture) { imgui_utils::delete_texture(texture); };
  portal_ = std::make_shared<SpectralPortal>(std::move(collection), std::move(backend), size, size,
                                             initial, std::move(ops));
}

void PortalWindow::close() { portal_.reset(); }

// Polls events, starts the frame and opens the main window, runs the before_draw hook, draws the
// portal, timing its CPU and wall time, runs the after_draw hook, then renders.
FrameTimes PortalWindow::frame(cv::Mat* shot) {
  const auto start = std::chrono::steady_clock::now();
  glfwPollEvents();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // Set after ImGui_ImplGlfw_NewFrame so these values replace the mouse state it has just taken
  // from GLFW.
  if (mouse.active) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse.pos;
    io.MouseDown[0] = mouse.left;
    io.MouseDown[1] = mouse.right;
  }
  ImGui::NewFrame();
  imgui_utils::begin_main_window(kMainWindowFlags);
  if (before_draw) before_draw();
  uploads_.clear();
  FrameTimes times;
  if (portal_ && draw_portal) {
    const double cpu0 = thread_cpu_ms();
    const auto wall0 = std::chrono::steady_clock::now();
    portal_->draw(mouse_state);
    times.draw_cpu_ms = thread_cpu_ms() - cpu0;
    times.draw_wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
  }
  if (after_draw) after_draw();
  ImGui::End();
  // Panels are found and the picture is read inside render_frame's callback, where the draw data
  // is this frame's.
  imgui_utils::render_frame(window_, [&] {
    find_panels();
    if (shot != nullptr) *shot = test::read_back_buffer(window_);
  });
  times.frame_wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return times;
}

void PortalWindow::find_panels() {
  // Found by the portal's two textures, which a frame that changed nothing keeps.
  const ImDrawData* data = ImGui::GetDrawData();
  // Without a portal both textures are 0 and both panels are empty.
  textures_ = {portal_ ? portal_->spec_texture() : 0u, portal_ ? portal_->psd_texture() : 0u};
  panels_.spec = textures_[0] != 0 ? texture_rect(data, textures_[0]) : cv::Rect();
  panels_.psd = textures_[1] != 0 ? texture_rect(data, textures_[1]) : cv::Rect();
}

// done is checked after every frame, so at least one frame is drawn even with a zero limit, and a
// condition met in the last frame still returns true.
bool PortalWindow::frames_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    frame();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    // The tiles come from worker threads: no need to spin the GPU at full speed meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool PortalWindow::until_shown(std::chrono::seconds limit) {
  // Needs open first: portal_ is used without a check.
  return frames_until([this] { return portal_->shows(portal_->current_bounds()); }, limit);
}

// --- Reading a screenshot ---

std::vector<cv::Rect> picture_rects(const ImDrawData* data) {
  // One rectangle for each distinct texture other than the font's. texture_rect already joins
  // every command of a texture, so repeats are skipped through seen.
  std::vector<cv::Rect> out;
  if (data == nullptr) return out;
  const ImTextureID font = ImGui::GetIO().Fonts->TexID;
  std::vector<ImTextureID> seen;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawCmd& cmd : data->CmdLists[l]->CmdBuffer) {
      if (cmd.UserCallback != nullptr || cmd.TextureId == font ||
          std::find(seen.begin(), seen.end(), cmd.TextureId) != seen.end()) {
        continue;
      }
      seen.push_back(cmd.TextureId);
      const cv::Rect r =
          texture_rect(data, static_cast<unsigned int>(reinterpret_cast<intptr_t>(cmd.TextureId)));
      if (!r.empty()) out.push_back(r);
    }
  }
  return out;
}

double freq_position(double freq_hz, const tolvane_plugins::PortalBounds& shown, int time_direction,
                     cv::Size size) {
  // Bit 0 clear puts time vertical, so frequency runs along the width. Bit 2 set reverses it. With
  // shown frequencies 0..1000, 250 Hz and width 800: direction 0 gives 200, direction 4 gives 600.
  const bool time_vertical = (time_direction & 1) == 0;
  const bool freq_forward = (time_direction & 4) == 0;
  const double extent = time_vertical ? size.width : size.height;
  const double u = (freq_hz - shown.freq_min) / (shown.freq_max - shown.freq_min);
  return (freq_forward ? u : 1.0 - u) * extent;
}

std::vector<double> bright_lines(const cv::Mat& panel, bool columns) {
  cv::Mat grey;
  cv::cvtColor(panel, grey, cv::COLOR_BGRA2GRAY);
  if (!columns) grey = grey.t();
  // Now every column is one line; its median over the middle of the rows.
  const int r0 = grey.rows / 5, r1 = grey.rows * 3 / 4;
  std::vector<double> profile(grey.cols);
  std::vector<uint8_t> values(r1 - r0);
  for (int x = 0; x < grey.cols; ++x) {
    for (int y = r0; y < r1; ++y) values[y - r0] = grey.at<uint8_t>(y, x);
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    profile[x] = values[values.size() / 2];
  }
  // The background is the median of the line profile, and the threshold lies halfway between it
  // and the brightest line. Lines are reported only when that span is at least 20 grey levels.
  std::vector<double> sorted = profile;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double background = sorted[sorted.size() / 2];
  const double top = *std::max_element(profile.begin(), profile.end());
  const double level = (background + top) / 2.0;
  std::vector<double> centres;
  if (top - background < 20.0) return centres;  // nothing stands out
  int start = -1;
  // The loop runs one step past the last column so that a run reaching the edge is closed. A run
  // over columns 10..14 ends at x = 15, giving a centre of 12.5.
  for (int x = 0; x <= grey.cols; ++x) {
    const bool bright = x < grey.cols && profile[x] > level;
    if (bright && start < 0) start = x;
    if (!bright && start >= 0) {
      centres.push_back((start + x) / 2.0);  // the run's middle, from pixel edges
      start = -1;
    }
  }
  return centres;
}

int white_pixels(const cv::Mat& bgra, const cv::Rect& area) {
  // The area is intersected with the image. A pixel counts when all three colour channels are at
  // least 235 and differ by at most 12, so near-white but not tinted; alpha is ignored.
  const cv::Rect r = area & cv::Rect(0, 0, bgra.cols, bgra.rows);
  int count = 0;
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) {
      const cv::Vec4b p = bgra.at<cv::Vec4b>(y, x);
      const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
      count += lo >= 235 && hi - lo <= 12;
    }
  }
  return count;
}

std::vector<double> staged_tone_freqs(const TolCollection& collection) {
  // Uses the first front-end setting. at throws when there is no setting or fewer than three
  // channels. The result is sorted ascending.
  const auto& channels = collection.metadata->frontEndSettings.at(0).channelsHz;
  const auto centre = [&](size_t i) { return (channels.at(i).min + channels.at(i).max) * 0.5; };
  std::vector<double> out{centre(1) + 22888.18359375, centre(2) - 45776.3671875};
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tolvane::portal_shot
