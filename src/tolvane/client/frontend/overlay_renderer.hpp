#pragma once
// Turns a portal's display area into the two pictures it shows (spectrogram and power spectrum)
// with every overlay drawn over them, previews a view that a tool drags by warping the current
// pictures, keeps the portal's candidate tags and draws their "Candidate Tags" window (accept,
// edit, reject, raw-data processing). One per spectral portal, and a private one per tag
// handler.
//
// Threads: a portal's renderer is used on the GUI thread only (passes, window, send_candidate_tag
// from the manual tag tool, the controls panel's accessors); the tag handler's renderer only on
// its worker after construction. get_spec_image and get_psd_image lock the images' mutexes while
// fetching the pointer. The IQ processing handler runs threads of its own; it is stopped and
// joined in the destructor.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/candidate_tag.hpp"
#include "tolvane/client/frontend/display_area.hpp"
#include "tolvane/client/frontend/overlay_interfaces.hpp"
#include "tolvane/client/frontend/portal_images.hpp"
#include "tolvane/common/settings/config_struct.hpp"

namespace tolvane {

class BaseBackendClient;
class IQProcHandler;
class TolCollection;

struct OverlayRendererOptions {
  // Build an IQ processing handler (threads, an audio device) for a collection with IQ data. A
  // renderer that never extracts (the tag handler's) turns it off.
  bool iq_processing = true;
};

// The picture a preview warp applies to.
enum class PreviewPicture { spectrogram, psd };

// The affine map (2 x 3, 32-bit float) that turns a `width` x `height` picture of `picture` kind
// showing `shown` in `time_direction` into a preview of `requested`: each of the corners (0, 0),
// (0, height) and (width, 0) receives what the current picture shows at the position of the value
// the new view has there. Identity when a span of `shown` on either axis is zero or not finite.
cv::Mat compute_preview_warp(PreviewPicture picture, int time_direction,
                             const tolvane_plugins::PortalBounds& shown,
                             const tolvane_plugins::PortalBounds& requested, int width, int height);

class OverlayRenderer : public CandidateTagSenderIface {
 public:
  using OverlayMap = std::map<std::string, std::shared_ptr<tolvane_plugins::OverlayIface>>;

  // `collection` must be loaded in `backend`; `accept_handler` (not owned) is null in the tag
  // handler's own renderer. Throws std::filesystem::filesystem_error when the overlays' settings
  // folder cannot be made.
  OverlayRenderer(std::shared_ptr<BaseBackendClient> backend,
                  std::shared_ptr<TolCollection> collection, AcceptTagHandlerIface* accept_handler,
                  OverlayRendererOptions options = {});
  ~OverlayRenderer() override;
  OverlayRenderer(const OverlayRenderer&) = delete;
  OverlayRenderer& operator=(const OverlayRenderer&) = delete;

  // Spectrogram pass (colouring, tool, layers, compositing) and the "Candidate Tags" window.
  // `mouse` may be null; with `requested_out` null no change of view is ever reported.
  void render(std::shared_ptr<DisplayArea>& display, MouseState* mouse,
              tolvane_plugins::PortalBounds* requested_out);
  // Power-spectrum pass, after render in the same frame.
  void render_psd(std::shared_ptr<DisplayArea>& display, MouseState* mouse,
                  tolvane_plugins::PortalBounds* requested_out);

  cv::Mat* get_spec_image();
  cv::Mat* get_psd_image();
  // Count the passes that made the spectrogram's and the spectrum's picture anew (a frame that
  // keeps the last one, with nothing changed, counts nothing): a texture holding the picture of
  // the same count holds this picture.
  uint64_t spec_picture_changes() const { return spec_frame_.changes; }
  uint64_t psd_picture_changes() const { return psd_frame_.changes; }
  // Every pixel of the picture has alpha 255: it looks the same drawn without blending.
  bool spec_picture_opaque() const { return spec_opaque_; }
  bool psd_picture_opaque() const { return psd_opaque_; }
  // How often the display area was coloured.
  uint64_t colourings() const { return colourings_; }

  // Makes the settings folder (std::filesystem::filesystem_error "create_directories" when it
  // cannot) and reloads every overlay's settings; an overlay that throws is logged and skipped.
  void reload_config();

  // Stores `overlay` under its id (replacing one with that id); a layer starts hidden. No extra
  // fields, no init, no settings.
  void add_overlay(std::shared_ptr<tolvane_plugins::OverlayIface> overlay);
  OverlayMap& get_overlays() { return overlays_; }
  // "Edit Tags" in edit-tag mode, else the active tool's id.
  std::string get_active_tool_id();
  void set_active_tool(const std::string& id);
  bool is_layer_visible(const std::string& id);
  void set_layer_visible(const std::string& id, const bool& visible);
  bool resets_tool_on_knob_change();

  void send_candidate_tag(const tolvane_plugins::PortalBounds& tag_bounds,
                          const tolvane_plugins::PortalBounds& view_bounds,
                          const int& time_direction, const cv::Mat& mask, int64_t primary_id,
                          int64_t secondary_id) override;

  // Why raw-data processing is not available here: empty when it is (or the collection has no IQ
  // data), else the text IQ tools give from get_select_error.
  std::string iq_select_error() const;

