/*
 * Turns mouse gestures on a spectrogram or power panel into new view bounds for three tools: zoom
 * in to a dragged rectangle, zoom out around the press point by an amount that grows with the
 * drag, and pan by the drag. panel_axes picks which bounds fields lie along each pixel axis, and
 * in which direction, from the panel kind and the time direction. The range helpers then move only
 * those fields in a copy of the shown bounds. Each render writes its result to *requested; only
 * the zoom-in tool draws, outlining its selection.
 */
#include "tolvane/client/frontend/overlays/zoom_tools.hpp"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "tolvane/client/frontend/colouring.hpp"
#include "tolvane/client/frontend/time_direction.hpp"
#include "tolvane/common/font_awesome.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {

using tolvane_plugins::PortalBounds;

namespace {

// --- Axis mapping ---

// One quantity of a panel: its bounds fields and whether its minimum lies at pixel 0.
struct PanelAxis {
  // Pointers to members let one routine move the time, frequency or power bounds alike.
  double PortalBounds::*min;
  double PortalBounds::*max;
  bool forward;
};

struct PanelAxes {
  PanelAxis horizontal;  // along x, extent W
  PanelAxis vertical;    // along y, extent H
};

PanelAxes panel_axes(bool psd, const int& time_direction) {
  const PanelAxis time{&PortalBounds::time_min, &PortalBounds::time_max,
                       is_time_unflipped(time_direction)};
  const PanelAxis freq{&PortalBounds::freq_min, &PortalBounds::freq_max,
                       is_freq_unflipped(time_direction)};
  const bool time_vertical = is_time_vertical(time_direction);
  // A spectrogram shows time and frequency; which of them runs along x follows the time direction.
  if (!psd) return time_vertical ? PanelAxes{freq, time} : PanelAxes{time, freq};
  // Power has its maximum at the top row when vertical, its minimum at the left when horizontal.
  const PanelAxis power_down{&PortalBounds::power_min, &PortalBounds::power_max, false};
  const PanelAxis power_right{&PortalBounds::power_min, &PortalBounds::power_max, true};
  // A power panel has no time axis, so selections and drags there leave the time bounds as shown.
  return time_vertical ? PanelAxes{freq, power_down} : PanelAxes{power_right, freq};
}

// The part of `axis` from pixel p to p + e of an extent s, from the shown values in `shown`.
void select_range(const PanelAxis& axis, double p, double e, float s, const PortalBounds& shown,
                  PortalBounds& out) {
  const double lo = shown.*axis.min;
  const double hi = shown.*axis.max;
  if (axis.forward) {
    out.*axis.min = interpolate(p, lo, hi, s);
    out.*axis.max = interpolate(p + e, lo, hi, s);
  } else {
    // Backwards the roles swap: the near edge p is interpolated from the maximum end and sets the
    // maximum, and the far edge p + e sets the minimum.
    out.*axis.max = interpolate(p, hi, lo, s);
    out.*axis.min = interpolate(p + e, hi, lo, s);
  }
}

PortalBounds selection_to_bounds(bool psd, const MouseState& mouse, const int& time_direction,
                                 const PortalBounds& shown) {
  const PanelAxes axes = panel_axes(psd, time_direction);
  const cv::Rect rect = mouse.get_selection_rect();
  const ImVec2 size = mouse.get_size();
  PortalBounds out(shown);
  select_range(axes.horizontal, rect.x, rect.width, size.x, shown, out);
  select_range(axes.vertical, rect.y, rect.height, size.y, shown, out);
  return out;
}

}  // namespace

PortalBounds selection_to_spec_bounds(const MouseState& mouse, const int& time_direction,
                                      const PortalBounds& shown) {
  return selection_to_bounds(false, mouse, time_direction, shown);
}

PortalBounds selection_to_psd_bounds(const MouseState& mouse, const int& time_direction,
                                     const PortalBounds& shown) {
  return selection_to_bounds(true, mouse, time_direction, shown);
}

ViewTool::ViewTool(const std::string& logger_name)
    : logger_(create_child_logger(logger_name, "")) {}

// --- Zoom in ---

ZoomInTool::ZoomInTool() : ViewTool("ZoomInTool"), config_(Config::config_struct()) {}

const char* ZoomInTool::get_name() { return ICON_FA_MAGNIFYING_GLASS_PLUS; }

void ZoomInTool::reload_config(const std::string& /*path*/) {
  int colormap = config_->colormap;
  // An out-of-range index falls back to 17 rather than failing the reload.
  if (colormap < 0 || colormap > 21) {
    logger_->warn("Invalid colormap: {}. Must be between 0 and 21. Using 17=CIVIDIS", colormap);
    colormap = 17;
  }
  const cv::Mat lut = get_colormap_lut(colormap);
  const auto low = lut.at<cv::Vec3b>(0);
  // The two ends of the colour map: entry 0 for the wide outer stroke and entry 255 for the thin
  // inner one, both opaque.
  const auto high = lut.at<cv::Vec3b>(255);
  outer_ = cv::Scalar(low[0], low[1], low[2], 255);
  inner_ = cv::Scalar(high[0], high[1], high[2], 255);
}

