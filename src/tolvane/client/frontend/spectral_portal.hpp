#pragma once
// One open view of one collection of one backend: the controls panel above the spectrogram and
// power-spectrum panels, drawn in the portal's tab of the Explorer's "Portals" column. The portal
// owns the spectrogram assembler, an IQ assembler when the collection has raw IQ data, the tag
// acceptance handler, the overlay renderer with its layers and tools, the view's bounds and the
// display area shared by the assembler's renderings and the renderer. Each frame it feeds the
// panels' mouse input to the shared MouseState, lets the renderer run the active tool and the
// layers, turns a change of bounds made by a tool or a knob into a new request (always through the
// assembler's fitting) and shows the renderer's two pictures as textures.
//
// Threads: the GUI thread only (it owns the GL textures). The assemblers, the tag handler and the
// renderer's IQ processing handler run threads of their own; the destructor asks all of them to
// stop before it joins any, so closing a portal waits for at most the one call each has in flight
// (a chunk fetch, or a tag save under way), and those end together.
// Locks: display_mutex_ (a frame's rendering and each renderer pass), then bounds_mutex_ (updates
// of current_bounds_), then the assembler's. The display area's own mutex only after bounds_mutex_
// is released.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <imgui.h>
#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/accept_tag_handler.hpp"
#include "tolvane/client/frontend/display_area.hpp"
#include "tolvane/client/frontend/mouse_state.hpp"
#include "tolvane/client/frontend/overlay_renderer.hpp"
#include "tolvane/client/frontend/portal_controls.hpp"
#include "tolvane/client/frontend/tds_assembler.hpp"
#include "tolvane/client/frontend/tile_slices.hpp"
#include "tolvane/common/portal_bounds.hpp"
#include "tolvane/common/settings/config_struct.hpp"

namespace tolvane {

class BaseBackendClient;
class IQAssembler;
class TolCollection;

// How the portal puts its pictures into textures and frees them: OpenGL by default; tests and
// tools without a GL context inject their own.
struct PortalTextureOps {
  std::function<void(const cv::Mat&, unsigned int&)> upload;
  std::function<void(unsigned int)> remove;
};
PortalTextureOps gl_texture_ops();

// Raised to show the modal "Enable Full Functionality" in every portal's controls; nothing in the
// Explorer raises it yet, its buttons lower it.
extern std::atomic<bool> portal_full_functionality_requested;

class SpectralPortal {
 public:
  // Builds the view: assembler (its worker starts), tag handler, renderer, display area, the
  // initial bounds (`bounds`, or the collection's whole range when they are empty), the IQ
  // assembler when the collection has IQ data, the settings, and the first request. Throws
  // std::out_of_range when the backend has not loaded the collection, std::runtime_error without
  // settings, and the renderer's filesystem_error when the overlays' settings folder cannot be
  // made; members built so far stop their own threads.
  SpectralPortal(std::shared_ptr<TolCollection> collection,
                 std::shared_ptr<BaseBackendClient> backend, ImVec2 display_size,
                 ImVec2 second_size, const tolvane_plugins::PortalBounds& bounds,
                 PortalTextureOps texture_ops = gl_texture_ops());
  // Stops every worker (both assemblers, the processing handler and its assembler, the tag
  // handler and its assembler), then joins them; deletes the textures.
  ~SpectralPortal();
  SpectralPortal(const SpectralPortal&) = delete;
  SpectralPortal& operator=(const SpectralPortal&) = delete;

  // Draws the controls and both panels in the current ImGui window. Always false (no pop-out).
  bool draw(MouseState& mouse_state);
  bool is_popout() const { return false; }
  const std::string& get_title() const { return title_; }
  std::shared_ptr<BaseBackendClient> get_backend_client() const { return backend_client_; }
  // Shows another region (fitted to the collection); a change of power only recolours.
  void request_bounds(const tolvane_plugins::PortalBounds& bounds);
  // Re-reads the renderer's and assembler's settings, the time direction and the colour map.
  void reload_config();
  // Replaces the texture upload and deletion (before the first draw).
  void set_texture_ops(PortalTextureOps ops) { texture_ops_ = std::move(ops); }

