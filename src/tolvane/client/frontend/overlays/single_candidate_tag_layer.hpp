#pragma once
// The layer that outlines exactly one candidate tag, in the colour of its primary label and the
// line width of the tag box layer's file. The tag acceptance adds it to the private renderer with
// which it renders the images stored with a tag, and sets the candidate before each rendering.
//
// reload_config runs on the GUI thread while the acceptance handler is built; render_spec on the
// acceptance worker. `mutex_` guards the colour tables and the width.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/candidate_tag.hpp"
#include "tolvane/client/frontend/overlay_interfaces.hpp"
#include "tolvane/client/frontend/overlays/tag_colours.hpp"

namespace tolvane {

class SingleCandidateTagLayer : public tolvane_plugins::OverlayIface {
 public:
  // Takes the logger "SingleCandidateTagBbox". The label count comes from Config::snapshot()
  // wherever it is needed (the layer renders on the acceptance worker).
  SingleCandidateTagLayer();

  const char* get_id() override { return "com.tolvane.single_candidate_tag"; }
  bool is_tool() override { return false; }
  const char* get_name() override { return "Single Candidate Tag Bbox"; }
  const char* get_description() override { return "INTERNAL: used for forming final tag object"; }
  bool has_popup() override { return false; }
  std::string get_select_error() override { return ""; }
  bool resets_on_knob_change() override { return false; }
  std::vector<std::string> get_extra_fields() override { return {}; }
  void set_extra_field(const std::string& /*name*/, void* /*value*/) override {}
  ~SingleCandidateTagLayer() override = default;
  void init() override {}
  void show_popup() override {}
  // Colours and "linewidth" from the tag box layer's file beside `path` (the layer has no file of
  // its own); absent or unusable: default colours and width 2. A file-system error while looking
  // for the file is thrown (std::filesystem::filesystem_error "exists").
  void reload_config(const std::string& path) override;
  void save_config(const std::string& /*path*/) override {}
  // Outlines the candidate, or warns "Tag is not in the bounds" when it lies outside `bounds`.
  void render_spec(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                   MouseState* mouse, cv::Mat& canvas,
                   tolvane_plugins::PortalBounds* requested) override;
  void render_psd(const int& /*time_direction*/, const tolvane_plugins::PortalBounds& /*bounds*/,
                  MouseState* /*mouse*/, cv::Mat& /*canvas*/,
                  tolvane_plugins::PortalBounds* /*requested*/) override {}

  // Replaces the candidate to draw (no lock: the caller sets it before each rendering).
  void set_candidate(std::shared_ptr<CandidateTag> candidate) { candidate_ = std::move(candidate); }
  // Default colours and width 2.
  void set_default_config();

  int linewidth();
  TagColours colours();

 private:
  size_t label_count() const;
  void apply_default_config();  // under mutex_

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<CandidateTag> candidate_;
  std::mutex mutex_;
  TagColours colours_;
  int linewidth_ = 2;
};

}  // namespace tolvane
