/*
 * Draws a portal's overlays onto its two pictures and runs the candidate-tag window. The
 * constructor registers the built-in layers and tools and hands each its extra fields. Each frame,
 * render colours the display area, runs the active tool and the visible layers on cleared canvases
 * and lays them on the spectrogram picture. render_psd then does the same for the power spectrum,
 * and must follow render, which marks the spectrum's picture as freshly coloured. When the active
 * tool asks for other bounds, both pictures show an affine-warped preview until the mouse is
 * released, and frames whose key matches the last drawn one are kept without redrawing.
 */
#include "tolvane/client/frontend/overlay_renderer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/imgproc.hpp>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/frontend/candidate_tags_window.hpp"
#include "tolvane/client/frontend/colouring.hpp"
#include "tolvane/client/frontend/iq/iq_proc_handler.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/file_sink.hpp"
#include "tolvane/client/frontend/overlay_protocol.hpp"
#include "tolvane/client/frontend/overlays/axes_layer.hpp"
#include "tolvane/client/frontend/overlays/candidate_tag_layer.hpp"
#include "tolvane/client/frontend/overlays/manual_tag_tool.hpp"
#include "tolvane/client/frontend/overlays/tag_bbox_layer.hpp"
#include "tolvane/client/frontend/overlays/zoom_tools.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

using tolvane_plugins::OverlayIface;
using tolvane_plugins::PortalBounds;

// --- Preview warps ---

namespace {

// One axis of a picture: the range the current picture shows, the range the new view will show,
// its direction and its pixel count.
struct PreviewAxis {
  double lo, hi;    // shown
  double nlo, nhi;  // requested
  // True when values grow with the pixel index; false when the axis is flipped and `hi` sits at
  // pixel 0.
  bool forward;
  int pixels;

  // position divides by hi - lo, so it must be finite and non-zero, and an axis with no pixels has
  // nothing to map.
  bool usable() const { return std::isfinite(hi - lo) && hi != lo && pixels > 0; }
  // Position in the current picture of the value `v`.
  double position(double v) const {
    // For lo 0, hi 10 and 100 pixels the scale is 10: the value 2.5 lies at 25 forward and at 75
    // flipped.
    const double scale = pixels / (hi - lo);
    return forward ? (v - lo) * scale : (hi - v) * scale;
  }
  // The values the new view shows at its pixel 0 and at its last edge.
  double first() const { return forward ? nlo : nhi; }
  double last() const { return forward ? nhi : nlo; }
};

// Warps `picture` in place through `scratch` (swapped in, so no copy and, at one size, no
// allocation): bilinear, constant border 0.
void warp_in_place(cv::Mat& picture, const cv::Mat& warp, cv::Mat& scratch) {
  if (picture.empty()) return;
  cv::warpAffine(picture, scratch, warp, picture.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar::all(0));
  // The old buffer goes to scratch and becomes the next warp's destination.
  cv::swap(picture, scratch);
}

// Every pixel's alpha is 255 (an empty picture is not opaque). The pixels are and-ed whole, which
// the compiler turns into vector instructions, and the alpha byte looked at once a row.
bool all_opaque(const cv::Mat& rgba) {
  if (rgba.empty() || rgba.type() != CV_8UC4) return false;
  for (int y = 0; y < rgba.rows; ++y) {
    const uint8_t* p = rgba.ptr<uint8_t>(y);
    uint32_t all = 0xffffffffu;
    for (int x = 0; x < rgba.cols; ++x) {
      uint32_t pixel = 0;
      std::memcpy(&pixel, p + 4 * static_cast<size_t>(x), 4);
      // And-ing keeps a bit only where every pixel of the row has it, so the top byte of `all` is
      // 0xff just when every alpha in the row is 255.
      all &= pixel;
    }
    if ((all >> 24) != 0xffu) return false;  // the alpha byte, last in memory
  }
  return true;
}

// Every byte of the 8-bit image is 255 (an empty image is not); eight bytes and-ed at a time.
bool all_bytes_full(const cv::Mat& image) {
  if (image.empty() || image.depth() != CV_8U) return false;
  // elemSize counts every channel, so a one-channel mask and a four-channel picture are both
  // walked byte by byte.
  const size_t row_bytes = static_cast<size_t>(image.cols) * image.elemSize();
  for (int y = 0; y < image.rows; ++y) {
    const uint8_t* p = image.ptr<uint8_t>(y);
    uint64_t words = ~uint64_t{0};
    size_t x = 0;
    for (; x + 8 <= row_bytes; x += 8) {
      uint64_t w = 0;
      std::memcpy(&w, p + x, 8);
      words &= w;
    }
    uint8_t all = 0xff;
    // The row's tail of fewer than eight bytes: a 13-byte row is one word and five single bytes.
    for (; x < row_bytes; ++x) all &= p[x];
    if (words != ~uint64_t{0} || all != 0xff) return false;
  }
  return true;
}

// What get_active_tool_id reports while candidate edit mode is on, whatever the active tool.
constexpr const char* kEditToolId = "Edit Tags";
constexpr const char* kEditTagTooltip =
    "Edit tag allows you to change the bounds of a tag. If multiple tags are selected, only the "
    "first tag will be made editable. The rest of the selected tags will be deselected.";
// Returned by iq_select_error when the backend serves raw data for this collect but the renderer
// has no IQ handler.
constexpr const char* kNoIqHandlerText =
    "Raw data processing is not available in this view (it was built without an IQ processing "
    "handler)";

}  // namespace

