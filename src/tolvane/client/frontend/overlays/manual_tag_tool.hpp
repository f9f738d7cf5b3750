#pragma once
// The portal's tool for proposing tags by hand: while the user drags on the spectrogram panel it
// draws the selection in its outline colour and line width; on release over a non-empty rectangle
// it sends a candidate tag of the selected time and frequency range to its renderer (the
// "tag_sender"). The outline colour and width are edited in its popup and kept in its YAML file.
//
// Called on its renderer's thread. `settings_mutex_` serialises reload_config, save_config and
// show_popup; render_spec reads the settings without it (same thread).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/overlay_interfaces.hpp"
#include "tolvane/client/frontend/overlay_protocol.hpp"

namespace tolvane {

class ManualTagTool : public tolvane_plugins::OverlayIface, public SteadyLook {
 public:
  // Takes the logger "ManualTag".
  ManualTagTool();

  const char* get_id() override { return "com.tolvane.manual_tag"; }
  bool is_tool() override { return true; }
  const char* get_name() override;
  const char* get_description() override { return "Manually create tags with mouse"; }
  bool has_popup() override { return true; }
  std::string get_select_error() override { return ""; }
  bool resets_on_knob_change() override { return false; }
  std::vector<std::string> get_extra_fields() override { return {"tag_sender"}; }
  // "tag_sender": a CandidateTagSenderIface that outlives the tool; other names are ignored.
  void set_extra_field(const std::string& name, void* value) override;
  ~ManualTagTool() override = default;
  void init() override {}
  // "Tag Bounding Box Layer", the outline colour and the line width; a change is saved at once.
  void show_popup() override;
  // Absent file: defaults (green, 2 px) and an info line; a file that cannot be read or converted:
  // defaults and "Failed to load manual tag config: {}".
  void reload_config(const std::string& path) override;
  // Replaces the file whole; a failed write is logged by the writer and the settings stay.
  void save_config(const std::string& path) override;
  void render_spec(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                   MouseState* mouse, cv::Mat& canvas,
                   tolvane_plugins::PortalBounds* requested) override;
  void render_psd(const int& /*time_direction*/, const tolvane_plugins::PortalBounds& /*bounds*/,
                  MouseState* /*mouse*/, cv::Mat& /*canvas*/,
                  tolvane_plugins::PortalBounds* /*requested*/) override {}

  // It draws only with a mouse state (the selection being dragged).
  uint64_t look_changes() override { return 0; }

  int line_width() const { return line_width_; }
  cv::Scalar drawing_colour() const { return drawing_colour_; }

 private:
  void apply_defaults();
  void set_outline(float red, float green, float blue);

  std::shared_ptr<spdlog::logger> logger_;
  CandidateTagSenderIface* tag_sender_ = nullptr;
  std::string config_path_;
  std::mutex settings_mutex_;
  float outline_[3] = {0.0f, 1.0f, 0.0f};
  cv::Scalar drawing_colour_{0, 0, 0, 0};
  int line_width_ = 2;
};

}  // namespace tolvane
