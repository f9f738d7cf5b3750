#pragma once
// Sliders over doubles: a plain one, and one that shows its value (seconds since 1970 UTC) as a
// calendar time with milliseconds, as the portal's time controls do. GUI thread only.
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

// A Dear ImGui slider of type double over `value` in slider_range(minimum, maximum), with the
// printf `format` and ImGuiSliderFlags `flags`. A value outside the range (or NaN) is shown at the
// nearer end (NaN: the lower) and left unchanged until the user moves the slider. True when the
// user changed the value this frame.
bool slider_double(const char* label, double& value, double minimum, double maximum,
                   const char* format, int flags);

// The slider above, showing utc_time_text(value, pattern) as its text.
bool slider_utc_time(const char* label, double& value, double minimum, double maximum,
                     const char* pattern, int flags);

// The text slider_utc_time shows: the whole seconds of `value` (truncated toward zero) as UTC,
// formatted with the strftime `pattern` into at most 79 characters, then "." and the fraction's
// milliseconds in three digits (truncated toward zero): 1.5 with "%H:%M:%S" gives "00:00:01.500".
// A time that cannot be shown as a calendar date (NaN, infinite, before 1970 or beyond the
// calendar's range) gives the empty text.
std::string utc_time_text(double value, const char* pattern);

}  // namespace tolvane::imgui_utils
