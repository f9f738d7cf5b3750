#pragma once
// The overlay layer that labels both panels of a portal: time and frequency axes on the
// spectrogram, frequency and power axes on the power-spectrum panel, following the time direction.
// The two drawing routines are free functions, since the audio visualisation draws the same axes.
// Called on its renderer's thread; no locks.
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/overlay_interfaces.hpp"
#include "tolvane/client/frontend/overlay_protocol.hpp"
#include "tolvane/client/frontend/overlays/axis_ticks.hpp"
#include "tolvane/common/settings/config_struct.hpp"

namespace tolvane {

// Time and frequency axes (frequency in MHz) of a spectrogram image. An axis whose extent is zero
// or not finite is left out; a null `dims` draws nothing.
void draw_spec_axes(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                    cv::Mat& image, const std::shared_ptr<TickDimens>& dims);
// Frequency (MHz) and power axes of a power-spectrum image, high power at the top or the right.
void draw_psd_axes(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                   cv::Mat& image, const std::shared_ptr<TickDimens>& dims);
// The labels that draw_spec_axes and draw_psd_axes put on an image of `size`: the bottom axis's,
// then the left axis's, which keep clear of the rows the bottom labels take. Every label lies
// wholly inside the image and no two overlap.
std::vector<PlacedLabel> spec_axes_labels(const int& time_direction,
                                          const tolvane_plugins::PortalBounds& bounds,
                                          cv::Size size, const std::shared_ptr<TickDimens>& dims);
std::vector<PlacedLabel> psd_axes_labels(const int& time_direction,
                                         const tolvane_plugins::PortalBounds& bounds, cv::Size size,
                                         const std::shared_ptr<TickDimens>& dims);

class AxesLayer : public tolvane_plugins::OverlayIface, public SteadyLook {
 public:
  // Takes the logger "AxesLayer" and the live settings record.
  AxesLayer();

  const char* get_id() override { return "com.tolvane.axes"; }
  bool is_tool() override { return false; }
  const char* get_name() override { return "Axes"; }
  const char* get_description() override { return "Shows axes on all plots"; }
  // Nothing to set: no popup is promised that would open empty.
  bool has_popup() override { return false; }
  std::string get_select_error() override { return ""; }
  bool resets_on_knob_change() override { return false; }
  std::vector<std::string> get_extra_fields() override { return {}; }
  void set_extra_field(const std::string& name, void* value) override;
  ~AxesLayer() override = default;
  void init() override {}
  void show_popup() override {}
  // Rebuilds the axis font and sizes from the settings' interface font; `path` is not used. The
  // font errors leave it, and the previous font stays in use.
  void reload_config(const std::string& path) override;
  void save_config(const std::string& path) override;
  // Draw nothing until reload_config has succeeded once.
  void render_spec(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                   MouseState* mouse, cv::Mat& canvas,
                   tolvane_plugins::PortalBounds* requested) override;
  void render_psd(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                  MouseState* mouse, cv::Mat& canvas,
                  tolvane_plugins::PortalBounds* requested) override;

  std::shared_ptr<TickDimens> dims() const { return dims_; }
  // Counts the fonts built: the axes' look depends on nothing else but the view.
  uint64_t look_changes() override { return font_changes_; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<ConfigStruct> config_;
  std::shared_ptr<TickDimens> dims_;
  uint64_t font_changes_ = 0;
};

}  // namespace tolvane
