#include "tolvane/common/ui/sliders.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace tolvane::imgui_utils {

namespace {

// The number format a slider is drawn with. Dear ImGui's logarithmic slider tells values from 0
// only down to 0.1^precision of its format and squeezes a range reaching below that into the
// slider's end (a "%.2f" duration slider could not go below 10 ms): the precision is raised to a
// digit past the range's smallest end. Formats other than "%[width].<precision>f" stay.
std::string log_slider_format(const std::string& format, double minimum, double maximum) {
  const double smallest = std::min(std::fabs(minimum), std::fabs(maximum));
  if (!(smallest > 0.0) || !std::isfinite(smallest) || smallest >= 1.0) return format;
  const size_t percent = format.find('%');
  if (percent == std::string::npos) return format;
  size_t dot = percent + 1;
  while (dot < format.size() && std::isdigit(static_cast<unsigned char>(format[dot]))) ++dot;
  if (dot >= format.size() || format[dot] != '.') return format;
  size_t end = dot + 1;
  while (end < format.size() && std::isdigit(static_cast<unsigned char>(format[end]))) ++end;
  if (end >= format.size() || format[end] != 'f' || end == dot + 1) return format;
  const int precision = std::stoi(format.substr(dot + 1, end - dot - 1));
  const int needed = std::min(15, static_cast<int>(std::ceil(-std::log10(smallest))) + 1);
  if (needed <= precision) return format;
  return format.substr(0, dot + 1) + std::to_string(needed) + format.substr(end);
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

double without_negative_zero(const char* format, double value) {
  if (!std::signbit(value) || std::isnan(value)) return value;
  std::array<char, 128> negated{}, zero{};
  std::snprintf(negated.data(), negated.size(), format, -value);
  std::snprintf(zero.data(), zero.size(), format, 0.0);
  return std::string_view(negated.data()) == std::string_view(zero.data()) ? 0.0 : value;
}

bool slider_double(const char* label, double& value, double minimum, double maximum,
                   const char* format, int flags) {
  const SliderRange range = slider_range(minimum, maximum);
  // The slider edits a copy: a value outside the range (or NaN) is shown at an end, and written
  // back only when the user moves it.
  double shown = std::isnan(value) ? range.min : std::clamp(value, range.min, range.max);
  shown = without_negative_zero(format, shown);
  const bool changed = ImGui::SliderScalar(label, ImGuiDataType_Double, &shown, &range.min,
                                           &range.max, format, flags);
  if (changed) value = shown;
  return changed;
}

bool slider_double_face(const char* label, double& value, double minimum, double maximum,
                        const SliderFace& face, int flags) {
  const ImGuiID id = ImGui::GetID(label);
  const std::string format = (flags & ImGuiSliderFlags_Logarithmic) != 0
                                 ? log_slider_format(face.input_format, minimum, maximum)
                                 : face.input_format;
  // Dear ImGui draws the slider with the number format, which its Ctrl+click (or keyboard) field
  // opens with and its arithmetic reads; the number is drawn invisibly and the face over it,
  // except while the field is open.
  const bool field_was_open = ImGui::TempInputIsActive(id);
  if (!field_was_open) ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));
  const bool changed = slider_double(label, value, minimum, maximum, format.c_str(), flags);
  if (!field_was_open) ImGui::PopStyleColor();
  const bool field_open = ImGui::TempInputIsActive(id);
  if (!field_open) {
    ImGui::RenderTextClipped(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), face.text.c_str(),
                             nullptr, nullptr, ImVec2(0.5f, 0.5f));
  }
  if (face.hint != nullptr && (field_open || ImGui::IsItemHovered())) {
    ImGui::SetTooltip("%s", face.hint);
  }
  return changed;
}

bool slider_utc_time(const char* label, double& value, double minimum, double maximum,
                     const char* pattern, int flags) {
  return slider_double_face(label, value, minimum, maximum,
                            {.text = utc_time_text(value, pattern), .input_format = "%.3f"}, flags);
}

std::string utc_time_text(double value, const char* pattern, int digits) {
  // Before 1970 the fraction would come out negative ("...:59.-500"); past time_t, or NaN, the
  // cast to whole seconds is undefined.
  if (!std::isfinite(value) || value < 0.0 ||
      value >= static_cast<double>(std::numeric_limits<std::time_t>::max())) {
    return {};
  }
  const int d = std::clamp(digits, 0, 9);
  int64_t scale = 1;
  for (int i = 0; i < d; ++i) scale *= 10;
  // Rounded, not truncated: a typed .05 is stored as .04999... A fraction that rounds up to a
  // whole second carries into the seconds.
  double whole = std::floor(value);
  auto fraction = static_cast<int64_t>(std::llround((value - whole) * static_cast<double>(scale)));
  if (fraction >= scale) {
    fraction -= scale;
    whole += 1.0;
  }
  if (whole >= static_cast<double>(std::numeric_limits<std::time_t>::max())) return {};
  const auto seconds = static_cast<std::time_t>(whole);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return {};  // year beyond int
  char buffer[80];
  // 0 means an empty result or one that did not fit; either way there is no time to show.
  const size_t n = std::strftime(buffer, sizeof buffer, pattern, &utc);
  if (d == 0) return std::string(buffer, n);
  return fmt::format("{}.{:0{}d}", std::string(buffer, n), fraction, d);
}

}  // namespace tolvane::imgui_utils