// Builds the 2x3 float affine map that takes the current picture to the view `requested` would
// show: the pixels where the new view's corners fall in the current picture are sent to the
// picture's corners. The time_direction bits pick which quantity runs along x and which axes are
// flipped.
cv::Mat compute_preview_warp(PreviewPicture picture, int time_direction, const PortalBounds& shown,
                             const PortalBounds& requested, int width, int height) {
  // Bit 1 flips the time axis and bit 2 the frequency axis; bit 0, tested below, puts time along
  // x. For 3, time is horizontal and flipped.
  const bool time_unflipped = (time_direction & 2) == 0;
  const bool freq_unflipped = (time_direction & 4) == 0;
  const PreviewAxis time{shown.time_min,     shown.time_max, requested.time_min,
                         requested.time_max, time_unflipped, 0};
  const PreviewAxis freq{shown.freq_min,     shown.freq_max, requested.freq_min,
                         requested.freq_max, freq_unflipped, 0};
  // The spectrum picture shows power against frequency; its direction is set below once the
  // orientation is known.
  PreviewAxis power{
      shown.power_min, shown.power_max, requested.power_min, requested.power_max, true, 0};
  const bool time_horizontal = (time_direction & 1) != 0;
  PreviewAxis x{}, y{};
  if (picture == PreviewPicture::spectrogram) {
    x = time_horizontal ? time : freq;
    y = time_horizontal ? freq : time;
  } else {
    power.forward = time_horizontal;  // high power at the right, or at the top
    x = time_horizontal ? power : freq;
    y = time_horizontal ? freq : power;
  }
  x.pixels = width;
  y.pixels = height;
  // An identity map leaves the picture unwarped when either axis cannot be placed.
  if (!x.usable() || !y.usable()) return cv::Mat::eye(2, 3, CV_32F);

  // Three points fix an affine map: the new view's first corner and its far edges along y and x.
  // For x shown 0..10 on 100 pixels, forward, with 2..7 requested, x goes from 20 and 70 to 0 and
  // 100, a twofold zoom.
  const std::array<cv::Point2f, 3> from = {
      cv::Point2f(static_cast<float>(x.position(x.first())),
                  static_cast<float>(y.position(y.first()))),
      cv::Point2f(static_cast<float>(x.position(x.first())),
                  static_cast<float>(y.position(y.last()))),
      cv::Point2f(static_cast<float>(x.position(x.last())),
                  static_cast<float>(y.position(y.first()))),
  };
  const std::array<cv::Point2f, 3> to = {
      cv::Point2f(0, 0),
      cv::Point2f(0, static_cast<float>(height)),
      cv::Point2f(static_cast<float>(width), 0),
  };
  // getAffineTransform answers in doubles; the float copy is what is returned and what checkRange
  // tests for NaN and infinities, which fall back to identity.
  cv::Mat warp = cv::getAffineTransform(from.data(), to.data());
  cv::Mat result;
  warp.convertTo(result, CV_32F);
  if (!cv::checkRange(result)) return cv::Mat::eye(2, 3, CV_32F);
  return result;
}

// --- Construction ---

