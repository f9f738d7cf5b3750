/*
 * Draws axis tick marks and labels onto the spectrogram and power-spectrum images of a portal.
 * spec_ticks and psd_ticks turn the portal bounds and the time direction into a bottom range and a
 * left range, each with its label kind. panel_ticks builds a tick set for each range. draw_panel
 * then draws the marks and the labels that panel_labels places. AxesLayer keeps the TickDimens
 * built by reload_config and passes it to each render; until that call succeeds, the pointer is
 * null and nothing is drawn.
 */
#include "tolvane/client/frontend/overlays/axes_layer.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>

#include "tolvane/client/frontend/time_direction.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {

namespace {

// Label kinds as MajorTick::label reads them: 0 gives plain numbers, 1 gives UTC times.
constexpr int kNumberLabels = 0;
constexpr int kTimeLabels = 1;

// An axis from `a` (pixel 0) to `b`: empty when its extent is zero or not finite, which would
// otherwise throw out of every render pass.
bool drawable(double a, double b) {
  // Two finite bounds can still overflow their difference: -1e308 and 1e308 give an infinite
  // extent, so that axis is rejected.
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(b - a) && a != b;
}

// The two tick sets of a panel: along its bottom edge and along its left edge.
struct PanelTicks {
  AxisTicks bottom;
  AxisTicks left;
};

// An axis that fails drawable stays a default AxisTicks, which draws and labels nothing. The
// bottom axis spans the image width; the left axis spans its height.
PanelTicks panel_ticks(cv::Size size, double bottom_a, double bottom_b, int bottom_kind,
                       double left_a, double left_b, int left_kind,
                       const std::shared_ptr<TickDimens>& dims) {
  PanelTicks t;
  if (drawable(bottom_a, bottom_b)) {
    t.bottom = make_horizontal_ticks(bottom_a, bottom_b, static_cast<uint64_t>(size.width),
                                     bottom_kind, dims);
  }
  if (drawable(left_a, left_b)) {
    t.left =
        make_vertical_ticks(left_a, left_b, static_cast<uint64_t>(size.height), left_kind, dims);
  }
  return t;
}

PanelTicks spec_ticks(int time_direction, const tolvane_plugins::PortalBounds& bounds,
                      cv::Size size, const std::shared_ptr<TickDimens>& dims) {
  const bool time_fwd = is_time_unflipped(time_direction);
  const bool freq_fwd = is_freq_unflipped(time_direction);
  // The first value of each pair lands on pixel 0, so a flipped direction swaps them. For example,
  // frequency 100e6 to 200e6 with flipped frequency gives f0 = 200 and f1 = 100.
  const double t0 = time_fwd ? bounds.time_min : bounds.time_max;
  const double t1 = time_fwd ? bounds.time_max : bounds.time_min;
  const double f0 = (freq_fwd ? bounds.freq_min : bounds.freq_max) * 1e-6;
  const double f1 = (freq_fwd ? bounds.freq_max : bounds.freq_min) * 1e-6;
  // With time vertical, time moves to the left axis and frequency to the bottom.
  if (is_time_vertical(time_direction)) {
    return panel_ticks(size, f0, f1, kNumberLabels, t0, t1, kTimeLabels, dims);
  }
  return panel_ticks(size, t0, t1, kTimeLabels, f0, f1, kNumberLabels, dims);
}

PanelTicks psd_ticks(int time_direction, const tolvane_plugins::PortalBounds& bounds, cv::Size size,
                     const std::shared_ptr<TickDimens>& dims) {
  const bool freq_fwd = is_freq_unflipped(time_direction);
  const double f0 = (freq_fwd ? bounds.freq_min : bounds.freq_max) * 1e-6;
  const double f1 = (freq_fwd ? bounds.freq_max : bounds.freq_min) * 1e-6;
  if (is_time_vertical(time_direction)) {
    // Pixel 0 of the left axis is the top row, so power_max goes first to put high power at the
    // top. In the horizontal case, power_min sits at pixel 0 so that high power is on the right.
    return panel_ticks(size, f0, f1, kNumberLabels, bounds.power_max, bounds.power_min,
                       kNumberLabels, dims);
  }
  return panel_ticks(size, bounds.power_min, bounds.power_max, kNumberLabels, f0, f1, kNumberLabels,
                     dims);
}

// The bottom labels first: the left axis leaves out a label that would reach into their rows,
// where the two axes meet in the bottom-left corner.
std::vector<PlacedLabel> panel_labels(const PanelTicks& t, cv::Size size, const TickDimens& d) {
  std::vector<PlacedLabel> labels = t.bottom.horizontal_labels(size, d);
  // label_band counts the rows from the highest bottom-label box down to the image edge. For
  // example, with a height of 400 and a top box at y 380, the band is 20, and left labels reaching
  // below row 380 are dropped.
  const int band = label_band(labels, size.height);
  std::vector<PlacedLabel> left = t.left.vertical_labels(size, d, band);
  labels.insert(labels.end(), std::make_move_iterator(left.begin()),
                std::make_move_iterator(left.end()));
  return labels;
}

void draw_panel(const PanelTicks& t, cv::Mat& image, const TickDimens& d) {
  // Marks go first so that the labels, drawn last, sit over any mark they cross.
  t.left.draw_vertical_marks(image, d);
  t.bottom.draw_horizontal_marks(image, d);
  put_labels(image, panel_labels(t, image.size(), d), d);
}

}  // namespace

