#include "tolvane/client/frontend/spectral_portal.hpp"

#include <cfloat>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/frontend/iq/iq_proc_handler.hpp"
#include "tolvane/client/frontend/iq_assembler.hpp"
#include "tolvane/client/frontend/time_direction.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/common/ui/sliders.hpp"
#include "tolvane/common/ui/texture_upload.hpp"

namespace tolvane {

using tolvane_plugins::PortalBounds;

std::atomic<bool> portal_full_functionality_requested{false};

namespace {

constexpr const char* kZoomInTool = "com.tolvane.zoom_in";
constexpr const char* kFullFunctionalityPopup = "Enable Full Functionality";
// The notice over a view of which no tile could be read: amber on a dark box, apart from the
// picture's colours and the white axis labels.
constexpr ImU32 kNoticeText = IM_COL32(255, 190, 0, 255);
constexpr ImU32 kNoticeBackground = IM_COL32(20, 20, 20, 230);

cv::Size whole_size(ImVec2 v) { return {static_cast<int>(v.x), static_cast<int>(v.y)}; }

// The panels read the mouse while their window has the focus, and in the frame of a click on it:
// ImGui focuses a clicked window only at the end of that frame, and without the second test the
// click that focuses the window (the first after opening a portal or using another window) would
// start no drag.
bool window_takes_mouse() {
  return ImGui::IsWindowFocused() ||
         (ImGui::IsMouseClicked(ImGuiMouseButton_Left, false) && ImGui::IsWindowHovered());
}

// An inner table sizes its fixed-width outer column: read its fitting width, close it and leave an
// empty item of that width without spacing.
void end_fitting_table() {
  const float width = ImGui::GetCurrentTable()->ColumnsAutoFitWidth;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::EndTable();
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::PopStyleVar();
}

// The context popup and tooltip of a tool's radio button or a layer's check box.
void overlay_item_extras(tolvane_plugins::OverlayIface& overlay) {
  const bool popup = overlay.has_popup();
  if (popup && ImGui::BeginPopupContextItem(overlay.get_id())) {
    overlay.show_popup();
    ImGui::EndPopup();
  }
  const std::string tip =
      fmt::format("{}{}", overlay.get_description(), popup ? "\nRight-click to open popup" : "");
  imgui_utils::item_tooltip(tip.c_str());
}

}  // namespace

PortalTextureOps gl_texture_ops() {
  return {.upload = [](const cv::Mat& image,
                       unsigned int& texture) { imgui_utils::mat_to_texture(image, texture); },
          .remove = [](unsigned int texture) { imgui_utils::delete_texture(texture); }};
}

// --- Life ---

SpectralPortal::SpectralPortal(std::shared_ptr<TolCollection> collection,
                               std::shared_ptr<BaseBackendClient> backend, ImVec2 display_size,
                               ImVec2 second_size, const PortalBounds& bounds,
                               PortalTextureOps texture_ops)
    : title_(fmt::format("{} - {} - {}", backend->name, collection->metadata->description,
                         collection->metadata->basename)),
      spec_name_(fmt::format("Spec: {} - {}", backend->name, collection->metadata->basename)),
      psd_name_(fmt::format("PSD: {} - {}", backend->name, collection->metadata->basename)),
      spec_id_(panel_id_of(spec_name_)),
      psd_id_(panel_id_of(psd_name_)),
      config_(Config::config_struct()),
      collection_(std::move(collection)),
      backend_client_(std::move(backend)),
      assembler_(backend_client_, collection_->metadata->basename,
                 pixel_size(whole_size(display_size)), spec_name_),
      tag_handler_(backend_client_, collection_),
      renderer_(backend_client_, collection_, &tag_handler_),
      texture_ops_(std::move(texture_ops)) {
  logger_ = create_child_logger("Portal", spec_name_);
  display_area_ = std::make_shared<DisplayArea>(whole_size(display_size), whole_size(second_size));
  display_area_->time_direction = config_->time_direction;
  // A collection without written tiles has no power range yet: shown over a default one.
  current_bounds_ = viewable_bounds(bounds.is_empty() ? collection_->metadata->bounds : bounds);
  bounds_changed_.store(true);
  display_area_->power_changed = true;
  if (collection_->metadata->enableIQ) {
    iq_assembler_ =
        std::make_shared<IQAssembler>(backend_client_, collection_->metadata->basename, spec_name_);
  }
  reload_config();
  assembler_.request_portal_bounds(current_bounds_);
}

SpectralPortal::~SpectralPortal() {
  logger_->debug("SpectralPortal destructor");
  // Every worker of the portal is asked to stop before any is joined: the close then waits for
  // the calls in flight together, at most one fetch (or one tag save) each, and not for one
  // worker's while another goes on fetching. The renderer's processing handler and the tag
  // handler are joined again, as no-ops, when they are released below.
  const std::shared_ptr<IQProcHandler> iq_handler = renderer_.iq_handler();
  assembler_.request_stop();
  if (iq_assembler_) iq_assembler_->request_stop();
  if (iq_handler) iq_handler->request_shutdown();
  tag_handler_.request_stop();
  assembler_.join();
  if (iq_assembler_) iq_assembler_->join();
  if (iq_handler) iq_handler->join();
  if (texture_ops_.remove) {
    if (spec_texture_.id != 0) texture_ops_.remove(spec_texture_.id);
    if (psd_texture_.id != 0) texture_ops_.remove(psd_texture_.id);
  }
}

void SpectralPortal::reload_config() {
  logger_->debug("Reloading config");
  renderer_.reload_config();
  assembler_.reload_config();
  if (config_->time_direction != display_area_->time_direction) {
    display_area_->time_direction = config_->time_direction;
    // The plane held was warped in the old direction: drawn again at the next frame (and
    // assembled again by the assembler), or the layers would be drawn in the new direction over
    // it until the next pan.
    bounds_changed_.store(true);
  }
  if (config_->colormap != display_area_->colormap) {
    std::lock_guard lock(display_area_->mutex);
    display_area_->colormap = config_->colormap;
    display_area_->recolour = true;
  }
}

// --- Bounds ---

void SpectralPortal::request_bounds(const PortalBounds& bounds) { update_bounds(bounds); }

void SpectralPortal::update_bounds(const PortalBounds& requested) {
  const PortalBounds fitted = assembler_.request_portal_bounds(requested);
  BoundsChange change;
  {
    std::lock_guard lock(bounds_mutex_);
    change = apply_fitted_bounds(current_bounds_, fitted);
  }
  note_change(change);
}

void SpectralPortal::note_change(const BoundsChange& change) {
  if (change.region) bounds_changed_.store(true);
  if (change.power) {
    std::lock_guard lock(display_area_->mutex);
    display_area_->power_changed = true;
  }
}

bool SpectralPortal::shows(const PortalBounds& b) const {
  if (!plane_shown_ || !display_area_->has_data) return false;
  const PortalBounds fitted = adjust_bounds(b, collection_->metadata->bounds);
  return shown_bounds_.contains(fitted) &&
         shown_slice_.contains(fitted, collection_->metadata->gridSec,
                               collection_->metadata->gridHz);
}

void SpectralPortal::note_rendered_plane(const std::optional<Slice>& rendered) {
  plane_shown_ = false;
  if (!rendered || !display_area_->has_data) return;
  shown_slice_ = *rendered;
  shown_bounds_ = display_area_->bounds;
  // A plane committed since the rendering took the flag is drawn by the next frame: until then
  // the newest picture is not on screen.
  plane_shown_ = !assembler_.is_display_dirty();
}

// --- One frame ---

bool SpectralPortal::draw(MouseState& mouse_state) {
  draw_spectrogram(mouse_state);
  draw_psd(mouse_state);
  return false;
}

MouseState* SpectralPortal::handle_mouse(MouseState& mouse, uint64_t panel_id,
                                         cv::Size panel_size) {
  PanelMouseInput input{.mouse_pos = ImGui::GetMousePos(),
                        .image_origin = ImGui::GetCursorScreenPos(),
                        .clicked = ImGui::IsMouseClicked(ImGuiMouseButton_Left, false),
                        .released = ImGui::IsMouseReleased(ImGuiMouseButton_Left)};
  const uint64_t owner_before = mouse.get_owner();
  MouseState* m = handle_panel_mouse(
      mouse, panel_id,
      ImVec2(static_cast<float>(panel_size.width), static_cast<float>(panel_size.height)), input);
  if (m != nullptr && input.clicked && owner_before != panel_id) {
    const ImVec2 down = mouse.get_down_pos();
    logger_->debug("spec mouse down pos: x={}, y={}", down.x, down.y);
  }
  return m;
}

void SpectralPortal::draw_spectrogram(MouseState& mouse) {
  draw_controls();
  const PanelSizes sizes = split_panels(
      ImGui::GetContentRegionAvail(), ImGui::GetStyle().ItemSpacing, display_area_->time_direction);
  spec_size_ = sizes.spec;
  psd_size_ = sizes.psd;
  assembler_.set_display_size(pixel_size(spec_size_));
  // The ramp is the same for the same size and direction: refilled only when either changed,
  // and the spectrum is then drawn again at the new size.
  if (psd_size_ != gradient_size_ || display_area_->time_direction != gradient_direction_) {
    display_area_->set_psd_size(psd_size_);
    gradient_size_ = psd_size_;
    gradient_direction_ = display_area_->time_direction;
    display_area_->power_changed = true;
  }

  MouseState* m = window_takes_mouse() ? handle_mouse(mouse, spec_id_, spec_size_) : nullptr;
  // Only a look at the assembler's flag: request_display_area takes it, so that a plane committed
  // during this frame's rendering is drawn by the next.
  const bool dirty = assembler_.is_display_dirty() || bounds_changed_.load();
  display_area_->power_changed |= dirty;
  display_area_->recolour |= display_area_->power_changed;
  PortalBounds shown = current_bounds_;
  bool drawn = false;
  try {
    std::lock_guard display_lock(display_mutex_);
    if (dirty) {
      std::optional<Slice> rendered;
      {
        std::lock_guard bounds_lock(bounds_mutex_);
        rendered = assembler_.request_display_area(current_bounds_, display_area_);
        bounds_changed_.store(false);
      }
      note_rendered_plane(rendered);
    } else if (display_area_->power_changed) {
      display_area_->bounds.power_min = current_bounds_.power_min;
      display_area_->bounds.power_max = current_bounds_.power_max;
    }
    if (!display_area_->has_data) {
      logger_->debug("No data to render");
    } else {
      renderer_.render(display_area_, m, &shown);
      drawn = true;
    }
  } catch (const std::exception& e) {
    logger_->error("draw: {}", e.what());
  }
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  end_panel(drawn, shown, m,
            {renderer_.get_spec_image(), renderer_.spec_picture_changes(),
             renderer_.spec_picture_opaque()},
            spec_texture_);
  if (drawn) draw_unreadable_notice(origin);
}

void SpectralPortal::draw_unreadable_notice(ImVec2 origin) {
  const DisplayArea& area = *display_area_;
  if (area.tiles_placed > 0 || area.tiles_lost == 0) return;
  const std::string text = unreadable_view_text(area.tiles_lost);
  const ImVec2 size = ImGui::CalcTextSize(text.c_str());
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const ImVec2 at(std::floor(origin.x + (static_cast<float>(spec_size_.width) - size.x) / 2),
                  std::floor(origin.y + (static_cast<float>(spec_size_.height) - size.y) / 2));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(ImVec2(at.x - pad.x, at.y - pad.y),
                      ImVec2(at.x + size.x + pad.x, at.y + size.y + pad.y), kNoticeBackground,
                      ImGui::GetStyle().FrameRounding);
  list->AddText(at, kNoticeText, text.c_str());
}

void SpectralPortal::draw_psd(MouseState& mouse) {
  if (!is_time_vertical(display_area_->time_direction)) ImGui::SameLine(0, -1);
  MouseState* m = window_takes_mouse() ? handle_mouse(mouse, psd_id_, psd_size_) : nullptr;
  PortalBounds shown = current_bounds_;
  bool drawn = false;
  try {
    std::lock_guard display_lock(display_mutex_);
    if (!display_area_->has_data) {
      logger_->debug("No data to render");
    } else {
      renderer_.render_psd(display_area_, m, &shown);
      drawn = true;
    }
  } catch (const std::exception& e) {
    logger_->error("draw: {}", e.what());
  }
  end_panel(
      drawn, shown, m,
      {renderer_.get_psd_image(), renderer_.psd_picture_changes(), renderer_.psd_picture_opaque()},
      psd_texture_);
}

void SpectralPortal::end_panel(bool drawn, const PortalBounds& shown, MouseState* mouse,
                               const PanelPicture& picture, PanelTexture& texture) {
  if (drawn && shown != current_bounds_) update_bounds(shown);
  // A released drag has reached the tools: the next may start in either panel.
  if (mouse != nullptr && mouse->is_released()) {
    mouse->set_owner(0);
    mouse->set_released(false);
  }
  if (drawn) show_picture(picture, texture);
}

void SpectralPortal::show_picture(const PanelPicture& picture, PanelTexture& texture) {
  const cv::Mat* image = picture.image;
  if (image == nullptr) {
    logger_->debug("No content to render");
    return;
  }
  if (image->rows == 0 || image->cols == 0) {
    logger_->debug("Content has zero area");
    return;
  }
  // A frame that kept the picture keeps its texture: uploading a full-screen picture is a large
  // part of a frame on a software renderer.
  if (texture.id == 0 || texture.changes != picture.changes) {
    try {
      texture_ops_.upload(*image, texture.id);
    } catch (const std::exception& e) {
      logger_->error("draw: {}", e.what());
      texture.changes = picture.changes - 1;  // tried again next frame
      return;
    }
    texture.changes = picture.changes;
  }
  const auto id = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture.id));
  const ImVec2 size(static_cast<float>(image->cols), static_cast<float>(image->rows));
  // An opaque picture looks the same without blending, which costs a software renderer several
  // milliseconds at full screen.
  if (picture.opaque) {
    imgui_utils::draw_opaque_image(id, size);
  } else {
    ImGui::Image(id, size, ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
  }
}