OverlayRenderer::OverlayRenderer(std::shared_ptr<BaseBackendClient> backend,
                                 std::shared_ptr<TolCollection> collection,
                                 AcceptTagHandlerIface* accept_handler,
                                 OverlayRendererOptions options)
    : backend_(backend),
      collect_id_(collection->metadata->basename),
      iq_enabled_(backend->iq_enabled(collect_id_)),
      config_(Config::config_struct()),
      spec_warp_(cv::Mat::eye(2, 3, CV_32F)),
      psd_warp_(cv::Mat::eye(2, 3, CV_32F)),
      accept_handler_(accept_handler) {
  logger_ = create_child_logger("OverlayRenderer", backend_->name + collect_id_);
  reload_config();  // no overlay yet: only makes the settings folder

  // The IQ handler exists only when the backend serves raw data for this collect and the options
  // ask for processing; otherwise iq_select_error explains its absence.
  if (iq_enabled_ && options.iq_processing) {
    iq_handler_ = std::make_shared<IQProcHandler>(backend, collection);
  }

  auto axes = std::make_shared<AxesLayer>();
  overlays_[axes->get_id()] = axes;
  // Built-in layers start visible; layers given to add_overlay start hidden.
  visible_layers_[axes->get_id()] = true;
  auto zoom_in = std::make_shared<ZoomInTool>();
  overlays_[zoom_in->get_id()] = zoom_in;
  // Zoom-in is the tool in use until the user picks another.
  active_tool_ = zoom_in;
  for (std::shared_ptr<OverlayIface> tool :
       {std::shared_ptr<OverlayIface>(std::make_shared<ZoomOutTool>()),
        std::shared_ptr<OverlayIface>(std::make_shared<ManualTagTool>()),
        std::shared_ptr<OverlayIface>(std::make_shared<PanTool>())}) {
    overlays_[tool->get_id()] = tool;
  }
  auto tag_boxes = std::make_shared<TagBboxLayer>();
  overlays_[tag_boxes->get_id()] = tag_boxes;
  visible_layers_[tag_boxes->get_id()] = true;
  auto candidates = std::make_shared<CandidateTagLayer>();
  overlays_[candidates->get_id()] = candidates;
  visible_layers_[candidates->get_id()] = true;

  // Built-in overlays only: each gets its inputs and its init here, in the map's sorted id order.
  for (auto& [id, overlay] : overlays_) {
    // Fresh copies for each overlay, so what one does through the pointer never reaches the next;
    // both need to live only during the call.
    std::string collect_id = collect_id_;
    std::shared_ptr<BaseBackendClient> backend_copy = backend;
    const std::array<ExtraField, 4> known = {{
        {"collect_id", &collect_id},
        {"backend", &backend_copy},
        {"tag_sender", static_cast<CandidateTagSenderIface*>(this)},
        {"candidate_tag_queue", &candidate_tag_queue_},
    }};
    hand_extra_fields(*overlay, known, *logger_);
  }
}

OverlayRenderer::~OverlayRenderer() {
  // The handler's work is asked to stop and waited for here, before the renderer's members are
  // destroyed.
  if (iq_handler_) {
    iq_handler_->request_stop();
    iq_handler_->join();
  }
}

// --- Settings ---

void OverlayRenderer::reload_config() {
  logger_->debug("OverlayRenderer::reload_config: Reloading config");
  // Makes the folder, or throws filesystem_error "create_directories" out of here.
  component_settings_path(config_->share_path, ComponentKind::overlay, "");
  // Each overlay reads its own file, share/plugins/explorer/overlay/config/{id}.yaml.
  for (auto& [id, overlay] : overlays_) {
    const std::string path =
        component_settings_path(config_->share_path, ComponentKind::overlay, id);
    // One overlay's failure (a missing font, a file-system error) must not keep the others on
    // stale settings.
    try {
      overlay->reload_config(path);
    } catch (const std::exception& e) {
      logger_->error("reload_config of {} failed: {}", id, e.what());
    }
  }
  // The IQ handler reloads last, after every overlay.
  if (iq_handler_) iq_handler_->reload_config();
}

// --- Overlays ---

void OverlayRenderer::add_overlay(std::shared_ptr<OverlayIface> overlay) {
  const std::string id = overlay->get_id();
  // Only layers get a visibility entry; an id already present is replaced, and a layer re-added
  // that way is hidden again.
  if (!overlay->is_tool()) visible_layers_[id] = false;
  overlays_[id] = std::move(overlay);
}

std::string OverlayRenderer::get_active_tool_id() {
  // In edit mode overlay_pass skips the tool, so its id is not reported.
  if (candidate_tag_queue_.edit_mode) return kEditToolId;
  return active_tool_ ? active_tool_->get_id() : "";
}

void OverlayRenderer::set_active_tool(const std::string& id) {
  const auto it = overlays_.find(id);
  if (it == overlays_.end()) {
    logger_->debug("Unknown tool: {}", id);
    return;
  }
  // Any overlay id is taken, a layer's too; resets_tool_on_knob_change then answers false since
  // is_tool is false.
  active_tool_ = it->second;
}

bool OverlayRenderer::is_layer_visible(const std::string& id) {
  const auto it = visible_layers_.find(id);
  if (it == visible_layers_.end()) {
    logger_->debug("Unknown layer: {}", id);
    return false;
  }
  return it->second;
}

// An unknown id is only logged: no entry is made, so a tool never becomes a drawn layer.
void OverlayRenderer::set_layer_visible(const std::string& id, const bool& visible) {
  const auto it = visible_layers_.find(id);
  if (it == visible_layers_.end()) {
    logger_->debug("Unknown layer: {}", id);
    return;
  }
  it->second = visible;
}

bool OverlayRenderer::resets_tool_on_knob_change() {
  // No tool, or a layer picked as the tool, never resets.
  return active_tool_ && active_tool_->is_tool() && active_tool_->resets_on_knob_change();
}

std::string OverlayRenderer::iq_select_error() const {
  return iq_enabled_ && !iq_handler_ ? kNoIqHandlerText : "";
}

// --- Passes ---

cv::Mat* OverlayRenderer::get_spec_image() {
  std::lock_guard lock(images_.spec_mutex);
  return &images_.spec_image;
}

