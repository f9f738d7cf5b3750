/*
 * Converts between "#RRGGBB[AA]" texts and OpenCV colour scalars, reading hex pairs digit by digit
 * and holding each component to 0..255 when printing.
 */
#include "tolvane/common/color_hex.hpp"

#include <fmt/format.h>

namespace tolvane {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The leading hex digits of a two-character pair; 0 when it does not start with one.
double read_pair(std::string_view pair) {
  int value = 0;
  for (char c : pair) {
    const int d = hex_digit(c);
    // A non-hex character ends the pair: "1G" gives 1, and "G1" gives 0.
    if (d < 0) break;
    value = value * 16 + d;
  }
  return value;
}

int component(double v) {
  // !(v > 0.0) also catches NaN, for which every comparison is false.
  if (!(v > 0.0)) return 0;  // negative, zero or NaN
  if (v >= 255.0) return 255;
  return static_cast<int>(v);  // truncated toward zero
}

}  // namespace

cv::Scalar hex_to_color(std::string_view text) {
  if (text.empty() || text[0] != '#' || (text.size() != 7 && text.size() != 9)) {
    return cv::Scalar(0, 0, 0, 255);
  }
  const double red = read_pair(text.substr(1, 2));
  const double green = read_pair(text.substr(3, 2));
  const double blue = read_pair(text.substr(5, 2));
  const double alpha = text.size() == 9 ? read_pair(text.substr(7, 2)) : 255.0;
  // The text is in red, green, blue order; the scalar stores blue first.
  return cv::Scalar(blue, green, red, alpha);
}

std::string color_to_hex(const cv::Scalar& color) {
  // Indexes 2, 1, 0 and 3 turn OpenCV's blue, green, red, alpha back into RRGGBBAA; 300.7 prints
  // as FF and 12.9 as 0C.
  return fmt::format("#{:02X}{:02X}{:02X}{:02X}", component(color[2]), component(color[1]),
                     component(color[0]), component(color[3]));
}

}  // namespace tolvane
