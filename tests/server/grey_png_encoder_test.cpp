// The stages' grey PNG encoder stores the bytes OpenCV's encoder stores, image after image on one
// thread (its kept blocks reused across sizes), and refuses what it cannot store.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/server/levels/grey_png_encoder.hpp"

namespace tolvane {
namespace {

// Draws uniform values from low up to, but not including, high, seeded from the size so that equal
// sizes give equal pixels; a 4 by 8 image seeds 31684.
cv::Mat grey_noise(int rows, int cols, int low, int high) {
  cv::Mat m(rows, cols, CV_8U);
  cv::RNG rng(static_cast<uint64_t>(rows) * 7919 + static_cast<uint64_t>(cols));
  rng.fill(m, cv::RNG::UNIFORM, low, high);
  return m;
}

TEST(GreyPngEncoder, StoresTheBytesOfOpenCvsEncoderImageAfterImage) {
  cv::Mat ramp(300, 1030, CV_8U);
  for (int r = 0; r < ramp.rows; ++r) {
    // Values past 255 wrap: at row 299, column 1029 the sum 1328 over 5 is 265, which is stored as
    // 9.
    for (int c = 0; c < ramp.cols; ++c) ramp.at<uint8_t>(r, c) = static_cast<uint8_t>((r + c) / 5);
  }
  cv::Mat coverage(1024, 1024, CV_8U, cv::Scalar(255));
  coverage(cv::Rect(0, 700, 1024, 324)).setTo(0);
  // Used whole, then as a 200 by 100 view whose rows lie 1024 bytes apart, and again as the last
  // case.
  const cv::Mat parent = grey_noise(1024, 1024, 90, 140);
  const struct {
    const char* what;
    cv::Mat image;
  } cases[] = {
      {"one pixel", cv::Mat(1, 1, CV_8U, cv::Scalar(7))},
      {"narrow tile", grey_noise(4, 8, 0, 256)},
      {"odd tile", grey_noise(6, 56, 0, 256)},
      {"tile of noise", parent},
      {"coverage with an uncovered band", coverage},
      {"ramp", ramp},
      {"a view into a larger image", parent(cv::Rect(3, 5, 200, 100))},
      {"small again after large", grey_noise(9, 13, 100, 110)},
      {"the tile of noise again", parent},
  };
  // Both buffers are reused without clearing, so each call must replace whatever a larger earlier
  // image left.
  std::vector<uint8_t> ours;
  std::vector<uint8_t> theirs;
  for (const auto& c : cases) {
    encode_grey_tile_png(c.image, ours);
    ASSERT_TRUE(cv::imencode(".png", c.image, theirs)) << c.what;
    EXPECT_EQ(ours, theirs) << c.what;
  }
}

TEST(GreyPngEncoder, RefusesImagesItCannotStore) {
  std::vector<uint8_t> out{1, 2, 3};
  for (const cv::Mat& image : {cv::Mat(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)),
                               cv::Mat(4, 4, CV_16U, cv::Scalar(9)), cv::Mat(4, 4, CV_32F)}) {
    // Only the exception type is checked; what happens to the prefilled bytes in out is not.
    EXPECT_THROW(encode_grey_tile_png(image, out), std::invalid_argument);
  }
}

}  // namespace
}  // namespace tolvane