cv::Mat* OverlayRenderer::get_psd_image() {
  std::lock_guard lock(images_.psd_mutex);
  return &images_.psd_image;
}

// Only the first layer_count slots hold this frame's layers, so slots past them never take part.
bool OverlayRenderer::FrameKey::operator==(const FrameKey& other) const {
  return bounds == other.bounds && time_direction == other.time_direction &&
         spec_size == other.spec_size && psd_size == other.psd_size && tool == other.tool &&
         layer_count == other.layer_count &&
         std::equal(layers.begin(), layers.begin() + layer_count, other.layers.begin());
}

bool OverlayRenderer::frame_key(const DisplayArea& display, FrameKey& key) {
  // render keeps a frame by returning before the Candidate Tags window is drawn, so frames with
  // candidates or edit mode are never keyed.
  if (!candidate_tag_queue_.is_empty() || candidate_tag_queue_.edit_mode) return false;
  key.bounds = display.bounds;
  key.time_direction = display.time_direction;
  key.spec_size = display.power.size();
  key.psd_size = display.psd_gradient.size();
  key.tool = {};
  key.layer_count = 0;
  // Records an overlay and its change counter; another overlay in the slot or a bumped counter
  // makes the keys differ, and one without SteadyLook makes the frame unkeyable.
  auto look = [](OverlayIface& overlay, FrameKey::Look& out) {
    auto* steady = dynamic_cast<SteadyLook*>(&overlay);
    if (steady == nullptr) return false;
    out = {.overlay = &overlay, .changes = steady->look_changes()};
    return true;
  };
  if (active_tool_ && !look(*active_tool_, key.tool)) return false;
  for (auto& [id, overlay] : overlays_) {
    if (overlay->is_tool() || !is_drawn_layer(id)) continue;
    // More drawn layers than the key holds: the frame is drawn every time.
    if (key.layer_count == FrameKey::kMaxLayers) return false;
    if (!look(*overlay, key.layers[key.layer_count++])) return false;
  }
  return true;
}

bool OverlayRenderer::keeps(const PanelFrame& frame, MouseState* mouse, bool key_ok,
                            const FrameKey& key) const {
  // A mouse state means the tool may draw under the pointer, and a preview warps the picture, so
  // neither lets a frame be kept.
  return key_ok && mouse == nullptr && preview_state_ == 0 && frame.keepable && key == frame.key;
}

void OverlayRenderer::after_pass(PanelFrame& frame, MouseState* mouse, bool key_ok,
                                 const FrameKey& key) {
  frame.key = key;
  // The same conditions as keeps, fixed at draw time; changes counts the passes that drew this
  // picture.
  frame.keepable = key_ok && mouse == nullptr && preview_state_ == 0;
  ++frame.changes;
}

void OverlayRenderer::render(std::shared_ptr<DisplayArea>& display, MouseState* mouse,
                             PortalBounds* requested_out) {
  logger_->trace("render: Rendering overlay");
  FrameKey key;
  const bool key_ok = frame_key(*display, key);
  // Nothing to colour, nothing moved and no overlay changed: the picture (and its texture) stay
  // as they are, and the layers only do what they do besides drawing.
  if (!display->recolour && !display->power_changed && !colormap_lut_.empty() &&
      !images_.spec_image.empty() && keeps(spec_frame_, mouse, key_ok, key)) {
    // Cleared so that render_psd, finding no fresh colouring, runs its own keep test rather than
    // trusting a spectrum picture from an earlier colouring.
    psd_freshly_coloured_ = false;
    for (auto& [id, overlay] : overlays_) {
      if (overlay->is_tool() || !is_drawn_layer(id)) continue;
      // Layers with SteadyLook still get their non-drawing work, such as an open popup.
      if (auto* steady = dynamic_cast<SteadyLook*>(overlay.get())) steady->keep_frame();
    }
    return;
  }
  spec_frame_.keepable = false;  // until this pass has drawn it whole
  // An empty table would colour nothing; a renderer that meets an area already coloured by
  // another renderer builds its own.
  if (display->recolour || colormap_lut_.empty()) {
    colormap_lut_ = get_colormap_lut(display->colormap);
  }
  // Refreshes images_, the spectrum's picture included, which render_psd then uses without
  // copying.
  colorize_display_area(display, colormap_lut_, images_);
  ++colourings_;
  psd_freshly_coloured_ = true;
  // The colouring's alpha is the display's mask.
  bool opaque = !images_.spec_image.empty() && all_bytes_full(display->mask);
  // State 2: the spectrum's tool asked for other bounds, so this picture shows the same preview;
  // the zero border the warp brings in is why opacity is measured again.
  if (preview_state_ == 2) {
    warp_in_place(images_.spec_image, spec_warp_, warp_scratch_);
    opaque = all_opaque(images_.spec_image);
  }
  spec_opaque_ = overlay_pass(PreviewPicture::spectrogram, *display, mouse, requested_out,
                              images_.spec_image, opaque);
  after_pass(spec_frame_, mouse, key_ok, key);

  // No candidates: edit mode ends and no window is drawn.
  if (candidate_tag_queue_.is_empty()) {
    candidate_tag_queue_.edit_mode = false;
    return;
  }
  // No close button; this Dear ImGui has no docking to turn off.
  set_next_window_sizes(
      candidate_window_sizes(ImGui::GetMainViewport()->WorkSize, ImGui::GetFontSize()),
      ImGuiCond_FirstUseEver);
  // Begin is false when the window is collapsed; End is called either way, as Dear ImGui needs.
  if (ImGui::Begin("Candidate Tags", nullptr, 0)) draw_candidate_window();
  ImGui::End();
}

