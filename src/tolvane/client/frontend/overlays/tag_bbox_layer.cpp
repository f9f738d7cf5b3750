#include "tolvane/client/frontend/overlays/tag_bbox_layer.hpp"

#include <imgui.h>
#include <yaml-cpp/yaml.h>
#include <opencv2/core/utility.hpp>

#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/frontend/overlays/tag_outline.hpp"
#include "tolvane/common/font_awesome.hpp"
#include "tolvane/common/formatting.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/settings/config_file_write.hpp"

namespace tolvane {

namespace {

constexpr const char* kPopup = "Tag Information";

}  // namespace

TagBboxLayer::TagBboxLayer()
    : logger_(create_child_logger("TagBbox", "")), config_(Config::config_struct()) {}

void TagBboxLayer::set_extra_field(const std::string& name, void* value) {
  if (name == "collect_id") {
    collect_id_ = *static_cast<const std::string*>(value);
  } else if (name == "backend") {
    backend_ = *static_cast<const std::shared_ptr<BaseBackendClient>*>(value);
  }
  boxes_made_ = false;  // another collection or backend: its own tags and boxes
  tags_taken_ = false;
  std::lock_guard lock(settings_mutex_);
  ++settings_changes_;
}

size_t TagBboxLayer::label_count() const {
  return config_->strings ? config_->strings->primary_labels.size() : 0;
}

int TagBboxLayer::line_width() {
  std::lock_guard lock(settings_mutex_);
  return line_width_;
}

TagColours TagBboxLayer::colours() {
  std::lock_guard lock(settings_mutex_);
  return colours_;
}

void TagBboxLayer::set_default_colors() {
  std::lock_guard lock(settings_mutex_);
  ++settings_changes_;
  set_default_tag_colours(colours_, label_count());
}

// --- Settings file ---

void TagBboxLayer::reload_config(const std::string& path) {
  config_path_ = path;
  std::lock_guard lock(settings_mutex_);
  ++settings_changes_;
  const auto file = load_tag_bbox_file(path, label_count(), *logger_);
  if (file->state == SettingsFile::State::unknown) {
    // The file may be there: keep the colours in use rather than have a later save replace the
    // user's file with defaults.
    logger_->error("Failed to check tag bbox colors file {}: {}", path, file->error.message());
    return;
  }
  colours_.clear();
  if (file->state != SettingsFile::State::read) {
    if (file->state == SettingsFile::State::refused) logger_->warn("{}", file->why);
    logger_->info("Tag bbox colors file not found: {}", path);
    set_default_tag_colours(colours_, label_count());
    return;
  }
  if (!file->linewidth_error.empty()) {
    logger_->error("Failed to load tag bbox colors: {}", file->linewidth_error);
    set_default_tag_colours(colours_, label_count());
    return;
  }
  line_width_ = file->linewidth;
  if (!file->colours_error.empty()) {
    logger_->error("Failed to load tag bbox colors: {}", file->colours_error);
    set_default_tag_colours(colours_, label_count());
    return;
  }
  colours_ = file->colours;
}

void TagBboxLayer::save_config(const std::string& path) {
  std::lock_guard lock(settings_mutex_);
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "linewidth" << YAML::Value << line_width_;
  out << YAML::Key << "colors" << YAML::Value << YAML::BeginSeq;
  for (const auto& [id, c] : colours_.colours) {
    out << YAML::BeginMap;
    out << YAML::Key << "red" << YAML::Value << c[0];
    out << YAML::Key << "green" << YAML::Value << c[1];
    out << YAML::Key << "blue" << YAML::Value << c[2];
    out << YAML::Key << "id" << YAML::Value << id;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  write_file_replacing(path, std::string(out.c_str()) + "\n", *logger_);
}

void TagBboxLayer::show_popup() {
  ImGui::Text("Tag Bounding Box Layer");
  bool changed = false;
  {
    std::lock_guard lock(settings_mutex_);
    const size_t n = label_count();
    // Labels 0 .. N - 2 under their index, then the last label, whose colour lives under -1.
    auto edit = [&](const std::string& label, int64_t id) {
      cv::Vec3f& c = colours_.colours[id];
      float rgb[3] = {c[0], c[1], c[2]};
      ImGui::PushID(static_cast<int>(id));
      if (ImGui::ColorEdit3(label.c_str(), rgb,
                            ImGuiColorEditFlags_Uint8 | ImGuiColorEditFlags_NoInputs)) {
        c = cv::Vec3f(rgb[0], rgb[1], rgb[2]);
        colours_.update_draw(id);
        changed = true;
      }
      ImGui::PopID();
    };
    for (size_t k = 0; k + 1 < n; ++k) {
      edit(config_->strings->primary_labels[k].label, static_cast<int64_t>(k));
    }
    if (n > 0) edit(config_->strings->primary_labels[n - 1].label, -1);
    if (ImGui::SliderInt("Line Width", &line_width_, 1, 10, "%d")) changed = true;
    if (changed) ++settings_changes_;
  }
  if (changed) save_config(config_path_);
}

// --- Drawing and selecting ---

uint64_t TagBboxLayer::look_changes() {
  uint64_t changes = 0;
  {
    std::lock_guard lock(settings_mutex_);
    changes = settings_changes_;
  }
  return backend_ ? changes + backend_->tag_changes() : changes;
}

void TagBboxLayer::keep_frame() {
  if (selected_tag_) show_tag_information();
}

void TagBboxLayer::render_spec(const int& time_direction,
                               const tolvane_plugins::PortalBounds& bounds, MouseState* mouse,
                               cv::Mat& canvas, tolvane_plugins::PortalBounds* /*requested*/) {
  if (backend_) {
    const size_t n = label_count();
    // Only a click picks a tag: a zoom or pan drag that ends over a box would otherwise open its
    // popup, and the popup takes the next click anywhere else to close itself.
    const bool released = mouse != nullptr && mouse->is_released() && mouse->is_click();
    const ImVec2 at = released ? mouse->get_mouse_pos_in_panel() : ImVec2(0, 0);
    std::shared_ptr<Tag> picked;
    // The count is read before the copy: a tag added after it counts again, so the next frame
    // takes a new copy.
    const uint64_t changes = backend_->tag_changes();
    const bool tags_changed = !tags_taken_ || changes != tags_changes_;
    if (tags_changed) {
      // A copy taken under the backend's lock (workers may add tags while we walk it), taken
      // again only when the backend's tags changed: a pan walks the copy it has.
      tags_ = backend_->get_tags(collect_id_);
      tags_taken_ = true;
      tags_changes_ = changes;
    }
    if (!boxes_made_ || tags_changed || !(bounds == boxes_bounds_) ||
        canvas.size() != boxes_canvas_ || time_direction != boxes_direction_) {
      boxes_.clear();
      for (const auto& entry : tags_) {
        const std::shared_ptr<Tag>& tag = entry.second;
        if (!tag || !tag->tag_bounds.intersects(bounds)) continue;
        cv::Point2f p1, p2;
        if (!outline_corners(tag->tag_bounds, time_direction, bounds, canvas, p1, p2)) continue;
        boxes_.push_back({tag, p1, p2});
      }
      boxes_made_ = true;
      boxes_bounds_ = bounds;
      boxes_canvas_ = canvas.size();
      boxes_direction_ = time_direction;
      canvas_current_ = false;
    }
    {
      std::lock_guard lock(settings_mutex_);
      if (!canvas_current_ || canvas_settings_ != settings_changes_ ||
          own_canvas_.size() != canvas.size() || own_canvas_.type() != canvas.type()) {
        if (own_canvas_.size() != canvas.size() || own_canvas_.type() != canvas.type()) {
          own_canvas_.create(canvas.size(), canvas.type());
          own_canvas_.setTo(cv::Scalar::all(0));
          drawn_rect_ = cv::Rect();
        }
        outlines_.clear();
        for (const Box& box : boxes_) {
          outlines_.push_back(
              {box.p1, box.p2, label_draw_colour(colours_, box.tag->primary_id, n)});
        }
        // Only the part the last boxes covered needs clearing; the rows are drawn in bands on
        // all cores, which a pan over a thousand boxes needs.
        drawn_rect_ = draw_outlines(own_canvas_, drawn_rect_, outlines_, line_width_,
                                    cv::getNumThreads(), band_scratch_);
        canvas_current_ = true;
        canvas_settings_ = settings_changes_;
        ++canvas_drawings_;
      }
    }
    if (!drawn_rect_.empty() && canvas.type() == CV_8UC4) {
      cv::Mat target = canvas(drawn_rect_);
      composite_canvas(own_canvas_(drawn_rect_), target);
    }
    for (const Box& box : boxes_) {
      const cv::Point2f& p1 = box.p1;
      const cv::Point2f& p2 = box.p2;
      if (released && p1.x < at.x && at.x < p2.x && p1.y < at.y && at.y < p2.y) picked = box.tag;
    }
    if (picked) {
      selected_tag_ = picked;
      // Opened once, in the frame of the click: asking every frame would reopen the popup that a
      // click outside it has just closed.
      ImGui::OpenPopup(kPopup);
    }
  }
  if (selected_tag_) show_tag_information();
}

void TagBboxLayer::show_tag_information() {
  const Tag& tag = *selected_tag_;
  if (ImGui::BeginPopup(kPopup, ImGuiWindowFlags_AlwaysAutoResize)) {
    if (ImGui::Button("Close")) ImGui::CloseCurrentPopup();
    const tolvane_plugins::PortalBounds& b = tag.tag_bounds;
    ImGui::Text("UUID: %s", tag.uuid.c_str());
    ImGui::Text("Start Time: %s", format_utc_datetime(b.time_min).c_str());
    ImGui::Text("Duration: %1.3f sec", b.time_max - b.time_min);
    ImGui::Text("Center Freq: %s", format_frequency((b.freq_min + b.freq_max) * 0.5).c_str());
    ImGui::Text("Bandwidth: %s", format_frequency(b.freq_max - b.freq_min).c_str());
    // Remote tags may carry any id: one outside the taxonomy is shown as its number.
    const size_t n = label_count();
    const PrimaryLabelOption* primary = nullptr;
    if (tag.primary_id >= 0 && static_cast<uint64_t>(tag.primary_id) < n) {
      primary = &config_->strings->primary_labels[static_cast<size_t>(tag.primary_id)];
    } else if (tag.primary_id == -1 && n > 0) {
      primary = &config_->strings->primary_labels[n - 1];
    }
    if (primary != nullptr) {
      ImGui::Text("Primary Label: %s", primary->label.c_str());
    } else {
      ImGui::Text("Primary Label: %lld", static_cast<long long>(tag.primary_id));
    }
    if (primary != nullptr && tag.secondary_id >= 0 &&
        static_cast<uint64_t>(tag.secondary_id) < primary->secondary_labels.size()) {
      ImGui::Text("Secondary Label: %s",
                  primary->secondary_labels[static_cast<size_t>(tag.secondary_id)].label.c_str());
    }
    ImGui::Text("Description: %s", tag.description.c_str());
    ImGui::Text("User: %s", tag.username.c_str());
    ImGui::Text("Created: %s",
                format_utc_datetime(static_cast<double>(tag.created_at_ms) * 0.001).c_str());
    const std::string updated =
        tag.updated_at_ms > 0 ? format_utc_datetime(static_cast<double>(tag.updated_at_ms) * 0.001)
                              : std::string("Never");
    ImGui::Text("Updated: %s", updated.c_str());
    ImGui::Text("Votes: %lld %s | %lld %s", static_cast<long long>(tag.up_votes), ICON_FA_THUMBS_UP,
                static_cast<long long>(tag.down_votes), ICON_FA_THUMBS_DOWN);
    ImGui::CollapsingHeader("Comments");
    ImGui::EndPopup();
  }
  if (!ImGui::IsPopupOpen(kPopup)) selected_tag_.reset();
}

}  // namespace tolvane