  // The window's buttons "Accept Selected Tags" and "Start##demodulation", pressed as if clicked
  // in the window's next frame (tests and automation; the GUI thread).
  enum class WindowButton { accept, start };
  void press_window_button(WindowButton button) {
    (button == WindowButton::accept ? press_accept_ : press_start_) = true;
  }

  // --- Observation (tests, benchmarks) ---
  CandidateTagQueue& candidate_tag_queue() { return candidate_tag_queue_; }
  std::shared_ptr<IQProcHandler> iq_handler() const { return iq_handler_; }
  bool iq_enabled() const { return iq_enabled_; }
  // Where the last frame drew "Start##demodulation" (screen pixels; empty before it has).
  const cv::Rect2f& start_button_rect() const { return start_button_rect_; }
  int preview_state() const { return preview_state_; }
  const cv::Mat& spec_warp() const { return spec_warp_; }
  const cv::Mat& psd_warp() const { return psd_warp_; }
  struct Canvases {
    const cv::Mat& spec_tool;
    const cv::Mat& spec_layer;
    const cv::Mat& psd_tool;
    const cv::Mat& psd_layer;
  };
  Canvases canvases() const {
    return {spec_tool_canvas_, spec_layer_canvas_, psd_tool_canvas_, psd_layer_canvas_};
  }

 private:
  // One pass over a panel after its picture is ready: tool, preview, layers, compositing.
  // `opaque`: whether every pixel of the picture has alpha 255 as handed in. Returns whether they
  // all still have after the warp of a preview and the canvases were laid on.
  bool overlay_pass(PreviewPicture panel, const DisplayArea& display, MouseState* mouse,
                    tolvane_plugins::PortalBounds* requested_out, cv::Mat& picture, bool opaque);
  // What one panel's picture was drawn from, besides the display area's content and colours: a
  // frame whose key equals the last one's, with no mouse state and no preview, keeps the picture.
  struct FrameKey {
    // A drawn overlay and its own look_changes. A layer swapped for another, or one shown while
    // another is hidden, changes the list even where counts and counters would add up the same.
    struct Look {
      const void* overlay = nullptr;
      uint64_t changes = 0;
      bool operator==(const Look&) const = default;
    };
    static constexpr int kMaxLayers = 32;  // more visible layers: no picture is kept
    tolvane_plugins::PortalBounds bounds;
    int time_direction = 0;
    cv::Size spec_size, psd_size;
    Look tool;
    int layer_count = 0;
    std::array<Look, kMaxLayers> layers{};  // the visible layers in drawing order
    bool operator==(const FrameKey& other) const;
  };
  struct PanelFrame {
    FrameKey key;
    bool keepable = false;  // drawn from `key` alone (no mouse, no preview, steady overlays)
    uint64_t changes = 0;
  };
  // The key of this frame; false when something drawn cannot say whether it changed (a plug-in
  // overlay), candidates are shown or tags edited.
  bool frame_key(const DisplayArea& display, FrameKey& key);
  // Whether `frame` may keep its picture with this frame's `mouse` and `key`.
  bool keeps(const PanelFrame& frame, MouseState* mouse, bool key_ok, const FrameKey& key) const;
  void after_pass(PanelFrame& frame, MouseState* mouse, bool key_ok, const FrameKey& key);
  bool is_drawn_layer(const std::string& id) const;
  void draw_candidate_window();
  void draw_raw_data_processing();
  void start_demodulation(const char* proc_id);

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<BaseBackendClient> backend_;
  std::string collect_id_;
  bool iq_enabled_ = false;
  std::shared_ptr<ConfigStruct> config_;
  cv::Mat colormap_lut_;
  cv::Mat spec_tool_canvas_;
  cv::Mat spec_layer_canvas_;
  cv::Mat psd_tool_canvas_;
  cv::Mat psd_layer_canvas_;
  // The panel's two canvases are all zero: the last pass laid them on and cleared what it laid.
  bool spec_canvases_clear_ = false;
  bool psd_canvases_clear_ = false;
  tolvane_plugins::PortalBounds requested_bounds_;
  cv::Mat spec_warp_;
  cv::Mat psd_warp_;
  cv::Mat warp_scratch_;  // the other buffer of a warp in place
  int preview_state_ = 0;
  PanelFrame spec_frame_;
  PanelFrame psd_frame_;
  bool psd_freshly_coloured_ = false;  // this frame's colouring rewrote the spectrum's picture
  bool spec_opaque_ = false;
  bool psd_opaque_ = false;
  uint64_t colourings_ = 0;
  PortalImages images_;
  OverlayMap overlays_;
  std::map<std::string, bool> visible_layers_;
  std::shared_ptr<tolvane_plugins::OverlayIface> active_tool_;
  // Declared after the overlays so that it is destroyed before them (the candidate-tag layer
  // holds a pointer to it for its operations, not for its destructor).
  CandidateTagQueue candidate_tag_queue_;
  AcceptTagHandlerIface* accept_handler_ = nullptr;
  std::shared_ptr<IQProcHandler> iq_handler_;
  bool press_accept_ = false;
  bool press_start_ = false;
  cv::Rect2f start_button_rect_;
};

}  // namespace tolvane