void OverlayRenderer::render_psd(std::shared_ptr<DisplayArea>& display, MouseState* mouse,
                                 PortalBounds* requested_out) {
  FrameKey key;
  const bool key_ok = frame_key(*display, key);
  // Takes the flag render set and clears it, so a second call without a new colouring starts from
  // psd_rgba.
  const bool fresh = std::exchange(psd_freshly_coloured_, false);
  if (!fresh && !images_.psd_image.empty() && keeps(psd_frame_, mouse, key_ok, key)) return;
  psd_frame_.keepable = false;  // until this pass has drawn it whole
  if (!fresh) {
    // The picture holds last frame's overlays: start again from the colouring.
    std::lock_guard lock(images_.psd_mutex);
    // Under psd_mutex, the lock get_psd_image takes while handing out the picture.
    images_.psd_rgba.copyTo(images_.psd_image);
  }
  // The colouring makes the spectrum's picture with alpha 255 throughout.
  bool opaque = !images_.psd_image.empty();
  // State 1: the spectrogram's tool is asking for other bounds, so the spectrum shows the matching
  // preview.
  if (preview_state_ == 1) {
    warp_in_place(images_.psd_image, psd_warp_, warp_scratch_);
    opaque = all_opaque(images_.psd_image);
  }
  psd_opaque_ =
      overlay_pass(PreviewPicture::psd, *display, mouse, requested_out, images_.psd_image, opaque);
  after_pass(psd_frame_, mouse, key_ok, key);
}

// Tools have no entry, so they are never drawn layers.
bool OverlayRenderer::is_drawn_layer(const std::string& id) const {
  const auto visible = visible_layers_.find(id);
  return visible != visible_layers_.end() && visible->second;
}

bool OverlayRenderer::overlay_pass(PreviewPicture panel, const DisplayArea& display,
                                   MouseState* mouse, PortalBounds* requested_out, cv::Mat& picture,
                                   bool opaque) {
  const bool spec = panel == PreviewPicture::spectrogram;
  cv::Mat& tool_canvas = spec ? spec_tool_canvas_ : psd_tool_canvas_;
  cv::Mat& layer_canvas = spec ? spec_layer_canvas_ : psd_layer_canvas_;
  bool& canvases_clear = spec ? spec_canvases_clear_ : psd_canvases_clear_;
  // The last pass left both canvases clear when it laid them on; a full-screen clear of four
  // canvases costs a millisecond a frame.
  if (!canvases_clear || tool_canvas.size() != picture.size() ||
      tool_canvas.type() != picture.type() || layer_canvas.size() != picture.size() ||
      layer_canvas.type() != picture.type()) {
    tool_canvas.create(picture.size(), picture.type());
    tool_canvas = cv::Scalar::all(0);  // memset, where setTo copies a pattern
    layer_canvas.create(picture.size(), picture.type());
    layer_canvas = cv::Scalar::all(0);
  }
  canvases_clear = false;  // until they are laid on

  const PortalBounds shown = display.bounds;
  const int time_direction = display.time_direction;
  // A tool that leaves the copy alone asks for nothing.
  requested_bounds_ = shown;
  bool requesting = false;
  // In edit mode the tool neither draws nor asks for bounds.
  if (!candidate_tag_queue_.edit_mode && active_tool_) {
    if (spec) {
      active_tool_->render_spec(time_direction, shown, mouse, tool_canvas, &requested_bounds_);
    } else {
      active_tool_->render_psd(time_direction, shown, mouse, tool_canvas, &requested_bounds_);
    }
    // A panel whose caller takes no requests never previews.
    if (requested_out != nullptr && requested_bounds_ != shown) {
      requesting = true;
      // The state names the panel asking; the other panel's pass warps its own picture from it,
      // and this pass warps this picture below.
      preview_state_ = spec ? 1 : 2;
      // Both warps come from the same bounds, each at its own picture's size and in the pictures'
      // time direction.
      spec_warp_ =
          compute_preview_warp(PreviewPicture::spectrogram, images_.time_direction, shown,
                               requested_bounds_, images_.spec_image.cols, images_.spec_image.rows);
      psd_warp_ =
          compute_preview_warp(PreviewPicture::psd, images_.time_direction, shown,
                               requested_bounds_, images_.psd_image.cols, images_.psd_image.rows);
      warp_in_place(picture, spec ? spec_warp_ : psd_warp_, warp_scratch_);
      // The warp's zero border can leave pixels transparent.
      opaque = all_opaque(picture);
      // The bounds leave only on the frame of release; before that the drag only previews.
      if (mouse != nullptr && mouse->is_released()) *requested_out = requested_bounds_;
    }
  }
  // Any pass that sees the release ends the preview, also when the drag's last frames asked for
  // no change: otherwise the other panel would stay warped until a later drag.
  if (mouse != nullptr && mouse->is_released()) preview_state_ = 0;

  // While previewing, layers draw in the requested bounds so they line up with the warped picture.
  const PortalBounds& layer_bounds = requesting ? requested_bounds_ : shown;
  for (auto& [id, overlay] : overlays_) {
    if (overlay->is_tool()) continue;
    const auto visible = visible_layers_.find(id);
    if (visible == visible_layers_.end()) {
      logger_->debug("layer {} not found in visible_layers", id);
      continue;
    }
    if (!visible->second) continue;
    if (spec) {
      overlay->render_spec(time_direction, layer_bounds, mouse, layer_canvas, nullptr);
    } else {
      overlay->render_psd(time_direction, layer_bounds, mouse, layer_canvas, nullptr);
    }
  }
  // Nothing to lay on: canvases_clear stays false, so the next pass clears the canvases the
  // overlays drew on.
  if (picture.empty()) return false;
  // The tool's canvas last, so that its drawing wins over the layers'.
  const bool layers_whole = lay_canvas(layer_canvas, picture);
  // lay_canvas zeroes what it lays, which is what lets the next pass skip the clear.
  const bool tool_whole = lay_canvas(tool_canvas, picture);
  canvases_clear = true;
  // The picture stays opaque only if it was and every laid alpha was 255.
  return opaque && layers_whole && tool_whole;
}

