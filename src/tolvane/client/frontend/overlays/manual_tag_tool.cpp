#include "tolvane/client/frontend/overlays/manual_tag_tool.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>

#include <imgui.h>
#include <yaml-cpp/yaml.h>
#include <opencv2/imgproc.hpp>

#include "tolvane/client/backends/regular_file.hpp"
#include "tolvane/client/frontend/overlays/zoom_tools.hpp"
#include "tolvane/common/font_awesome.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config_file_write.hpp"

namespace tolvane {

namespace {

// OpenCV's largest line thickness.
constexpr int kMaxLineWidth = 32767;

}  // namespace

ManualTagTool::ManualTagTool() : logger_(create_child_logger("ManualTag", "")) {}

const char* ManualTagTool::get_name() { return ICON_FA_TAG; }

void ManualTagTool::set_extra_field(const std::string& name, void* value) {
  if (name == "tag_sender") tag_sender_ = static_cast<CandidateTagSenderIface*>(value);
}

void ManualTagTool::set_outline(float red, float green, float blue) {
  outline_[0] = red;
  outline_[1] = green;
  outline_[2] = blue;
  drawing_colour_ = cv::Scalar(red * 255.0, green * 255.0, blue * 255.0, 0.0);
}

void ManualTagTool::apply_defaults() {
  line_width_ = 2;
  set_outline(0.0f, 1.0f, 0.0f);
}

void ManualTagTool::reload_config(const std::string& path) {
  config_path_ = path;
  std::lock_guard lock(settings_mutex_);
  const SettingsFile file = read_settings_file(path);
  if (file.state == SettingsFile::State::unknown) {
    // The file may be there: keep what is in use rather than overwrite it with defaults later.
    logger_->error("Failed to check manual tag config {}: {}", path, file.error.message());
    return;
  }
  if (file.state != SettingsFile::State::read) {
    if (file.state == SettingsFile::State::refused) logger_->warn("{}", file.why);
    logger_->info("Manual tag bbox config file not found: {}", path);
    apply_defaults();
    return;
  }
  try {
    const YAML::Node root = YAML::Load(file.text);
    const int width = root["linewidth"].as<int>();
    const YAML::Node color = root["color"];
    const auto red = color["red"].as<float>();
    const auto green = color["green"].as<float>();
    const auto blue = color["blue"].as<float>();
    line_width_ = width;
    set_outline(red, green, blue);
  } catch (const std::exception& e) {
    logger_->error("Failed to load manual tag config: {}", e.what());
    apply_defaults();
  }
}

void ManualTagTool::save_config(const std::string& path) {
  std::lock_guard lock(settings_mutex_);
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "linewidth" << YAML::Value << line_width_;
  out << YAML::Key << "color" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "red" << YAML::Value << outline_[0];
  out << YAML::Key << "green" << YAML::Value << outline_[1];
  out << YAML::Key << "blue" << YAML::Value << outline_[2];
  out << YAML::EndMap << YAML::EndMap;
  // Through a temporary file and a rename: an interrupted write never leaves a truncated file
  // that the next start would reject.
  write_file_replacing(path, std::string(out.c_str()) + "\n", *logger_);
}

void ManualTagTool::show_popup() {
  ImGui::Text("Tag Bounding Box Layer");
  bool changed = false;
  {
    std::lock_guard lock(settings_mutex_);
    if (ImGui::ColorEdit3("Outline Color", outline_,
                          ImGuiColorEditFlags_Uint8 | ImGuiColorEditFlags_NoInputs)) {
      set_outline(outline_[0], outline_[1], outline_[2]);
      changed = true;
    }
    if (ImGui::SliderInt("Line Width", &line_width_, 1, 10, "%d")) changed = true;
  }
  if (changed) save_config(config_path_);
}

void ManualTagTool::render_spec(const int& time_direction,
                                const tolvane_plugins::PortalBounds& bounds, MouseState* mouse,
                                cv::Mat& canvas, tolvane_plugins::PortalBounds* /*requested*/) {
  if (mouse == nullptr) return;
  const cv::Rect rect = mouse->get_selection_rect();
  if (mouse->is_released()) {
    if (rect.width * rect.height <= 0) return;
    const tolvane_plugins::PortalBounds tag =
        selection_to_spec_bounds(*mouse, time_direction, bounds);
    // The tag handler renders the accepted tag at the mask's size.
    const cv::Mat mask = cv::Mat::zeros(canvas.rows, canvas.cols, CV_8UC1);
    if (tag_sender_ != nullptr) {
      tag_sender_->send_candidate_tag(tag, bounds, time_direction, mask, 0, 0);
    }
  }
  if (mouse->is_dragging()) {
    // The file's width is taken as it is; only the renderer's own limit is kept here, so that a
    // huge value cannot throw out of every frame.
    cv::rectangle(canvas, rect, drawing_colour_, std::min(line_width_, kMaxLineWidth), cv::LINE_AA,
                  0);
  }
}

}  // namespace tolvane