  // --- Observation (tests, tools, benchmarks; GUI thread, between frames) ---
  // The bounds the portal asks for, after fitting to the collection.
  const tolvane_plugins::PortalBounds& current_bounds() const { return current_bounds_; }
  std::shared_ptr<const DisplayArea> display_area() const { return display_area_; }
  // True when the last rendering drew a plane whose tiles cover `b` (as fitted to the collection)
  // in a display area rendered for bounds that contain it, and no newer plane awaits drawing.
  bool shows(const tolvane_plugins::PortalBounds& b) const;
  int time_direction() const { return display_area_->time_direction; }
  // A region change waits for its rendering.
  bool bounds_changed() const { return bounds_changed_.load(); }
  OverlayRenderer& renderer() { return renderer_; }
  TDSAssembler& assembler() { return assembler_; }
  std::shared_ptr<IQAssembler> iq_assembler() const { return iq_assembler_; }
  cv::Size spec_size() const { return spec_size_; }
  // The textures the panels are drawn from (0 before the first upload).
  unsigned int spec_texture() const { return spec_texture_.id; }
  unsigned int psd_texture() const { return psd_texture_.id; }
  cv::Size psd_size() const { return psd_size_; }

 private:
  void draw_controls();
  void draw_tool_cell();
  void draw_layer_cell();
  void draw_tool_table();
  void draw_layer_table();
  void draw_knob_cell();
  void draw_full_functionality_popup();
  void draw_spectrogram(MouseState& mouse);
  void draw_psd(MouseState& mouse);
  MouseState* handle_mouse(MouseState& mouse, uint64_t panel_id, cv::Size panel_size);
  // The bounds update of a tool, a knob or request_bounds: fitted by the assembler, then kept.
  void update_bounds(const tolvane_plugins::PortalBounds& requested);
  void note_change(const BoundsChange& change);
  // Uploads `image` into `texture` and draws it at its own size; logs when there is nothing.
  // After a panel's pass: the tool's new bounds, the drag's end, and the picture when one was
  // drawn.
  // One panel's picture and its texture: the texture is uploaded again only when the renderer made
  // a new picture since.
  struct PanelPicture {
    cv::Mat* image = nullptr;
    uint64_t changes = 0;  // the renderer's count of pictures made
    bool opaque = false;
  };
  struct PanelTexture {
    unsigned int id = 0;
    uint64_t changes = 0;  // the count of the picture it holds
  };
  void end_panel(bool drawn, const tolvane_plugins::PortalBounds& shown, MouseState* mouse,
                 const PanelPicture& picture, PanelTexture& texture);
  void show_picture(const PanelPicture& picture, PanelTexture& texture);
  // After a rendering: the tiles of the plane it drew (nothing when it drew none).
  void note_rendered_plane(const std::optional<Slice>& rendered);
  // Over the spectrogram picture drawn at `origin` (screen): a notice when its plane placed no
  // tile and lost some, which would otherwise look like an empty band.
  void draw_unreadable_notice(ImVec2 origin);

  std::shared_ptr<spdlog::logger> logger_;
  // "{backend} - {description} - {basename}": the backend first, as a tab cuts a long label at its
  // end and two backends may hold the same collection.
  std::string title_;
  std::string spec_name_;
  std::string psd_name_;
  uint64_t spec_id_ = 0;
  uint64_t psd_id_ = 0;
  std::shared_ptr<ConfigStruct> config_;
  std::shared_ptr<TolCollection> collection_;
  std::shared_ptr<BaseBackendClient> backend_client_;
  TDSAssembler assembler_;
  std::shared_ptr<IQAssembler> iq_assembler_;
  AcceptTagHandler tag_handler_;
  OverlayRenderer renderer_;
  PortalTextureOps texture_ops_;
  PanelTexture spec_texture_;
  PanelTexture psd_texture_;
  std::mutex bounds_mutex_;
  tolvane_plugins::PortalBounds current_bounds_;
  std::atomic<bool> bounds_changed_{false};
  std::mutex display_mutex_;
  std::shared_ptr<DisplayArea> display_area_;
  cv::Size spec_size_;
  cv::Size psd_size_;
  // What the display area's power ramp was last filled for.
  cv::Size gradient_size_{-1, -1};
  int gradient_direction_ = -1;
  // What the last rendering showed: the active plane's tiles and the area's bounds.
  bool plane_shown_ = false;
  Slice shown_slice_{};
  tolvane_plugins::PortalBounds shown_bounds_;
};

// "t [min, max] s, f [min, max] Hz, p [min, max] dB" (the log lines' form of a region).
std::string bounds_text(const tolvane_plugins::PortalBounds& bounds);

// What the portal says over a view of which the collection lists `lost` tiles and none could be
// read: "None of the 4 tiles of this view could be read".
std::string unreadable_view_text(int lost);

}  // namespace tolvane
