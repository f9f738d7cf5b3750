#pragma once
// The layer that outlines the candidate tags of its renderer's queue, each in the colour of its
// primary label (from the tag box layer's file, tag_colours.hpp). Selected candidates get a wider
// outline; a selected one that leaves the view is deselected. While the queue's edit-tag mode is
// on, the last selected candidate in view is the edited one: a drag on one of its corners or
// edges previews the moved outline and, on release, writes the new time and frequency range back
// into the candidate.
//
// Called on the GUI thread. `settings_mutex_` guards the colour tables, the widths and the
// highlight colour; the queue's mutex is held only while one entry is fetched, never together
// with it. Candidates' `selected` flags, the queue's selected count and the edited candidate's
// bounds are changed without the queue's mutex, as the candidate window does on the same thread.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/candidate_tag.hpp"
#include "tolvane/client/frontend/overlay_interfaces.hpp"
#include "tolvane/client/frontend/overlay_protocol.hpp"
#include "tolvane/client/frontend/overlays/tag_colours.hpp"
#include "tolvane/common/settings/config_struct.hpp"

namespace tolvane {

// Which part of the edited outline the mouse holds, in the order ties are broken.
enum class EditHandle {
  none,
  top_left,
  bottom_right,
  bottom_left,
  top_right,
  top,
  bottom,
  left,
  right
};

// The handle of `rect` (x, y, width, height in canvas pixels) within 5 pixels of `at`: the
// nearest corner, else the nearest edge (counted only while `at` lies strictly within the edge's
// span), the earlier in EditHandle's order on a tie.
EditHandle pick_edit_handle(const cv::Rect2f& rect, const cv::Point2f& at);

// `rect` moved by a drag of (dx, dy) on `handle`, with a negative width or height turned round
// (an edge dragged past the opposite one), so its minimum never exceeds its maximum.
cv::Rect2f move_edit_rect(const cv::Rect2f& rect, EditHandle handle, float dx, float dy);

class CandidateTagLayer : public tolvane_plugins::OverlayIface, public SteadyLook {
 public:
  // Takes the logger "CandidateTagBbox" and the live settings record (for the label count).
  CandidateTagLayer();

  const char* get_id() override { return "com.tolvane.candidate_tags"; }
  bool is_tool() override { return false; }
  const char* get_name() override { return "Candidate Tags Bbox"; }
  const char* get_description() override { return "Show bounding boxes around candidate tags"; }
  bool has_popup() override { return true; }
  std::string get_select_error() override { return ""; }
  bool resets_on_knob_change() override { return false; }
  std::vector<std::string> get_extra_fields() override { return {"candidate_tag_queue"}; }
  // "candidate_tag_queue": the renderer's CandidateTagQueue, which outlives every call but the
  // destructor. Other names are ignored.
  void set_extra_field(const std::string& name, void* value) override;
  ~CandidateTagLayer() override = default;
  void init() override {}
  // "Candidate Tag Bounding Box Layer", both widths and the highlight colour; a change rewrites the
  // file at once.
  void show_popup() override;
  // Colours from the tag box layer's file beside `path`, then the widths and highlight colour
  // from `path`; each file absent or unusable gives its defaults (logged). A file-system error
  // while looking at either path is thrown (std::filesystem::filesystem_error "status").
  void reload_config(const std::string& path) override;
  // linewidth, selected_linewidth and highlight_color; the colours belong to the tag box layer.
  // Through a temporary file and a rename; a failed write is logged by the writer.
  void save_config(const std::string& path) override;
  void render_spec(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                   MouseState* mouse, cv::Mat& canvas,
                   tolvane_plugins::PortalBounds* requested) override;
  void render_psd(const int& /*time_direction*/, const tolvane_plugins::PortalBounds& /*bounds*/,
                  MouseState* /*mouse*/, cv::Mat& /*canvas*/,
                  tolvane_plugins::PortalBounds* /*requested*/) override {}

  // Width 1, selected width 2, highlight green.
  void set_default_rest_of_config();
  // The default label colours (tag_colours.hpp).
  void set_default_tag_colors();

  // Counts the settings' changes. The candidates themselves are the queue's: a renderer keeps a
  // frame only while its queue is empty, when this layer draws nothing.
  uint64_t look_changes() override { return settings_changes_; }

  int linewidth();
  int selected_linewidth();
  cv::Scalar highlight_draw_color();
  TagColours colours();
  std::shared_ptr<CandidateTag> edited_candidate() const { return edited_candidate_; }
  cv::Rect2f edit_rect() const { return edit_rect_; }

 private:
  size_t label_count() const;
  void apply_default_rest_of_config();  // under settings_mutex_
  void load_own_settings(const std::string& path);
  void run_edit_handles(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                        const MouseState& mouse, cv::Mat& canvas);

  std::shared_ptr<spdlog::logger> logger_;
  CandidateTagQueue* queue_ = nullptr;
  std::shared_ptr<ConfigStruct> config_;
  std::string config_path_;
  std::shared_ptr<CandidateTag> edited_candidate_;
  cv::Rect2f edit_rect_{0.0f, 0.0f, 0.0f, 0.0f};
  std::mutex settings_mutex_;
  uint64_t settings_changes_ = 0;  // the GUI thread's
  TagColours colours_;
  int linewidth_ = 1;
  int selected_linewidth_ = 2;
  float highlight_[3] = {0.0f, 1.0f, 0.0f};
  cv::Scalar highlight_draw_{0, 255, 0, 0};
};

}  // namespace tolvane
