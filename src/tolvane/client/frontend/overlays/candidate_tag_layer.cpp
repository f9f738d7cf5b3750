/*
 * Outlines every non-null candidate of the renderer's queue that is in view and can be placed on
 * the canvas, and, in edit mode, lets the mouse reshape the selected outline. render_spec fetches
 * entries one at a time under the queue's mutex, deselects candidates out of view, draws the rest,
 * and keeps the last selected candidate in view as the edited one, with its pixel rectangle in
 * edit_rect_. run_edit_handles then uses pick_edit_handle and move_edit_rect on that rectangle to
 * ring the held handle, preview the drag and, on release, write the new region back. reload_config
 * reads two files: colours from the tag box file beside the path, widths and highlight from the
 * path itself; a popup change rewrites the latter at once.
 */
#include "tolvane/client/frontend/overlays/candidate_tag_layer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iterator>
#include <stdexcept>

#include <imgui.h>
#include <yaml-cpp/yaml.h>
#include <opencv2/imgproc.hpp>

#include "tolvane/client/frontend/overlays/tag_outline.hpp"
#include "tolvane/client/frontend/pixel_corners.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/settings/config_file_write.hpp"

namespace tolvane {

namespace {

namespace fs = std::filesystem;

// A corner or edge is held only within this many canvas pixels of the mouse; kOutOfSpan lies above
// it, so an edge the mouse is beside but not along can never be held.
constexpr float kPickDistance = 5.0f;
// An edge whose span the mouse is outside of is never nearer than this.
constexpr float kOutOfSpan = 6.0f;
// The ring drawn around the held handle; run_edit_handles passes canvas_point their sum as its
// margin.
constexpr int kRingRadius = 5;
constexpr int kRingThickness = 2;

}  // namespace

// --- Edit handles ---

EditHandle pick_edit_handle(const cv::Rect2f& rect, const cv::Point2f& at) {
  const float left = rect.x, top = rect.y;
  const float right = rect.x + rect.width, bottom = rect.y + rect.height;
  // Keeps the first option with the smallest distance; the first is always taken because best
  // starts as none.
  auto nearest = [](std::initializer_list<std::pair<EditHandle, float>> options) {
    std::pair<EditHandle, float> best{EditHandle::none, 0.0f};
    for (const auto& option : options) {
      // Strictly nearer: on a tie the earlier handle stays.
      if (best.first == EditHandle::none || option.second < best.second) best = option;
    }
    return best;
  };
  // Corners are tried before edges, so a corner within reach wins even over a nearer edge: at (1,
  // 4) from the top-left of a 100x100 rect, the corner is 4.12 away (≤ 5) and wins although the
  // left edge is 1 away.
  const auto corner = nearest({
      {EditHandle::top_left, std::hypot(at.x - left, at.y - top)},
      {EditHandle::bottom_right, std::hypot(at.x - right, at.y - bottom)},
      {EditHandle::bottom_left, std::hypot(at.x - left, at.y - bottom)},
      {EditHandle::top_right, std::hypot(at.x - right, at.y - top)},
  });
  if (corner.second <= kPickDistance) return corner.first;
  // Strict bounds: a point exactly level with a corner is outside both spans and can only pick a
  // corner.
  const bool in_x = left < at.x && at.x < right;
  const bool in_y = top < at.y && at.y < bottom;
  // Example: at (50, 3) on a 100x100 rect at the origin no corner is within 5; top is 3, bottom
  // 97, left and right 50 each, so top is held.
  const auto edge = nearest({
      {EditHandle::top, in_x ? std::abs(at.y - top) : kOutOfSpan},
      {EditHandle::bottom, in_x ? std::abs(at.y - bottom) : kOutOfSpan},
      {EditHandle::left, in_y ? std::abs(at.x - left) : kOutOfSpan},
      {EditHandle::right, in_y ? std::abs(at.x - right) : kOutOfSpan},
  });
  return edge.second <= kPickDistance ? edge.first : EditHandle::none;
}

// A handle on the left or top moves the origin and shrinks the extent by the same amount, so the
// opposite edge stays put: top_left with dx = 10 on x = 0, width 100 gives x = 10, width 90, right
// edge still 100.
cv::Rect2f move_edit_rect(const cv::Rect2f& rect, EditHandle handle, float dx, float dy) {
  cv::Rect2f r = rect;
  switch (handle) {
    case EditHandle::top_left:
      r.x += dx, r.y += dy, r.width -= dx, r.height -= dy;
      break;
    case EditHandle::bottom_right:
      r.width += dx, r.height += dy;
      break;
    case EditHandle::bottom_left:
      r.x += dx, r.width -= dx, r.height += dy;
      break;
    case EditHandle::top_right:
      r.y += dy, r.width += dx, r.height -= dy;
      break;
    case EditHandle::top:
      r.y += dy, r.height -= dy;
      break;
    case EditHandle::bottom:
      r.height += dy;
      break;
    case EditHandle::left:
      r.x += dx, r.width -= dx;
      break;
    case EditHandle::right:
      r.width += dx;
      break;
    case EditHandle::none:
      break;
  }
  // Written back as it is, a negative extent would give the candidate a minimum above its
  // maximum, which no view intersects and the acceptance would render as nothing.
  if (r.width < 0.0f) r.x += r.width, r.width = -r.width;
  if (r.height < 0.0f) r.y += r.height, r.height = -r.height;
  // Example for the width: right dragged by dx = -150 on x = 0, width 100 gives width -50, turned
  // into x = -50, width 50, spanning -50 to 0.
  return r;
}

// --- Layer ---

CandidateTagLayer::CandidateTagLayer()
    : logger_(create_child_logger("CandidateTagBbox", "")), config_(Config::config_struct()) {}

// The pointer is stored unchecked; render_spec draws nothing while it is null.
void CandidateTagLayer::set_extra_field(const std::string& name, void* value) {
  if (name == "candidate_tag_queue") queue_ = static_cast<CandidateTagQueue*>(value);
}

// 0 when the settings record has no strings; the colour tables are sized by this count.
size_t CandidateTagLayer::label_count() const {
  return config_->strings ? config_->strings->primary_labels.size() : 0;
}

// Each getter copies its value under settings_mutex_, so a caller sees one consistent setting.
int CandidateTagLayer::linewidth() {
  std::lock_guard lock(settings_mutex_);
  return linewidth_;
}

int CandidateTagLayer::selected_linewidth() {
  std::lock_guard lock(settings_mutex_);
  return selected_linewidth_;
}

cv::Scalar CandidateTagLayer::highlight_draw_color() {
  std::lock_guard lock(settings_mutex_);
  return highlight_draw_;
}

TagColours CandidateTagLayer::colours() {
  std::lock_guard lock(settings_mutex_);
  return colours_;
}

void CandidateTagLayer::set_default_rest_of_config() {
  std::lock_guard lock(settings_mutex_);
  // The change counter is raised under the same lock as the change, so look_changes reports the
  // reset.
  ++settings_changes_;
  apply_default_rest_of_config();
}

void CandidateTagLayer::set_default_tag_colors() {
  std::lock_guard lock(settings_mutex_);
  ++settings_changes_;
  set_default_tag_colours(colours_, label_count());
}

// highlight_ holds 0..1 components for the colour editor and highlight_draw_ the same colour in
// 0..255 for OpenCV; every path that sets one also sets the other.
void CandidateTagLayer::apply_default_rest_of_config() {
  logger_->debug("set_default_rest_of_config...");
  linewidth_ = 1;
  selected_linewidth_ = 2;
  highlight_[0] = 0.0f;
  highlight_[1] = 1.0f;
  highlight_[2] = 0.0f;
  highlight_draw_ = cv::Scalar(0, 255, 0, 0);
}

// --- Settings files ---

void CandidateTagLayer::reload_config(const std::string& path) {
  // Kept so that show_popup can save to the same file after a change.
  config_path_ = path;
  std::lock_guard lock(settings_mutex_);
  ++settings_changes_;
  // Rebuilt in each branch below: from the file, or from the defaults when it is absent, refused
  // or its colours fail.
  colours_.clear();
  const std::string colours_file = tag_bbox_file_beside(path);
  const auto file = load_tag_bbox_file(colours_file, label_count(), *logger_);
  // A status query that failed is thrown, so the widths and highlight are not loaded either.
  if (file->state == SettingsFile::State::unknown) {
    throw fs::filesystem_error("status", colours_file, file->error);
  }
  if (file->state != SettingsFile::State::read) {
    if (file->state == SettingsFile::State::refused) logger_->warn("{}", file->why);
    logger_->info("Tag bbox config file not found: {}", colours_file);
    set_default_tag_colours(colours_, label_count());
  } else if (!file->colours_error.empty()) {
    logger_->error("Failed to load tag bbox colors: {}", file->colours_error);
    set_default_tag_colours(colours_, label_count());
  } else {
    colours_ = file->colours;
  }
  // Runs with settings_mutex_ still held, as apply_default_rest_of_config requires.
  load_own_settings(path);
  logger_->debug("reload_config: complete");
}

void CandidateTagLayer::load_own_settings(const std::string& path) {
  const SettingsFile file = read_settings_file(path);
  if (file.state == SettingsFile::State::unknown)
    throw fs::filesystem_error("status", path, file.error);
  if (file.state != SettingsFile::State::read) {
    if (file.state == SettingsFile::State::refused) logger_->warn("{}", file.why);
    logger_->info("Candidate tag bbox config file not found: {}", path);
    apply_default_rest_of_config();
    return;
  }
  // Every value is parsed into locals before any field changes; a missing key or bad value throws
  // and the catch below falls back to all defaults, never a mix.
  try {
    const YAML::Node root = YAML::Load(file.text);
    const int width = root["linewidth"].as<int>();
    const int selected_width = root["selected_linewidth"].as<int>();
    const YAML::Node colour = root["highlight_color"];
    const float rgb[3] = {colour["red"].as<float>(), colour["green"].as<float>(),
                          colour["blue"].as<float>()};
    if (!is_unit_component(rgb[0]) || !is_unit_component(rgb[1]) || !is_unit_component(rgb[2])) {
      logger_->debug("Invalid highlight color");
      throw std::runtime_error("Invalid highlight color");
    }
    linewidth_ = width;
    selected_linewidth_ = selected_width;
    std::copy(rgb, rgb + 3, highlight_);
    // Scaled to 0..255 with zero alpha: red 0.5 becomes 127.5.
    highlight_draw_ = cv::Scalar(rgb[0] * 255.0, rgb[1] * 255.0, rgb[2] * 255.0, 0.0);
  } catch (const std::exception& e) {
    logger_->error("Failed to load candidate tag bbox config: {}", e.what());
    apply_default_rest_of_config();
  }
}

// Locks settings_mutex_ itself, so callers must not hold it; std::mutex is not recursive.
void CandidateTagLayer::save_config(const std::string& path) {
  std::lock_guard lock(settings_mutex_);
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "linewidth" << YAML::Value << linewidth_;
  out << YAML::Key << "selected_linewidth" << YAML::Value << selected_linewidth_;
  out << YAML::Key << "highlight_color" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "red" << YAML::Value << highlight_[0];
  out << YAML::Key << "green" << YAML::Value << highlight_[1];
  out << YAML::Key << "blue" << YAML::Value << highlight_[2];
  out << YAML::EndMap << YAML::EndMap;
  write_file_replacing(path, std::string(out.c_str()) + "\n", *logger_);
}

void CandidateTagLayer::show_popup() {
  ImGui::Text("Candidate Tag Bounding Box Layer");
  bool changed = false;
  {
    std::lock_guard lock(settings_mutex_);
    // The sliders write straight into the fields, limited to 1..10, while the lock is held.
    if (ImGui::SliderInt("Line Width", &linewidth_, 1, 10, "%d")) changed = true;
    if (ImGui::SliderInt("Selected Line Width", &selected_linewidth_, 1, 10, "%d")) changed = true;
    if (ImGui::ColorEdit3("Highlight Color", highlight_,
                          ImGuiColorEditFlags_Uint8 | ImGuiColorEditFlags_NoInputs)) {
      highlight_draw_ =
          cv::Scalar(highlight_[0] * 255.0, highlight_[1] * 255.0, highlight_[2] * 255.0, 0.0);
      changed = true;
    }
    if (changed) ++settings_changes_;
  }
  // Outside the locked block, because save_config takes settings_mutex_ again.
  if (changed) save_config(config_path_);
}

// --- Drawing ---

void CandidateTagLayer::render_spec(const int& time_direction,
                                    const tolvane_plugins::PortalBounds& bounds, MouseState* mouse,
                                    cv::Mat& canvas, tolvane_plugins::PortalBounds* /*requested*/) {
  if (queue_ == nullptr) return;
  const size_t n = label_count();
  bool edited_in_view = false;
  // Each pass refetches entry i from the start of the container, so the loop ends at whatever the
  // size is at that fetch.
  for (size_t i = 0;; ++i) {
    std::shared_ptr<CandidateTag> candidate;
    {
      // Held for one fetch only: the candidate window may remove entries between frames, never
      // while we draw (same thread), and nothing else is locked with it.
      std::lock_guard lock(queue_->mutex);
      if (i >= queue_->candidates.size()) break;
      candidate = *std::next(queue_->candidates.begin(), static_cast<std::ptrdiff_t>(i));
    }
    if (!candidate) continue;
    if (!candidate->tag_bounds.intersects(bounds)) {
      if (candidate->selected) {
        candidate->selected = false;
        // Decremented only when positive, so the count never wraps below zero.
        if (queue_->selected_count > 0) --queue_->selected_count;
      }
      continue;
    }
    cv::Point2f p1, p2;
    // Candidates that outline_corners cannot place on the canvas are skipped and not made the
    // edited one.
    if (!outline_corners(candidate->tag_bounds, time_direction, bounds, canvas, p1, p2)) continue;
    // Held for the rest of this iteration only, released before the next fetch takes the queue's
    // mutex.
    std::lock_guard lock(settings_mutex_);
    int thickness = linewidth_;
    if (candidate->selected) {
      thickness = selected_linewidth_;
      // Normalised from the two corners: p1 (10, 40) and p2 (30, 20) give x 10, y 20, width 20,
      // height 20.
      edit_rect_ = cv::Rect2f(std::min(p1.x, p2.x), std::min(p1.y, p2.y), std::abs(p2.x - p1.x),
                              std::abs(p2.y - p1.y));
      edited_candidate_ = candidate;
      edited_in_view = true;
    }
    draw_outline(canvas, p1, p2, label_draw_colour(colours_, candidate->primary_id, n), thickness);
  }
  // A candidate rejected, deselected or scrolled away since it was last drawn keeps no handles.
  if (!edited_in_view) edited_candidate_.reset();
  // Handles need edit mode, a mouse and a selected candidate in view this frame.
  if (queue_->edit_mode && mouse != nullptr && edited_candidate_) {
    run_edit_handles(time_direction, bounds, *mouse, canvas);
  }
}

void CandidateTagLayer::run_edit_handles(const int& time_direction,
                                         const tolvane_plugins::PortalBounds& bounds,
                                         const MouseState& mouse, cv::Mat& canvas) {
  const bool dragging = mouse.is_dragging();
  const bool released = mouse.is_released();
  // While dragging or on release the handle is picked at the press position, so it stays the one
  // grabbed as the mouse moves away.
  const ImVec2 at =
      dragging || released ? mouse.get_down_pos_in_panel() : mouse.get_mouse_pos_in_panel();
  const EditHandle handle = pick_edit_handle(edit_rect_, cv::Point2f(at.x, at.y));
  if (handle == EditHandle::none) return;

  cv::Scalar highlight;
  int width = 1;
  {
    std::lock_guard lock(settings_mutex_);
    highlight = highlight_draw_;
    width = selected_linewidth_;
  }
  const float left = edit_rect_.x, top = edit_rect_.y;
  const float right = left + edit_rect_.width, bottom = top + edit_rect_.height;
  cv::Point2f centre;
  switch (handle) {
    case EditHandle::top_left:
      centre = {left, top};
      break;
    case EditHandle::bottom_right:
      centre = {right, bottom};
      break;
    case EditHandle::bottom_left:
      centre = {left, bottom};
      break;
    case EditHandle::top_right:
      centre = {right, top};
      break;
    case EditHandle::top:
      centre = {(left + right) / 2, top};
      break;
    case EditHandle::bottom:
      centre = {(left + right) / 2, bottom};
      break;
    case EditHandle::left:
      centre = {left, (top + bottom) / 2};
      break;
    case EditHandle::right:
      centre = {right, (top + bottom) / 2};
      break;
    case EditHandle::none:
      break;
  }
  // The ring marks the handle on hover as well as during a drag.
  cv::circle(canvas, canvas_point(centre, canvas, kRingRadius + kRingThickness), kRingRadius,
             highlight, kRingThickness, cv::LINE_8, 0);

  if (!dragging && !released) return;
  float dx = 0.0f, dy = 0.0f;
  mouse.get_drag_delta(dx, dy);
  // A drag under one pixel on both axes is ignored: dx = 0.6, dy = -0.4 shows no preview and
  // writes nothing back.
  if (std::abs(dx) < 1.0f && std::abs(dy) < 1.0f) return;
  const cv::Rect2f moved = move_edit_rect(edit_rect_, handle, dx, dy);
  // Rounded as a rectangle of whole pixels, like the outline it is drawn over.
  const cv::Point2f corner(std::nearbyint(moved.x), std::nearbyint(moved.y));
  const cv::Point2f size(std::nearbyint(moved.width), std::nearbyint(moved.height));
  const int thickness = drawable_thickness(width);
  cv::rectangle(canvas, canvas_point(corner, canvas, thickness + 2),
                canvas_point(corner + size, canvas, thickness + 2), highlight, thickness,
                cv::LINE_AA, 0);
  // Only the release writes the region back into the candidate's bounds; a drag in progress is a
  // preview only.
  if (released) {
    pixel_rect_to_region(moved, time_direction, bounds, canvas, edited_candidate_->tag_bounds);
  }
}

}  // namespace tolvane