// --- Controls ---

void SpectralPortal::draw_controls() {
  draw_full_functionality_popup();
  if (!ImGui::BeginTable("##controls", 3, ImGuiTableFlags_SizingFixedFit)) return;
  static const char* const kHeaders[3] = {"Mouse Controls", "Layers", "Knobs"};
  ImGui::TableSetupColumn(kHeaders[0], ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableSetupColumn(kHeaders[1], ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableSetupColumn(kHeaders[2], ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, 0);
  for (int column = 0; column < 3; ++column) {
    ImGui::TableSetColumnIndex(column);
    imgui_utils::align_center(kHeaders[column]);
    ImGui::TableHeader(kHeaders[column]);
  }
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  draw_tool_cell();
  ImGui::TableSetColumnIndex(1);
  draw_layer_cell();
  ImGui::TableSetColumnIndex(2);
  draw_knob_cell();
  ImGui::EndTable();
}

void SpectralPortal::draw_full_functionality_popup() {
  if (portal_full_functionality_requested.load() && !ImGui::IsPopupOpen(kFullFunctionalityPopup)) {
    ImGui::OpenPopup(kFullFunctionalityPopup);
  }
  if (!ImGui::BeginPopupModal(kFullFunctionalityPopup, nullptr,
                              ImGuiWindowFlags_AlwaysAutoResize)) {
    return;
  }
  ImGui::TextUnformatted("Please enable the Tolvane Public backend to use this feature.");
  if (ImGui::Button("Tol")) {
    tol_backend_login_requested.store(true);
    portal_full_functionality_requested.store(false);
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button("No thanks")) {
    renderer_.set_active_tool(kZoomInTool);
    portal_full_functionality_requested.store(false);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// The tools' radio buttons and the layers' check boxes are drawn with a frame border: the light
// style fills them in white on a near-white window, where unchecked ones all but vanish.
void SpectralPortal::draw_tool_cell() {
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  draw_tool_table();
  ImGui::PopStyleVar();
}

void SpectralPortal::draw_layer_cell() {
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  draw_layer_table();
  ImGui::PopStyleVar();
}

void SpectralPortal::draw_tool_table() {
  if (!ImGui::BeginTable("##mouse-controls", 2, ImGuiTableFlags_SizingFixedFit)) return;
  ImGui::TableSetupColumn("##mouse-col-0", ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableSetupColumn("##mouse-col-1", ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  const std::string active = renderer_.get_active_tool_id();
  for (auto& [id, overlay] : renderer_.get_overlays()) {
    if (!overlay->is_tool()) continue;
    if (ImGui::RadioButton(overlay->get_name(), active == overlay->get_id())) {
      select_tool(renderer_, *overlay, *logger_);
    }
    overlay_item_extras(*overlay);
    ImGui::TableNextColumn();
  }
  end_fitting_table();
}

void SpectralPortal::draw_layer_table() {
  if (!ImGui::BeginTable("##plot-layers", 2, ImGuiTableFlags_SizingFixedFit)) return;
  ImGui::TableSetupColumn("##plot-layers-col-0", ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableSetupColumn("##plot-layers-col-1", ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  for (auto& [id, overlay] : renderer_.get_overlays()) {
    if (overlay->is_tool()) continue;
    bool visible = renderer_.is_layer_visible(overlay->get_id());
    if (ImGui::Checkbox(overlay->get_name(), &visible)) {
      renderer_.set_layer_visible(overlay->get_id(), visible);
    }
    overlay_item_extras(*overlay);
    ImGui::TableNextColumn();
  }
  end_fitting_table();
}

void SpectralPortal::draw_knob_cell() {
  const std::shared_ptr<Strings> table =
      config_->strings ? config_->strings : make_strings(*config_);
  const Strings& strings = *table;
  const int td = display_area_->time_direction;
  const ImGuiSliderFlags clamp = ImGuiSliderFlags_AlwaysClamp;
  const ImGuiSliderFlags log_clamp = clamp | ImGuiSliderFlags_Logarithmic;
  const ImGuiStyle& style = ImGui::GetStyle();
  const float frame = ImGui::GetFrameHeight();
  const float inner = style.ItemInnerSpacing.x;
  constexpr float kToEdge = -FLT_MIN;

  Knobs k = knobs_of(display_area_->bounds);
  const KnobTexts texts = knob_texts(k, strings);
  // Three rows of two knobs where the cell has room for them, else one knob a row.
  const float knob_width =
      knob_cell_width(k, texts, strings,
                      {.frame_height = frame,
                       .item_spacing = style.ItemSpacing.x,
                       .inner_spacing = inner,
                       .frame_padding = style.FramePadding.x,
                       .cell_padding = style.CellPadding.x},
                      [](const std::string& text) { return ImGui::CalcTextSize(text.c_str()).x; });
  const int columns = knob_table_columns(ImGui::GetContentRegionAvail().x, knob_width);
  if (!ImGui::BeginTable("##knob-controls", columns,
                         ImGuiTableFlags_SizingStretchSame | ImGuiTableFlags_BordersInnerV)) {
    return;
  }
  ImGui::TableSetupColumn("##knob-col-0", ImGuiTableColumnFlags_WidthStretch);
  if (columns == 2) ImGui::TableSetupColumn("##knob-col-1", ImGuiTableColumnFlags_WidthStretch);
  const double power_max_at_start = k.power_max_db;
  bool changed = false;
  HeldArrows held;
  const auto arrow = [&](const char* id, KnobArrow which) {
    ImGui::ArrowButton(id, arrow_direction(which, td));
    return ImGui::IsItemActive();
  };

  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::PushItemWidth(kToEdge);
  changed |= imgui_utils::slider_double(
      "##bandwidth_slider", k.bandwidth_mhz, assembler_.get_ui_freq_span_min() * 1e-6,
      assembler_.get_ui_freq_span_max() * 1e-6, strings.bandwidth_format.c_str(), log_clamp);
  ImGui::PopItemWidth();
  ImGui::TableNextColumn();
  ImGui::PushItemWidth(-1);
  changed |= imgui_utils::slider_double_face(
      "##duration_slider", k.duration_s, assembler_.get_ui_time_span_min(),
      assembler_.get_ui_time_span_max(),
      {texts.duration, texts.duration_input, strings.duration_hint.c_str()}, log_clamp);
  ImGui::PopItemWidth();

  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::PushItemWidth(-(2 * frame + 4 * inner));
  changed |= imgui_utils::slider_double(
      "##center_freq_slider", k.centre_freq_mhz, assembler_.get_freq_min() * 1e-6,
      assembler_.get_freq_max() * 1e-6, strings.center_freq_format.c_str(), clamp);
  ImGui::PopItemWidth();
  ImGui::SameLine();
  held.inc_freq = arrow("##inc-freq", KnobArrow::inc_freq);
  ImGui::SameLine();
  held.dec_freq = arrow("##dec-freq", KnobArrow::dec_freq);
  ImGui::TableNextColumn();
  held.inc_time = arrow("##inc-time", KnobArrow::inc_time);
  ImGui::SameLine();
  held.dec_time = arrow("##dec-time", KnobArrow::dec_time);
  ImGui::SameLine();
  ImGui::PushItemWidth(-1);
  changed |= imgui_utils::slider_double_face(
      "##center_time_slider", k.centre_time_s, assembler_.get_time_min(), assembler_.get_time_max(),
      {texts.centre_time, texts.centre_time_input, strings.center_time_hint.c_str()}, clamp);
  ImGui::PopItemWidth();

  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::PushItemWidth(-(frame + 2 * inner));
  const SliderRange low = min_power_range(assembler_.get_power_min(), power_max_at_start);
  changed |= imgui_utils::slider_double("##min_power_slider", k.power_min_db, low.min, low.max,
                                        strings.min_power_format.c_str(), clamp);
  ImGui::PopItemWidth();
  ImGui::SameLine();
  held.inc_power = arrow("##inc-power", KnobArrow::inc_power);
  ImGui::TableNextColumn();
  held.dec_power = arrow("##dec-power", KnobArrow::dec_power);
  ImGui::SameLine();
  ImGui::PushItemWidth(-1);
  const SliderRange high = max_power_range(k.power_min_db, assembler_.get_power_max());
  changed |= imgui_utils::slider_double("##max_power_slider", k.power_max_db, high.min, high.max,
                                        strings.max_power_format.c_str(), clamp);
  ImGui::PopItemWidth();

  if (changed || held.any()) {
    if (renderer_.resets_tool_on_knob_change()) renderer_.set_active_tool(kZoomInTool);
    logger_->debug("slider bounds: freq={} +- {} MHz, time={} +- {} sec", k.centre_freq_mhz,
                   k.bandwidth_mhz / 2, k.centre_time_s, k.duration_s / 2);
    const KnobShifts shifts = arrow_shifts(held, k, power_max_at_start - k.power_min_db);
    const PortalBounds requested = knobs_to_bounds(k, shifts);
    logger_->debug("Bounds: {}", requested.to_string());
    update_bounds(requested);
  }
  ImGui::EndTable();
}

std::string unreadable_view_text(int lost) {
  if (lost == 1) return "The one tile of this view could not be read";
  return fmt::format("None of the {} tiles of this view could be read", lost);
}

std::string bounds_text(const PortalBounds& b) {
  return fmt::format("t [{:.3f}, {:.3f}] s, f [{:.0f}, {:.0f}] Hz, p [{:.1f}, {:.1f}] dB",
                     b.time_min, b.time_max, b.freq_min, b.freq_max, b.power_min, b.power_max);
}

}  // namespace tolvane
