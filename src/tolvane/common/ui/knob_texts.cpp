#include "tolvane/common/ui/knob_texts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "tolvane/common/ui/sliders.hpp"

namespace tolvane {

namespace {

// The decimals of a centre time: down to a hundredth of the span, milliseconds at least (as the
// axes' time labels), and no more than the double of `time` resolves, beyond which the digits
// would change with the view's last bit rather than with the view.
int centre_time_digits(double time, double span) {
  constexpr int kMin = 3;
  constexpr int kMax = 9;
  const double held = std::nextafter(std::fabs(time), INFINITY) - std::fabs(time);
  const int resolved =
      std::isfinite(held) && held > 0.0 ? static_cast<int>(std::floor(-std::log10(held))) : kMax;
  const int wanted =
      std::isfinite(span) && span > 0.0 ? static_cast<int>(std::ceil(-std::log10(span))) + 2 : kMin;
  return std::clamp(std::min(wanted, resolved), kMin, kMax);
}

}  // namespace

std::string slider_text(const std::string& format, double value) {
  std::array<char, 128> buffer{};
  std::snprintf(buffer.data(), buffer.size(), format.c_str(),
                imgui_utils::without_negative_zero(format.c_str(), value));
  return buffer.data();
}

KnobTexts knob_texts(double d, double centre_time_s, const Strings& strings) {
  KnobTexts t;
  const double a = std::fabs(d);
  if (a < 1e-3) {
    t.duration = slider_text(strings.duration_us_format, d * 1e6);
  } else if (a < 1.0) {
    t.duration = slider_text(strings.duration_ms_format, d * 1e3);
  } else {  // NaN too: shown as it is
    t.duration = slider_text(strings.duration_format, d);
  }
  // Four significant digits of seconds, two decimals at least.
  const int magnitude =
      std::isfinite(d) && d != 0.0 ? static_cast<int>(std::floor(std::log10(std::fabs(d)))) : 0;
  t.duration_input = fmt::format("%.{}f", std::clamp(3 - magnitude, 2, 12));
  const int digits = centre_time_digits(centre_time_s, d);
  t.centre_time =
      imgui_utils::utc_time_text(centre_time_s, strings.center_time_format.c_str(), digits);
  t.centre_time_input = fmt::format("%.{}f", digits);
  return t;
}

}  // namespace tolvane
