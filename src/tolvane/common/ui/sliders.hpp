#pragma once
// Sliders over doubles: a plain one, one whose face shows a text of the caller's (a value in
// other units, a calendar time) while its Ctrl+click field holds the plain number, and one that
// shows its value (seconds since 1970 UTC) as a calendar time, as the portal's time controls do.
// GUI thread only.
#include <string>

namespace tolvane::imgui_utils {

// The ends a double slider is given for [minimum, maximum]: each clamped into
// [-DBL_MAX / 2, DBL_MAX / 2] (beyond which Dear ImGui aborts), a NaN end replaced by the other
// end (both NaN: 0), and a reversed pair put in order.
struct SliderRange {
  double min = 0.0;
  double max = 0.0;
};
SliderRange slider_range(double minimum, double maximum);

// `value`, or +0 where the printf `format` (one double) would show it as a negative zero ("-0.00"
// for -0.001 with "%.2f", and -0 itself): a value that rounds to zero is shown without a sign.
double without_negative_zero(const char* format, double value);

// A Dear ImGui slider of type double over `value` in slider_range(minimum, maximum), with the
// printf `format` and ImGuiSliderFlags `flags`. A value outside the range (or NaN) is shown at the
// nearer end (NaN: the lower) and left unchanged until the user moves the slider; one that rounds
// to zero shows no minus sign. True when the user changed the value this frame.
bool slider_double(const char* label, double& value, double minimum, double maximum,
                   const char* format, int flags);

// What a slider shows and takes: `text` on its face (drawn as it stands, '%' included), the
// printf `input_format` of its number, which its Ctrl+click (or keyboard) text field holds and
// Dear ImGui's arithmetic reads (a logarithmic slider's "%.Nf" gets decimals enough for its
// range), and `hint`, the tooltip while the slider is hovered or its field is open (none when
// null), which says what the typed number means.
struct SliderFace {
  std::string text;
  std::string input_format = "%g";
  const char* hint = nullptr;
};

// slider_double showing `face`.
bool slider_double_face(const char* label, double& value, double minimum, double maximum,
                        const SliderFace& face, int flags);

// A slider of seconds since 1970 showing utc_time_text(value, pattern); its field takes the
// seconds with the three decimals shown.
bool slider_utc_time(const char* label, double& value, double minimum, double maximum,
                     const char* pattern, int flags);

// The text slider_utc_time shows: `value` rounded to `digits` decimals (clamped to 0..9), its whole
// seconds as UTC formatted with the strftime `pattern` into at most 79 characters, then "." and
// the decimals (none, nor the dot, for 0 digits): 1.5 with "%H:%M:%S" gives "00:00:01.500", and
// 1418086800.05 (stored as .04999...) gives ".050", not ".049". A time that cannot be shown as a
// calendar date (NaN, infinite, before 1970 or beyond the calendar's range) gives the empty text.
std::string utc_time_text(double value, const char* pattern, int digits = 3);

}  // namespace tolvane::imgui_utils
