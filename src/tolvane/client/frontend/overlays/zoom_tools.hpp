#pragma once
// The portal's zoom-in, zoom-out and pan tools, and the mapping between panel pixels and view
// bounds that they (and the tag tools) share. The tools keep no state between frames: each frame's
// request comes from that frame's mouse state and shown bounds alone. They never clamp bounds;
// fitting a request to the collection is the portal's business. Called on their renderer's
// thread; no locks. A null mouse state (a panel that does not own the mouse, or the tag handler's
// renderer) makes every pass do nothing.
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/overlay_interfaces.hpp"
#include "tolvane/client/frontend/overlay_protocol.hpp"
#include "tolvane/common/settings/config_struct.hpp"

namespace tolvane {

// The bounds under the mouse state's selection rectangle on the spectrogram panel (power kept).
tolvane_plugins::PortalBounds selection_to_spec_bounds(const MouseState& mouse,
                                                       const int& time_direction,
                                                       const tolvane_plugins::PortalBounds& shown);
// The same on the power-spectrum panel (time kept).
tolvane_plugins::PortalBounds selection_to_psd_bounds(const MouseState& mouse,
                                                      const int& time_direction,
                                                      const tolvane_plugins::PortalBounds& shown);

// Base of the three tools: the identity and the operations none of them uses. They draw only
// with a mouse state, so a frame without one keeps its picture.
class ViewTool : public tolvane_plugins::OverlayIface, public SteadyLook {
 public:
  uint64_t look_changes() override { return 0; }
  bool is_tool() override { return true; }
  std::string get_select_error() override { return ""; }
  bool resets_on_knob_change() override { return false; }
  std::vector<std::string> get_extra_fields() override { return {}; }
  void set_extra_field(const std::string& /*name*/, void* /*value*/) override {}
  void init() override {}
  void show_popup() override {}
  void reload_config(const std::string& /*path*/) override {}
  void save_config(const std::string& /*path*/) override {}

 protected:
  explicit ViewTool(const std::string& logger_name);
  std::shared_ptr<spdlog::logger> logger_;
};

// Drag a rectangle; on release the view becomes the rectangle. The frame is drawn in the
// colormap's lowest colour with a line of its highest along its middle.
class ZoomInTool : public ViewTool {
 public:
  ZoomInTool();
  const char* get_id() override { return "com.tolvane.zoom_in"; }
  const char* get_name() override;
  const char* get_description() override { return "Zoom in by click and drag"; }
  // Nothing to set: no popup is promised that would open empty.
  bool has_popup() override { return false; }
  // Takes the frame colours from the configured colormap (17 when it is outside 0..21).
  void reload_config(const std::string& path) override;
  void render_spec(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                   MouseState* mouse, cv::Mat& canvas,
                   tolvane_plugins::PortalBounds* requested) override;
  void render_psd(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                  MouseState* mouse, cv::Mat& canvas,
                  tolvane_plugins::PortalBounds* requested) override;

  cv::Scalar outer_colour() const { return outer_; }
  cv::Scalar inner_colour() const { return inner_; }

 private:
  void render(bool psd, const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
              MouseState* mouse, cv::Mat& canvas, tolvane_plugins::PortalBounds* requested);

  std::shared_ptr<ConfigStruct> config_;
  cv::Scalar outer_{0, 0, 0, 0};
  cv::Scalar inner_{0, 0, 0, 0};
};

// Drag to widen the view around the mouse-down point: each axis by (extent + drag) / extent.
class ZoomOutTool : public ViewTool {
 public:
  // Offsets and factors of a zoom-out drag, computed in single precision.
  struct Delta {
    double x_offset = 0.0;
    double y_offset = 0.0;
    double horizontal_factor = 1.0;
    double vertical_factor = 1.0;
  };

  ZoomOutTool();
  const char* get_id() override { return "com.tolvane.zoom_out"; }
  const char* get_name() override;
  const char* get_description() override { return "Zoom out by click and drag"; }
  bool has_popup() override { return false; }
  void render_spec(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                   MouseState* mouse, cv::Mat& canvas,
                   tolvane_plugins::PortalBounds* requested) override;
  void render_psd(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                  MouseState* mouse, cv::Mat& canvas,
                  tolvane_plugins::PortalBounds* requested) override;

  Delta zoom_delta(const MouseState& mouse);
  tolvane_plugins::PortalBounds zoomed_spec_bounds(const MouseState& mouse,
                                                   const int& time_direction,
                                                   const tolvane_plugins::PortalBounds& shown);
  tolvane_plugins::PortalBounds zoomed_psd_bounds(const MouseState& mouse,
                                                  const int& time_direction,
                                                  const tolvane_plugins::PortalBounds& shown);

 private:
  tolvane_plugins::PortalBounds zoomed(bool psd, const MouseState& mouse, const int& time_direction,
                                       const tolvane_plugins::PortalBounds& shown);
  void render(bool psd, const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
              MouseState* mouse, tolvane_plugins::PortalBounds* requested);
};

// Drag to move the view with the mouse.
class PanTool : public ViewTool {
 public:
  PanTool();
  const char* get_id() override { return "com.tolvane.pan"; }
  const char* get_name() override;
  const char* get_description() override { return "Pan by click and drag"; }
  bool has_popup() override { return false; }
  void render_spec(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                   MouseState* mouse, cv::Mat& canvas,
                   tolvane_plugins::PortalBounds* requested) override;
  void render_psd(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                  MouseState* mouse, cv::Mat& canvas,
                  tolvane_plugins::PortalBounds* requested) override;

 private:
  void render(bool psd, const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
              MouseState* mouse, tolvane_plugins::PortalBounds* requested);
};

}  // namespace tolvane