void ZoomInTool::render(bool psd, const int& time_direction, const PortalBounds& bounds,
                        MouseState* mouse, cv::Mat& canvas, PortalBounds* requested) {
  if (mouse == nullptr) return;
  const cv::Rect rect = mouse->get_selection_rect();
  if (mouse->is_released()) {
    // A click without a drag gives a rectangle of no area, which requests nothing.
    if (rect.width * rect.height <= 0) return;
    if (requested != nullptr) {
      *requested = psd ? selection_to_psd_bounds(*mouse, time_direction, bounds)
                       : selection_to_spec_bounds(*mouse, time_direction, bounds);
    }
  }
  if (mouse->is_dragging()) {
    // The 4-pixel stroke is drawn first so the 1-pixel stroke sits on top of it: a line in one end
    // colour, edged by the other.
    cv::rectangle(canvas, rect, outer_, 4, cv::LINE_AA, 0);
    cv::rectangle(canvas, rect, inner_, 1, cv::LINE_AA, 0);
  }
}

void ZoomInTool::render_spec(const int& time_direction, const PortalBounds& bounds,
                             MouseState* mouse, cv::Mat& canvas, PortalBounds* requested) {
  render(false, time_direction, bounds, mouse, canvas, requested);
}

void ZoomInTool::render_psd(const int& time_direction, const PortalBounds& bounds,
                            MouseState* mouse, cv::Mat& canvas, PortalBounds* requested) {
  render(true, time_direction, bounds, mouse, canvas, requested);
}

// --- Zoom out ---

ZoomOutTool::ZoomOutTool() : ViewTool("ZoomOutTool") {}

const char* ZoomOutTool::get_name() { return ICON_FA_MAGNIFYING_GLASS_MINUS; }

ZoomOutTool::Delta ZoomOutTool::zoom_delta(const MouseState& mouse) {
  const ImVec2 drag = mouse.get_drag_pos();
  const ImVec2 size = mouse.get_size();
  const ImVec2 down = mouse.get_down_pos();
  const ImVec2 origin = mouse.get_origin();
  logger_->trace("drag pos: x={}, y={}", drag.x, drag.y);
  logger_->trace("portal size: x={}, y={}", size.x, size.y);
  logger_->trace("center pos: x={}, y={}", down.x, down.y);
  logger_->trace("origin pos: x={}, y={}", origin.x, origin.y);
  // Only the drag's distance counts, not its direction, so dragging either way zooms out the same.
  const float dx = std::fabs(drag.x - down.x);
  const float dy = std::fabs(drag.y - down.y);
  const float cx = down.x - origin.x;
  const float cy = down.y - origin.y;
  logger_->trace("center pos: x={}, y={}", cx, cy);
  logger_->trace("drag pos in portal pixel space: x={}, y={}", dx, dy);
  // The factor s / (s + d) is 1 with no drag and falls towards 0 as the drag grows: a panel 400
  // pixels wide dragged 100 gives 0.8.
  const float fv = size.y / (size.y + dy);
  const float fh = size.x / (size.x + dx);
  logger_->trace("vertical zoom factor: {}", fv);
  logger_->trace("horizontal zoom factor: {}", fh);
  logger_->trace("unclipped roi: width={}, height={}", fh * size.x, fv * size.y);
  Delta delta;
  // Continuing that example, a press 100 pixels from the origin gives x_offset (1 - 0.8) * 100 =
  // 20; widen uses this to keep the value under the press point in place.
  delta.x_offset = (1.0f - fh) * cx;
  delta.y_offset = (1.0f - fv) * cy;
  delta.horizontal_factor = fh;
  delta.vertical_factor = fv;
  logger_->trace("zoom_delta: x={}, y={}, width={}, height={}", delta.x_offset, delta.y_offset,
                 delta.horizontal_factor, delta.vertical_factor);
  return delta;
}

namespace {

// Widens `axis` by 1 / f, shifted so that the value at offset o of extent s stays put.
void widen(const PanelAxis& axis, double f, double o, float s, PortalBounds& out) {
  const double lo = out.*axis.min;
  const double hi = out.*axis.max;
  // Worked through: time 0..10 on 400 pixels with f 0.8 and o 20 gives a span of 12.5, a shift of
  // 0.625 and bounds -0.625..11.875. Pixel 100 showed 2.5 before and shows -0.625 + 12.5 / 4 = 2.5
  // after.
  const double span = (hi - lo) / f;
  const double shift = span * (o / s);
  if (axis.forward) {
    out.*axis.min = lo - shift;
    out.*axis.max = out.*axis.min + span;
  } else {
    // Backwards, the maximum moves out by the same shift, which keeps the value under the press
    // point when measured from the maximum end.
    out.*axis.max = hi + shift;
    out.*axis.min = out.*axis.max - span;
  }
}

}  // namespace

