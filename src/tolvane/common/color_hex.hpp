#pragma once
// Colours as "#RRGGBB" or "#RRGGBBAA" texts, the form overlay settings files keep them in. The
// colour value is OpenCV's order: blue, green, red, alpha, each 0 to 255. Stateless; any thread.
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace tolvane {

// "#RRGGBB" (alpha 255) or "#RRGGBBAA". Each pair is read like a stream reads hex: it stops at the
// first character that is not a hex digit, and a pair that does not start with one gives 0
// ("#GG0000" is red 0). Any other text, the empty one included, gives opaque black. Never fails.
cv::Scalar hex_to_color(std::string_view text);

// "#RRGGBBAA" with upper-case digits. Each component is truncated toward zero; a value outside
// 0..255 (or NaN, as 0) is held to the nearest end, so the text always reads back as a colour.
std::string color_to_hex(const cv::Scalar& color);

}  // namespace tolvane