// --- Candidate tags ---

void OverlayRenderer::send_candidate_tag(const PortalBounds& tag_bounds,
                                         const PortalBounds& view_bounds, const int& time_direction,
                                         const cv::Mat& mask, int64_t primary_id,
                                         int64_t secondary_id) {
  // Fields the tool gives are kept as given; the rest come from this renderer.
  auto tag = std::make_shared<CandidateTag>();
  tag->uuid = generate_uuid();
  tag->primary_id = primary_id;
  tag->secondary_id = secondary_id;
  tag->backend_name = backend_->name;
  tag->collect_id = collect_id_;
  tag->tag_bounds = tag_bounds;
  tag->view_bounds = view_bounds;
  tag->time_direction = time_direction;
  // cv::Mat assignment shares the caller's pixel buffer rather than copying it.
  tag->mask = mask;
  tag->description = "";
  // The slot is empty until the user logs in to the public backend (always, in local-only use).
  std::shared_ptr<AwsBackendClient> public_backend;
  {
    std::lock_guard lock(tol_backend_mutex);
    // Copied under the lock and used after it, so the username call does not hold
    // tol_backend_mutex.
    public_backend = tol_backend;
  }
  // No logged-in public backend: empty username.
  tag->username = public_backend ? public_backend->get_username() : "";
  candidate_tag_queue_.push(tag);
}

