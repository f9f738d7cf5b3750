#include "tolvane/common/ui/sliders.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

namespace tolvane::imgui_utils {

namespace {

// ImGui reads the slider's text as a printf format; doubling every '%' shows it unchanged.
std::string as_literal_format(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

}  // namespace

SliderRange slider_range(double minimum, double maximum) {
  // Dear ImGui asserts that a double slider's ends lie within +-DBL_MAX / 2, so that its width
  // stays finite; a failed assertion aborts the program in every frame that draws the slider.
  const double limit = std::numeric_limits<double>::max() / 2;
  const auto clamp = [limit](double v, double fallback) {
    if (std::isnan(v)) return fallback;
    return std::clamp(v, -limit, limit);
  };
  double lo = clamp(minimum, clamp(maximum, 0.0));
  double hi = clamp(maximum, lo);
  if (lo > hi) std::swap(lo, hi);
  return {lo, hi};
}

bool slider_double(const char* label, double& value, double minimum, double maximum,
                   const char* format, int flags) {
  const SliderRange range = slider_range(minimum, maximum);
  // The slider edits a copy: a value outside the range (or NaN) is shown at an end, and written
  // back only when the user moves it.
  double shown = std::isnan(value) ? range.min : std::clamp(value, range.min, range.max);
  const bool changed = ImGui::SliderScalar(label, ImGuiDataType_Double, &shown, &range.min,
                                           &range.max, format, flags);
  if (changed) value = shown;
  return changed;
}

bool slider_utc_time(const char* label, double& value, double minimum, double maximum,
                     const char* pattern, int flags) {
  const std::string format = as_literal_format(utc_time_text(value, pattern));
  return slider_double(label, value, minimum, maximum, format.c_str(), flags);
}

std::string utc_time_text(double value, const char* pattern) {
  // Before 1970 the milliseconds would come out negative ("...:59.-500"); past time_t, or NaN,
  // the cast to whole seconds is undefined.
  if (!std::isfinite(value) || value < 0.0 ||
      value >= static_cast<double>(std::numeric_limits<std::time_t>::max())) {
    return {};
  }
  const double whole = std::trunc(value);
  const auto seconds = static_cast<std::time_t>(whole);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return {};  // year beyond int
  char buffer[80];
  // 0 means an empty result or one that did not fit; either way there is no time to show.
  const size_t n = std::strftime(buffer, sizeof buffer, pattern, &utc);
  const int ms = static_cast<int>((value - whole) * 1000.0);
  return fmt::format("{}.{:03d}", std::string(buffer, n), ms);
}

}  // namespace tolvane::imgui_utils
