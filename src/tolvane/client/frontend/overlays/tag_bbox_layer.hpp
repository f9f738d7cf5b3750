#pragma once
// The layer that draws the stored tags of the open collection as boxes, each in the colour of its
// primary label, and shows a "Tag Information" popup for the tag whose box the user clicks. The
// line width and the label colours are edited in its popup and kept in its YAML file, which the
// candidate tag layers read as well (tag_colours.hpp).
//
// The boxes in view are made from a copy of the collection's tags that the backend takes under its
// own lock (BaseBackendClient::get_tags), so tags that backend workers add show from the next
// frame and the walk never races with them. They are drawn onto the layer's own canvas, which is
// laid onto the renderer's canvas every frame and drawn again only when the boxes, the colours or
// the line width change: drawing a thousand anti-aliased boxes costs tens of milliseconds.
//
// Called on its renderer's thread. `settings_mutex_` guards the colour tables and the line width;
// it serialises reload_config, save_config, show_popup and each tag's drawing, and show_popup
// releases it before saving.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/frontend/overlay_interfaces.hpp"
#include "tolvane/client/frontend/overlay_protocol.hpp"
#include "tolvane/client/frontend/overlays/tag_colours.hpp"
#include "tolvane/client/frontend/overlays/tag_outline.hpp"
#include "tolvane/common/settings/config_struct.hpp"

namespace tolvane {

class TagBboxLayer : public tolvane_plugins::OverlayIface, public SteadyLook {
 public:
  // Takes the logger "TagBbox" and the live settings record (for the label taxonomy).
  TagBboxLayer();

  const char* get_id() override { return "com.tolvane.tag_bbox"; }
  bool is_tool() override { return false; }
  const char* get_name() override { return "Tag Boxes"; }
  const char* get_description() override { return "Show bounding boxes around tags"; }
  bool has_popup() override { return true; }
  std::string get_select_error() override { return ""; }
  bool resets_on_knob_change() override { return false; }
  std::vector<std::string> get_extra_fields() override { return {"collect_id", "backend"}; }
  // "collect_id": a std::string, copied; "backend": a shared pointer to the BaseBackendClient,
  // copied. Other names are ignored.
  void set_extra_field(const std::string& name, void* value) override;
  ~TagBboxLayer() override = default;
  void init() override {}
  // "Tag Bounding Box Layer", a colour editor per label (the last label edits id -1) and the line
  // width; a change rewrites the file at once.
  void show_popup() override;
  // Absent file: default colours (info line), the width kept. A file that cannot be read, lacks a
  // key or holds a colour outside 0..1: "Failed to load tag bbox colors: {}" and default colours.
  // A file-system error while looking at the path is logged and leaves the settings as they are.
  void reload_config(const std::string& path) override;
  // linewidth, then colors with every id of the colour table in ascending order. Through a
  // temporary file and a rename; a failed write is logged by the writer and nothing changes.
  void save_config(const std::string& path) override;
  // Draws the boxes of the tags in view; a release strictly inside a box selects its tag (a later
  // uuid wins) and opens the information popup, which needs an ImGui frame.
  void render_spec(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                   MouseState* mouse, cv::Mat& canvas,
                   tolvane_plugins::PortalBounds* requested) override;
  void render_psd(const int& /*time_direction*/, const tolvane_plugins::PortalBounds& /*bounds*/,
                  MouseState* /*mouse*/, cv::Mat& /*canvas*/,
                  tolvane_plugins::PortalBounds* /*requested*/) override {}

  // Replaces both colour tables with the defaults (the width stays).
  void set_default_colors();

  // The settings' changes plus the backend's tag changes.
  uint64_t look_changes() override;
  // The information popup of the selected tag.
  void keep_frame() override;
  // How often the layer's own canvas was drawn (tests, benchmarks).
  uint64_t canvas_drawings() const { return canvas_drawings_; }

  int line_width();
  TagColours colours();
  std::shared_ptr<Tag> selected_tag() const { return selected_tag_; }

 private:
  size_t label_count() const;
  void show_tag_information();

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<BaseBackendClient> backend_;
  std::string collect_id_;
  std::shared_ptr<ConfigStruct> config_;
  std::string config_path_;
  std::mutex settings_mutex_;
  TagColours colours_;
  int line_width_ = 2;
  uint64_t settings_changes_ = 0;      // under settings_mutex_
  std::shared_ptr<Tag> selected_tag_;  // the tag whose popup is open

  // The boxes of the tags in view, kept from frame to frame: made again only when the backend's
  // tags changed (its change count) or the view, the canvas size or the time direction did.
  // The colours are looked up when drawing, so an edited colour shows at once.
  struct Box {
    std::shared_ptr<Tag> tag;
    cv::Point2f p1, p2;
  };
  std::vector<Box> boxes_;
  bool boxes_made_ = false;
  // The backend's tags as of its change count `tags_changes_`.
  TagMap tags_;
  bool tags_taken_ = false;
  uint64_t tags_changes_ = 0;
  tolvane_plugins::PortalBounds boxes_bounds_;
  cv::Size boxes_canvas_;
  int boxes_direction_ = 0;

  // The boxes drawn on a canvas of their own, and the part of it they cover (what is laid onto the
  // renderer's canvas). Drawn again when the boxes were made again or the settings changed.
  cv::Mat own_canvas_;
  cv::Rect drawn_rect_;
  std::vector<Outline> outlines_;      // the boxes' outlines as last drawn
  std::vector<cv::Mat> band_scratch_;  // one scratch image per band of rows
  bool canvas_current_ = false;
  uint64_t canvas_settings_ = 0;
  uint64_t canvas_drawings_ = 0;
};

}  // namespace tolvane
