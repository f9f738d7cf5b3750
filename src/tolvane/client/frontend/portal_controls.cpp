/*
 * Computes a spectral portal's layout and control arithmetic as functions of their arguments, so
 * the portal can call them on the GUI thread each frame without keeping state here. split_panels
 * sizes the two pictures; handle_panel_mouse moves drag ownership between panels through the
 * shared MouseState; knobs_of turns bounds into slider values and knobs_to_bounds turns them back,
 * plus the arrows' shifts from arrow_shifts. The power-range helpers keep the two power sliders at
 * least 1 dB apart, and panel_id_of gives each panel the owner id the drag protocol compares.
 */
#include "tolvane/client/frontend/portal_controls.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "tolvane/common/ui/sliders.hpp"

#include "tolvane/client/frontend/overlay_renderer.hpp"
#include "tolvane/client/frontend/time_direction.hpp"

namespace tolvane {

using tolvane_plugins::PortalBounds;

// --- Panel split ---

PanelSizes split_panels(ImVec2 available, ImVec2 spacing, int time_direction) {
  // Truncates toward zero and floors at 0: 12.9 gives 12 and -3.7 gives 0.
  const auto whole = [](float v) { return std::max(0, static_cast<int>(v)); };
  PanelSizes out;
  if (is_time_vertical(time_direction)) {
    out.spec = cv::Size(whole(available.x), whole(0.5f * available.y - spacing.y));
    // The spectrum takes whatever the truncated spectrogram left, so the spacing ends up in its
    // share: available 800x601 with spacing 4 gives a spectrogram 296 high and a spectrum 305
    // high.
    out.psd =
        cv::Size(whole(available.x), whole(available.y - static_cast<float>(out.spec.height)));
  } else {
    out.spec = cv::Size(whole(0.5f * available.x - spacing.x), whole(available.y));
    out.psd = cv::Size(whole(available.x - static_cast<float>(out.spec.width)), whole(available.y));
  }
  return out;
}

// --- Bounds update ---

BoundsChange apply_fitted_bounds(PortalBounds& current, const PortalBounds& fitted) {
  BoundsChange change;
  change.region = !fitted.same_region(current);
  change.power = fitted.power_min != current.power_min || fitted.power_max != current.power_max;
  // Both flags are taken before the overwrite, since they compare against the old values.
  current = fitted;
  return change;
}

// --- Mouse ---

MouseState* handle_panel_mouse(MouseState& mouse, uint64_t panel_id, ImVec2 panel_size,
                               const PanelMouseInput& input) {
  const uint64_t owner = mouse.get_owner();
  // Owner 0 means no drag is running; a drag owned by another panel leaves this one untouched.
  if (owner != 0 && owner != panel_id) return nullptr;
  mouse.set_mouse_pos(input.mouse_pos);
  mouse.set_origin(input.image_origin);
  mouse.set_size(panel_size);
  // A click inside is tested before an ongoing drag, so a new press restarts the drag at its own
  // down position.
  if (input.clicked && mouse.contains(input.mouse_pos)) {
    mouse.set_down_pos(input.mouse_pos);
    mouse.set_owner(panel_id);
    // A press and release seen in one frame: a click, released in the frame it began.
    if (input.released) {
      mouse.set_released(true);
      mouse.set_up_pos(input.mouse_pos);
    }
    return &mouse;
  }
  // The position is not tested here, so a drag this panel owns goes on after the mouse leaves the
  // panel.
  if (owner == panel_id && mouse.is_dragging()) {
    mouse.set_released(input.released);
    if (input.released) {
      mouse.set_up_pos(input.mouse_pos);
    } else {
      mouse.set_drag_pos(input.mouse_pos);
    }
    return &mouse;
  }
  return nullptr;
}

// --- Knobs ---

Knobs knobs_of(const PortalBounds& b) {
  // For frequencies 100e6..102e6 Hz this gives a 2 MHz bandwidth centred at 101 MHz.
  return {.bandwidth_mhz = (b.freq_max - b.freq_min) * 1e-6,
          .duration_s = b.time_max - b.time_min,
          .centre_freq_mhz = (b.freq_min + b.freq_max) * 0.5 * 1e-6,
          .centre_time_s = (b.time_min + b.time_max) * 0.5,
          .power_min_db = b.power_min,
          .power_max_db = b.power_max};
}

KnobShifts arrow_shifts(const HeldArrows& held, const Knobs& knobs, double power_span_db) {
  // Applied in every frame a button is held: with a 2 MHz bandwidth, one frame moves the frequency
  // by 0.04 MHz.
  constexpr double kStep = 0.02;
  KnobShifts s;
  // Holding both buttons of a pair cancels out.
  if (held.inc_freq) s.freq_mhz -= kStep * knobs.bandwidth_mhz;
  if (held.dec_freq) s.freq_mhz += kStep * knobs.bandwidth_mhz;
  if (held.inc_time) s.time_s += kStep * knobs.duration_s;
  if (held.dec_time) s.time_s -= kStep * knobs.duration_s;
  if (held.inc_power) s.power_db -= kStep * power_span_db;
  if (held.dec_power) s.power_db += kStep * power_span_db;
  return s;
}

PortalBounds knobs_to_bounds(const Knobs& k, const KnobShifts& shifts) {
  // Centre 101 MHz and bandwidth 2 MHz give back 100e6..102e6 Hz.
  PortalBounds r(k.centre_time_s - k.duration_s / 2, k.centre_time_s + k.duration_s / 2,
                 (k.centre_freq_mhz - k.bandwidth_mhz / 2) * 1e6,
                 (k.centre_freq_mhz + k.bandwidth_mhz / 2) * 1e6, k.power_min_db, k.power_max_db);
  // Each shift moves both ends of an axis, so widths are kept.
  r.time_min += shifts.time_s;
  r.time_max += shifts.time_s;
  r.freq_min += shifts.freq_mhz * 1e6;
  r.freq_max += shifts.freq_mhz * 1e6;
  r.power_min += shifts.power_db;
  r.power_max += shifts.power_db;
  return r;
}

ImGuiDir arrow_direction(KnobArrow arrow, int time_direction) {
  const bool vertical = is_time_vertical(time_direction);
  switch (arrow) {
    case KnobArrow::inc_freq:
      // With time vertical, frequency runs across the screen, so the frequency arrows point left
      // and right.
      return vertical ? ImGuiDir_Left : ImGuiDir_Up;
    case KnobArrow::dec_freq:
      return vertical ? ImGuiDir_Right : ImGuiDir_Down;
    case KnobArrow::inc_time:
    case KnobArrow::inc_power:
      return vertical ? ImGuiDir_Up : ImGuiDir_Left;
    case KnobArrow::dec_time:
    case KnobArrow::dec_power:
      return vertical ? ImGuiDir_Down : ImGuiDir_Right;
  }
  return ImGuiDir_None;
}

// --- Knob texts ---

KnobTexts knob_texts(const Knobs& k, const Strings& strings) {
  // Only the duration and the centre time take part in the shared texts.
  return knob_texts(k.duration_s, k.centre_time_s, strings);
}

// --- Knob layout ---

float knob_cell_width(const Knobs& k, const KnobTexts& texts, const Strings& strings,
                      const KnobMetrics& m,
                      const std::function<float(const std::string&)>& text_width) {
  const float f = m.frame_height;
  // Each knob's text and what stands beside its slider in the cell (the arrows and their gaps,
  // as the controls panel gives the sliders their widths).
  const std::array<std::pair<std::string, float>, 6> knobs = {{
      {slider_text(strings.bandwidth_format, k.bandwidth_mhz), 0.0f},
      {texts.duration, 1.0f},
      {slider_text(strings.center_freq_format, k.centre_freq_mhz), 2 * f + 4 * m.inner_spacing},
      {texts.centre_time, 2 * f + 2 * m.item_spacing + 1.0f},
      {slider_text(strings.min_power_format, k.power_min_db), f + 2 * m.inner_spacing},
      {slider_text(strings.max_power_format, k.power_max_db), f + m.item_spacing + 1.0f},
  }};
  float widest = 0.0f;
  for (const auto& [text, beside] : knobs) {
    // A 100 px text with 4 px frame padding and 20 px beside it needs 128 px before cell padding.
    widest = std::max(widest, text_width(text) + 2 * m.frame_padding + beside);
  }
  return widest + 2 * m.cell_padding;
}

int knob_table_columns(float table_width, float cell_width) {
  // A table exactly twice the cell width still gets two columns.
  return table_width >= 2 * cell_width ? 2 : 1;
}

// --- Slider limits ---

SliderRange min_power_range(double collection_power_min, double power_max_db) {
  // With a maximum of 0 dB, the minimum slider runs up to -1 dB.
  return {collection_power_min, power_max_db - 1.0};
}

SliderRange max_power_range(double power_min_db, double collection_power_max) {
  return {power_min_db + 1.0, collection_power_max};
}

// --- Tools ---

bool select_tool(OverlayRenderer& renderer, tolvane_plugins::OverlayIface& tool,
                 spdlog::logger& logger) {
  const std::string error = tool.get_select_error();
  // An empty error text means the tool may be selected.
  if (!error.empty()) {
    logger.warn("{}", error);
    return false;
  }
  renderer.set_active_tool(tool.get_id());
  return true;
}

uint64_t panel_id_of(const std::string& text) {
  // Each byte is XORed in and then multiplied, with wrap-around mod 2^64; the same text always
  // gives the same id, so panels with different names get different ids unless their hashes
  // collide.
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace tolvane