void draw_spec_axes(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                    cv::Mat& image, const std::shared_ptr<TickDimens>& dims) {
  // dims is null until reload_config has succeeded.
  if (!dims || image.empty()) return;
  draw_panel(spec_ticks(time_direction, bounds, image.size(), dims), image, *dims);
}

void draw_psd_axes(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                   cv::Mat& image, const std::shared_ptr<TickDimens>& dims) {
  if (!dims || image.empty()) return;
  draw_panel(psd_ticks(time_direction, bounds, image.size(), dims), image, *dims);
}

std::vector<PlacedLabel> spec_axes_labels(const int& time_direction,
                                          const tolvane_plugins::PortalBounds& bounds,
                                          cv::Size size, const std::shared_ptr<TickDimens>& dims) {
  if (!dims || size.empty()) return {};
  return panel_labels(spec_ticks(time_direction, bounds, size, dims), size, *dims);
}

std::vector<PlacedLabel> psd_axes_labels(const int& time_direction,
                                         const tolvane_plugins::PortalBounds& bounds, cv::Size size,
                                         const std::shared_ptr<TickDimens>& dims) {
  if (!dims || size.empty()) return {};
  return panel_labels(psd_ticks(time_direction, bounds, size, dims), size, *dims);
}

AxesLayer::AxesLayer()
    : logger_(create_child_logger("AxesLayer", "")), config_(Config::config_struct()) {}

void AxesLayer::set_extra_field(const std::string& /*name*/, void* /*value*/) {}

void AxesLayer::reload_config(const std::string& /*path*/) {
  const std::string font_path =
      (std::filesystem::path(config_->share_path) / config_->font).string();
  // The font size is truncated, not rounded: 14.7 gives 14.
  const int font_height = static_cast<int>(std::trunc(config_->font_size));
  logger_->debug("reload_config: font_path: {}", font_path);
  // Built into a local first: a font that fails to load leaves the previous one in use.
  auto fresh = std::make_shared<TickDimens>(font_path, cv::Scalar(255, 255, 255, 255), font_height,
                                            10, 2, 5, 1, 5, -1, 8);
  dims_ = std::move(fresh);
  // look_changes reports this counter, so each successful rebuild signals a new look.
  ++font_changes_;
  logger_->debug("reload_config: complete");
}

void AxesLayer::save_config(const std::string& /*path*/) {}

void AxesLayer::render_spec(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                            MouseState* /*mouse*/, cv::Mat& canvas,
                            tolvane_plugins::PortalBounds* /*requested*/) {
  draw_spec_axes(time_direction, bounds, canvas, dims_);
}

void AxesLayer::render_psd(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                           MouseState* /*mouse*/, cv::Mat& canvas,
                           tolvane_plugins::PortalBounds* /*requested*/) {
  draw_psd_axes(time_direction, bounds, canvas, dims_);
}

}  // namespace tolvane