void OverlayRenderer::draw_candidate_window() {
  CandidateTagQueue& queue = candidate_tag_queue_;
  // press_accept_ lets a frame act as a click; exchange clears it so it acts once.
  if (ImGui::Button("Accept Selected Tags") || std::exchange(press_accept_, false)) {
    logger_->info("Accepting tags");
    // The progress popup opens only when candidates are queued.
    if (!queue.candidates.empty()) ImGui::OpenPopup("Saving tags...");
    // Without a handler nothing is accepted.
    if (accept_handler_ != nullptr) accept_selected(queue, *accept_handler_);
  }
  if (ImGui::BeginPopupModal("Saving tags...", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::Text("Saving tags %c", imgui_utils::spinner());
    const size_t left = accept_handler_ != nullptr ? accept_handler_->get_num_left() : 0;
    const size_t saved = accept_handler_ != nullptr ? accept_handler_->get_num_saved() : 0;
    const size_t failed = accept_handler_ != nullptr ? accept_handler_->get_num_failed() : 0;
    ImGui::Text("Number of tags left to save: %ld", static_cast<long>(left));
    ImGui::Text("Number of tags saved: %ld", static_cast<long>(saved));
    ImGui::Text("Number of tags failed: %ld", static_cast<long>(failed));
    // Closes once nothing is left; with no handler that is at once.
    if (left == 0) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }

  ImGui::SameLine();
  if (ImGui::Checkbox("Edit Tag", &queue.edit_mode)) {
    logger_->debug("Edit tags: {}", queue.edit_mode);
    apply_edit_toggle(queue);
  }
  imgui_utils::item_tooltip(kEditTagTooltip);
  ImGui::SameLine();
  if (ImGui::Button("Reject Selected Tags")) reject_selected(queue);
  ImGui::Separator();

  // Raw data controls only when the backend serves raw data and a handler exists.
  if (iq_enabled_ && iq_handler_) draw_raw_data_processing();

  // Outcomes of earlier saves are taken in each frame, before the table is drawn from the queue.
  if (accept_handler_ != nullptr) collect_outcomes(queue, *accept_handler_);
  // Edit mode cannot outlive the last candidate.
  if (queue.candidates.empty()) queue.edit_mode = false;

  constexpr ImGuiTableFlags kTableFlags =
      ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable |
      ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_BordersInnerH |
      ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY;
  // A clipped or hidden table returns false, and EndTable must then not be called.
  if (!ImGui::BeginTable("##candidate_tags_table", 9, kTableFlags)) return;
  ImGui::TableSetupColumn("Index");
  ImGui::TableSetupColumn("UUID", ImGuiTableColumnFlags_DefaultHide);
  ImGui::TableSetupColumn("Select");
  ImGui::TableSetupColumn("Primary ID");
  ImGui::TableSetupColumn("Secondary ID");
  ImGui::TableSetupColumn("Description", ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn("Backend", ImGuiTableColumnFlags_DefaultHide);
  ImGui::TableSetupColumn("Collect ID", ImGuiTableColumnFlags_DefaultHide);
  ImGui::TableSetupColumn("Username", ImGuiTableColumnFlags_DefaultHide);
  ImGui::TableHeadersRow();

  const auto& labels = config_->strings->primary_labels;
  const float font_size = ImGui::GetFontSize();
  auto& buffer = description_buffer();
  int row = 0;
  for (const auto& candidate : queue.candidates) {
    // Every row uses the same widget labels; the row index keeps their IDs apart.
    ImGui::PushID(row);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::Text("%d", row);
    ImGui::TableSetColumnIndex(1);
    ImGui::Text("Tag UUID: %s", candidate->uuid.c_str());
    ImGui::TableSetColumnIndex(2);
    if (ImGui::Checkbox("##select_tag", &candidate->selected)) {
      if (candidate->selected) {
        // selected_count follows the checkboxes and never drops below zero.
        ++queue.selected_count;
      } else if (queue.selected_count > 0) {
        --queue.selected_count;
      }
    }

    ImGui::TableSetColumnIndex(3);
    // An id outside the label list shows an empty preview; picking a label sets a valid one.
    const bool known_primary =
        candidate->primary_id >= 0 && static_cast<size_t>(candidate->primary_id) < labels.size();
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::BeginCombo("##primary_tag_id",
                          known_primary ? labels[candidate->primary_id].label.c_str() : "")) {
      for (size_t i = 0; i < labels.size(); ++i) {
        const bool current = static_cast<int64_t>(i) == candidate->primary_id;
        if (ImGui::Selectable(labels[i].label.c_str(), current)) {
          choose_primary_label(queue, *candidate, static_cast<int64_t>(i));
        }
        imgui_utils::item_tooltip(labels[i].description.c_str());
      }
      ImGui::EndCombo();
    }

    ImGui::TableSetColumnIndex(4);
    const bool has_primary =
        candidate->primary_id >= 0 && static_cast<size_t>(candidate->primary_id) < labels.size();
    // Secondary labels exist only under a known primary.
    const auto* secondary = has_primary ? &labels[candidate->primary_id].secondary_labels : nullptr;
    if (secondary == nullptr || secondary->empty()) {
      ImGui::Text("--");
    } else {
      const bool known_secondary = candidate->secondary_id >= 0 &&
                                   static_cast<size_t>(candidate->secondary_id) < secondary->size();
      ImGui::SetNextItemWidth(-FLT_MIN);
      if (ImGui::BeginCombo(
              "##secondary_tag_id",
              known_secondary ? (*secondary)[candidate->secondary_id].label.c_str() : "")) {
        for (size_t j = 0; j < secondary->size(); ++j) {
          const bool current = static_cast<int64_t>(j) == candidate->secondary_id;
          if (ImGui::Selectable((*secondary)[j].label.c_str(), current)) {
            choose_secondary_label(queue, *candidate, static_cast<int64_t>(j));
          }
          imgui_utils::item_tooltip((*secondary)[j].description.c_str());
        }
        ImGui::EndCombo();
      }
    }

    ImGui::TableSetColumnIndex(5);
    // One buffer serves every row, so each row copies its text in, terminator included, before the
    // widget edits it.
    const std::string shown = cut_to_whole_characters(candidate->description);
    std::memcpy(buffer.data(), shown.c_str(), shown.size() + 1);
    // Wraps at 40 font sizes and grows no smaller than 20 by 2: at font size 13, at least 260 by
    // 26 pixels.
    ImVec2 size = ImGui::CalcTextSize(buffer.data(), nullptr, false, 40 * font_size);
    size.x = std::max(size.x, 20 * font_size);
    size.y = std::max(size.y, 2 * font_size);
    if (ImGui::InputTextMultiline("##tag_description", buffer.data(), buffer.size(), size,
                                  ImGuiInputTextFlags_AllowTabInput)) {
      // The edit is stored only when the text changed, cut to whole characters as the shown text
      // was.
      candidate->description = cut_to_whole_characters(buffer.data());
    }

    ImGui::TableSetColumnIndex(6);
    ImGui::Text("Backend: %s", candidate->backend_name.c_str());
    ImGui::TableSetColumnIndex(7);
    ImGui::Text("Collect ID: %s", candidate->collect_id.c_str());
    ImGui::TableSetColumnIndex(8);
    ImGui::Text("Username: %s", candidate->username.c_str());
    ImGui::PopID();
    ++row;
  }
  ImGui::EndTable();
}

// --- Raw data processing ---

namespace {

struct DemodulationError {
  const char* popup;
  const char* text;
};
// Indexed by start_demodulation: 0 no selection, 1 memory, 2 too long to play, 3 too large for a
// file; each popup stays open while drawn below.
constexpr std::array<DemodulationError, 4> kDemodulationErrors = {{
    {"No Tag Selected", "No tag selected for demodulation."},
    {"Not Enough Memory", "Not enough memory (RAM) available to demodulate tag."},
    {"Too Much Data", "Too much data required to demodulate tag."},  // to play
    {"Too Much Data for a File", kFileSinkTooLargeText},
}};

}  // namespace

void OverlayRenderer::draw_raw_data_processing() {
  IQProcHandler& handler = *iq_handler_;
  size_t& method = demodulation_method_index();
  // The index persists across frames; a list that shrank resets it to the first method.
  if (method >= handler.get_num_procs()) method = 0;
  ImGui::Text("Raw Data Processing");
  if (ImGui::BeginCombo("Method##demodulation", handler.get_proc_id(method))) {
    for (size_t i = 0; i < handler.get_num_procs(); ++i) {
      const bool current = i == method;
      if (ImGui::Selectable(handler.get_proc_id(i), current)) method = i;
      imgui_utils::item_tooltip(handler.get_proc_description(i));
      if (current) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  if (ImGui::Button("Settings##demodulation")) ImGui::OpenPopup("Settings##iq_proc_popup");
  imgui_utils::item_tooltip("Open settings window for the selected process method.");
  // Draws the settings popup for the chosen method every frame, so it shows while open.
  handler.show_proc_settings(method);
  ImGui::SameLine();
  // press_start_ starts processing as a click would, once.
  if (ImGui::Button("Start##demodulation") || std::exchange(press_start_, false)) {
    start_demodulation(handler.get_proc_id(method));
  }
  // The Start button's rectangle, kept and used to place the processing popup next to it.
  const ImRect start(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  start_button_rect_ = cv::Rect2f(start.Min.x, start.Min.y, start.GetWidth(), start.GetHeight());
  imgui_utils::item_tooltip("Start processing the raw data using the selected method.");

  const int popup_flags = handler.get_output_window_flags();
  // Resizable unless the handler asks for automatic resizing.
  set_next_processing_popup("Processing Raw Data",
                            (popup_flags & ImGuiWindowFlags_AlwaysAutoResize) == 0, start);
  if (ImGui::BeginPopupModal("Processing Raw Data", nullptr, popup_flags)) {
    handler.show_progress();
    if (ImGui::Button("Close##demodulation")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  // Drawn every frame while open, so that they stay until the user closes them.
  const std::string ok = config_->strings ? config_->strings->ok_label : "OK";
  for (const DemodulationError& error : kDemodulationErrors) {
    // Each error popup is asked every frame; only one opened by start_demodulation draws.
    if (!ImGui::BeginPopupModal(error.popup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) continue;
    ImGui::TextUnformatted(error.text);
    if (ImGui::Button(ok.c_str())) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
}

void OverlayRenderer::start_demodulation(const char* proc_id) {
  // Only the first selected candidate is processed.
  const auto candidate = first_selected(candidate_tag_queue_);
  if (!candidate) {
    ImGui::OpenPopup(kDemodulationErrors[0].popup);
    return;
  }
  // The length rule is the audio's (what can be played); files have a limit of their own.
  switch (iq_handler_->admit(candidate->tag_bounds, proc_id)) {
    case IQProcHandler::Admission::kNotEnoughMemory:
      ImGui::OpenPopup(kDemodulationErrors[1].popup);
      return;
    case IQProcHandler::Admission::kTooLongToPlay:
      ImGui::OpenPopup(kDemodulationErrors[2].popup);
      return;
    case IQProcHandler::Admission::kTooLargeForFile:
      ImGui::OpenPopup(kDemodulationErrors[3].popup);
      return;
    case IQProcHandler::Admission::kAdmitted:
      break;
  }
  // Admitted: the request is queued and the progress popup opened.
  iq_handler_->request_proc(candidate->tag_bounds, proc_id);
  ImGui::OpenPopup("Processing Raw Data");
}

}  // namespace tolvane
