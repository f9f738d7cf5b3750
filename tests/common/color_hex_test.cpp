// Colour texts of overlay settings.
#include "tolvane/common/color_hex.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace tolvane;

namespace {

// Blue, green, red, alpha, as OpenCV holds them.
void expect_color(const cv::Scalar& got, const cv::Scalar& want, const std::string& text) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], want[i]) << "'" << text << "' component " << i;
}

}  // namespace

TEST(ViewerHelpers, HexToColorReadsPairsLikeAStream) {
  struct Case {
    std::string text;
    cv::Scalar bgra;
  };
  const cv::Scalar black(0, 0, 0, 255);
  const std::vector<Case> cases = {
      {"#FF000080", {0, 0, 255, 128}},
      {"#00FF00", {0, 255, 0, 255}},  // no alpha pair: opaque
      {"#0a1B2c3D", {44, 27, 10, 61}},
      {"", black},
      {"FF0000", black},               // no '#'
      {"#FFF", black},                 // neither 7 nor 9 characters
      {"#FF00000", black},             // 8 characters
      {"#GG0000", {0, 0, 0, 255}},     // a pair that does not start with a hex digit is 0
      {"#F G-10 0", {16, 0, 15, 0}},   // reading stops at the first non-digit: "F " is 15
      {"#-1 +1FFF", {31, 0, 0, 255}},  // no sign read, no blank skipped: "-1" and " +" are 0
  };
  for (const auto& c : cases) expect_color(hex_to_color(c.text), c.bgra, c.text);
}

TEST(ViewerHelpers, ColorToHexWritesUpperCaseRgbaAndRoundTrips) {
  EXPECT_EQ(color_to_hex(cv::Scalar(16, 32, 255, 255)), "#FF2010FF");
  EXPECT_EQ(color_to_hex(cv::Scalar(0.9, 15.99, 1, 0)), "#010F0000");  // truncated
  // Outside 0..255 (never made by hex_to_color) is held to the nearest end, so the text stays one
  // colour long.
  EXPECT_EQ(color_to_hex(cv::Scalar(-3, 300, std::numeric_limits<double>::quiet_NaN(), 255)),
            "#00FF00FF");
  for (const std::string text : {"#000000FF", "#FFFFFFFF", "#12345678", "#ABCDEF00", "#7F80017E"}) {
    EXPECT_EQ(color_to_hex(hex_to_color(text)), text);
  }
  EXPECT_EQ(color_to_hex(hex_to_color("#abcdef")), "#ABCDEFFF");
}