PortalBounds ZoomOutTool::zoomed(bool psd, const MouseState& mouse, const int& time_direction,
                                 const PortalBounds& shown) {
  const Delta delta = zoom_delta(mouse);
  const PanelAxes axes = panel_axes(psd, time_direction);
  const ImVec2 size = mouse.get_size();
  logger_->trace("portal time: min={}, span={}", shown.time_min, shown.time_max - shown.time_min);
  logger_->trace("portal freq: min={}, span={}", shown.freq_min, shown.freq_max - shown.freq_min);
  logger_->trace("portal size: width={}, height={}", size.x, size.y);
  PortalBounds out(shown);
  widen(axes.horizontal, delta.horizontal_factor, delta.x_offset, size.x, out);
  widen(axes.vertical, delta.vertical_factor, delta.y_offset, size.y, out);
  logger_->trace("zoom out bounds: {}", out.to_string());
  return out;
}

PortalBounds ZoomOutTool::zoomed_spec_bounds(const MouseState& mouse, const int& time_direction,
                                             const PortalBounds& shown) {
  return zoomed(false, mouse, time_direction, shown);
}

PortalBounds ZoomOutTool::zoomed_psd_bounds(const MouseState& mouse, const int& time_direction,
                                            const PortalBounds& shown) {
  return zoomed(true, mouse, time_direction, shown);
}

void ZoomOutTool::render(bool psd, const int& time_direction, const PortalBounds& bounds,
                         MouseState* mouse, PortalBounds* requested) {
  if (mouse == nullptr || requested == nullptr) return;
  // The request is rewritten on every drag frame, not only on release, so *requested changes
  // during the drag as well.
  if (!mouse->is_dragging() && !mouse->is_released()) return;
  const cv::Rect rect = mouse->get_selection_rect();
  // A selection of no width or no height requests nothing.
  if (rect.width * rect.height <= 0) return;
  *requested = zoomed(psd, *mouse, time_direction, bounds);
}

// The zoom-out and pan tools draw nothing, so they ignore the canvas.
void ZoomOutTool::render_spec(const int& time_direction, const PortalBounds& bounds,
                              MouseState* mouse, cv::Mat& /*canvas*/, PortalBounds* requested) {
  render(false, time_direction, bounds, mouse, requested);
}

void ZoomOutTool::render_psd(const int& time_direction, const PortalBounds& bounds,
                             MouseState* mouse, cv::Mat& /*canvas*/, PortalBounds* requested) {
  render(true, time_direction, bounds, mouse, requested);
}

// --- Pan ---

PanTool::PanTool() : ViewTool("PanTool") {}

const char* PanTool::get_name() { return ICON_FA_ARROWS_UP_DOWN_LEFT_RIGHT; }

namespace {

void shift_axis(const PanelAxis& axis, float d, float s, PortalBounds& out) {
  const double lo = out.*axis.min;
  const double hi = out.*axis.max;
  // The shift is the drag's fraction of the panel times the span: 40 pixels out of 400, over a
  // span of 10, shifts the bounds by 1.
  const double shift = (hi - lo) * static_cast<double>(d / s);
  // On a forward axis the bounds move opposite to the drag, so the content follows the mouse. On a
  // reversed axis the pixel order is reversed, and so is the sign.
  const double sign = axis.forward ? -1.0 : 1.0;
  out.*axis.min = lo + sign * shift;
  out.*axis.max = hi + sign * shift;
}

}  // namespace

void PanTool::render(bool psd, const int& time_direction, const PortalBounds& bounds,
                     MouseState* mouse, PortalBounds* requested) {
  if (mouse == nullptr || requested == nullptr) return;
  if (!mouse->is_dragging() && !mouse->is_released()) return;
  float dx = 0.0f;
  float dy = 0.0f;
  // Unlike the zoom tools, a drag of no area still applies; a zero delta leaves the bounds
  // unchanged.
  mouse->get_drag_delta(dx, dy);
  const ImVec2 size = mouse->get_size();
  const PanelAxes axes = panel_axes(psd, time_direction);
  PortalBounds out(bounds);
  shift_axis(axes.horizontal, dx, size.x, out);
  shift_axis(axes.vertical, dy, size.y, out);
  *requested = out;
}

void PanTool::render_spec(const int& time_direction, const PortalBounds& bounds, MouseState* mouse,
                          cv::Mat& /*canvas*/, PortalBounds* requested) {
  render(false, time_direction, bounds, mouse, requested);
}

void PanTool::render_psd(const int& time_direction, const PortalBounds& bounds, MouseState* mouse,
                         cv::Mat& /*canvas*/, PortalBounds* requested) {
  render(true, time_direction, bounds, mouse, requested);
}

}  // namespace tolvane
