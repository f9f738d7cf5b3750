#include "tolvane/common/ui/sliders.hpp"

#include <cmath>
#include <ctime>
#include <limits>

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

bool slider_double(const char* label, double& value, double minimum, double maximum,
                   const char* format, int flags) {
  return ImGui::SliderScalar(label, ImGuiDataType_Double, &value, &minimum, &maximum, format,
                             flags);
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
