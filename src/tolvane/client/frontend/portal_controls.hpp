#pragma once
// The arithmetic of a spectral portal's frame, as functions of passed values so that tables of
// cases can check it: the split of the space between the spectrogram and power-spectrum panels,
// the update of the portal's bounds from a fitted request, a panel's share of the mouse drag, the
// knobs of the controls panel and the bounds they ask for, and the power sliders' limits.
//
// Threads: none of these keeps state; the portal calls them on the GUI thread.
#include <cstdint>
#include <functional>
#include <string>

#include <imgui.h>
#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/mouse_state.hpp"
#include "tolvane/client/frontend/overlay_interfaces.hpp"
#include "tolvane/common/portal_bounds.hpp"
#include "tolvane/common/strings.hpp"
#include "tolvane/common/ui/knob_texts.hpp"

namespace tolvane {

class OverlayRenderer;

// --- Panel split ---

struct PanelSizes {
  cv::Size spec;  // the spectrogram picture
  cv::Size psd;   // the power-spectrum picture, below it (time vertical) or to its right
};

// Splits the `available` content region by `time_direction` with the style's item `spacing`,
// truncating to whole pixels: time vertical gives the spectrogram (w, 0.5 h - sy) and the power
// spectrum the rest of the height; time horizontal gives the spectrogram (0.5 w - sx, h) and the
// power spectrum the rest of the width. A region too small for a panel gives it no pixels rather
// than a negative size.
PanelSizes split_panels(ImVec2 available, ImVec2 spacing, int time_direction);

// --- Bounds update ---

struct BoundsChange {
  bool region = false;  // time or frequency changed: a new assembly is due
  bool power = false;   // the power window changed: a recolouring is due
};

// Stores the six values of `fitted` (the assembler's fitting of a request) into `current` and
// tells what changed.
BoundsChange apply_fitted_bounds(tolvane_plugins::PortalBounds& current,
                                 const tolvane_plugins::PortalBounds& fitted);

// --- Mouse ---

// What ImGui tells a panel about the mouse in one frame.
struct PanelMouseInput {
  ImVec2 mouse_pos;       // the mouse position (screen)
  ImVec2 image_origin;    // where the panel's picture is drawn next (the cursor's screen position)
  bool clicked = false;   // the left button went down in this frame (no repeat)
  bool released = false;  // the left button went up in this frame
};

// A panel's part of the drag protocol of MouseState: refreshes position, origin and size; a click
// inside the panel while no other panel owns the drag starts one owned by `panel_id`; while the
// panel owns a drag it stores the release or the drag position. A drag starts where the button
// went down (a press and release without movement is an empty drag, i.e. a click; both in one
// frame end it in that frame). Returns `mouse` when the panel's tools get the mouse in this frame
// (a click inside, or a drag it owns), else null; a panel that another one's drag excludes
// changes nothing.
MouseState* handle_panel_mouse(MouseState& mouse, uint64_t panel_id, ImVec2 panel_size,
                               const PanelMouseInput& input);

// --- Knobs ---

// The controls panel's six values, as the display area's bounds give them.
struct Knobs {
  double bandwidth_mhz = 0;
  double duration_s = 0;
  double centre_freq_mhz = 0;
  double centre_time_s = 0;  // seconds since the epoch
  double power_min_db = 0;
  double power_max_db = 0;
};

Knobs knobs_of(const tolvane_plugins::PortalBounds& shown);

// The arrow buttons held down in this frame.
struct HeldArrows {
  bool inc_freq = false;
  bool dec_freq = false;
  bool inc_time = false;
  bool dec_time = false;
  bool inc_power = false;
  bool dec_power = false;
  bool any() const {
    return inc_freq || dec_freq || inc_time || dec_time || inc_power || dec_power;
  }
};

// The arrows' part of one frame, 2 % of a span each: "inc-freq" lowers the frequency by 2 % of
// the bandwidth, "dec-freq" raises it; "inc-time" moves the view later by 2 % of the duration,
// "dec-time" earlier; "inc-power" lowers the power window by 2 % of `power_span_db`, "dec-power"
// raises it.
struct KnobShifts {
  double time_s = 0;
  double freq_mhz = 0;
  double power_db = 0;
};
KnobShifts arrow_shifts(const HeldArrows& held, const Knobs& knobs, double power_span_db);

// The bounds the knobs ask for: centre +- half the width on both axes (frequency from MHz to Hz),
// the power window as set, then the arrows' shifts.
tolvane_plugins::PortalBounds knobs_to_bounds(const Knobs& knobs, const KnobShifts& shifts);

// The arrow each button shows: the directions follow the axes on screen.
enum class KnobArrow { inc_freq, dec_freq, inc_time, dec_time, inc_power, dec_power };
ImGuiDir arrow_direction(KnobArrow arrow, int time_direction);

// What the duration and centre-time knobs show and take (the shared knob texts).
KnobTexts knob_texts(const Knobs& knobs, const Strings& strings);

// --- Knob layout ---

// The style's sizes the knob cells are laid out with, in pixels.
struct KnobMetrics {
  float frame_height = 0;   // an arrow button's side
  float item_spacing = 0;   // the horizontal item spacing (between an arrow and a slider)
  float inner_spacing = 0;  // the horizontal inner item spacing
  float frame_padding = 0;  // the horizontal frame padding, on each side of a slider's text
  float cell_padding = 0;   // the table's horizontal cell padding, on each side of a cell
};

// The width a knob cell needs to show the text of the widest of the six knobs whole, with the
// arrow buttons beside its slider (as the controls panel lays them out), for the knob values `k`
// with the duration and centre time shown as `texts` and the other sliders' formats of
// `strings`; `text_width` measures a text.
float knob_cell_width(const Knobs& k, const KnobTexts& texts, const Strings& strings,
                      const KnobMetrics& m,
                      const std::function<float(const std::string&)>& text_width);

// The knob table's columns in a cell `table_width` wide: two (three rows of two knobs) when each
// holds `cell_width`, else one (six rows), so that no knob's value is cut (at the Explorer's
// default window size the two-column layout cuts them).
int knob_table_columns(float table_width, float cell_width);

// --- Slider limits ---

struct SliderRange {
  double min = 0;
  double max = 0;
};
// The minimum-power slider runs up to 1 dB below the maximum power as the frame began; the
// maximum-power slider from 1 dB above the minimum power after its slider. So the maximum stays
// at least 1 dB above the minimum.
SliderRange min_power_range(double collection_power_min, double power_max_db);
SliderRange max_power_range(double power_min_db, double collection_power_max);

// --- Tools ---

// A click on a tool's radio button: the tool becomes the renderer's active one unless its
// get_select_error answers a text, which is logged as a warning (nothing changes then). True when
// it became active.
bool select_tool(OverlayRenderer& renderer, tolvane_plugins::OverlayIface& tool,
                 spdlog::logger& logger);

// The 64-bit FNV-1a hash of `text`: the panel ids of the drag protocol.
uint64_t panel_id_of(const std::string& text);

}  // namespace tolvane
