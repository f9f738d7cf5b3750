// The stages' PNG writer: what it writes decodes (with OpenCV, as the stages and the Explorer
// read tiles) to the image it was given, for every filter, grey and four-channel images and
// sizes down to one pixel; other image types are refused.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/server/level_0/png_writer.hpp"

namespace tolvane {
namespace {

TEST(PngWriter, EveryFilterDecodesToTheImageItWasGiven) {
  cv::RNG rng(7);
  const struct {
    int rows, cols, type;
  } shapes[] = {{1, 1, CV_8UC1}, {3, 5, CV_8UC1}, {64, 33, CV_8UC1},
                {1, 1, CV_8UC4}, {7, 3, CV_8UC4}, {32, 17, CV_8UC4}};
  for (const auto& s : shapes) {
    cv::Mat image(s.rows, s.cols, s.type);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    // A constant band, a ramp and the extremes, where filters and runs matter.
    image.row(0).setTo(cv::Scalar::all(255));
    if (s.rows > 2) image.row(s.rows - 1).setTo(cv::Scalar::all(0));
    for (const auto filter :
         {PngFilter::NONE, PngFilter::SUB, PngFilter::UP, PngFilter::AVERAGE, PngFilter::PAETH}) {
      for (const int level : {1, 6, 12}) {
        std::vector<uint8_t> png;
        encode_png(image, png, level, filter);
        const cv::Mat back = cv::imdecode(png, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(back.type(), image.type()) << s.rows << "x" << s.cols;
        ASSERT_EQ(back.size(), image.size());
        EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0)
            << s.rows << "x" << s.cols << " filter " << static_cast<int>(filter) << " level "
            << level;
      }
    }
  }
}

TEST(PngWriter, AFourChannelImageIsStoredAsOpenCvStoresIt) {
  // A four-channel image is BGRA in OpenCV and RGBA in the file, as imencode writes it.
  cv::Mat image(2, 2, CV_8UC4, cv::Scalar(10, 20, 30, 40));
  std::vector<uint8_t> ours, theirs;
  encode_png(image, ours);
  cv::imencode(".png", image, theirs);
  const cv::Mat a = cv::imdecode(ours, cv::IMREAD_UNCHANGED);
  const cv::Mat b = cv::imdecode(theirs, cv::IMREAD_UNCHANGED);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

TEST(PngWriter, RefusesImagesItCannotStore) {
  std::vector<uint8_t> png;
  EXPECT_THROW(encode_png(cv::Mat(), png), std::invalid_argument);
  EXPECT_THROW(encode_png(cv::Mat(2, 2, CV_16UC1, cv::Scalar(1)), png), std::invalid_argument);
  EXPECT_THROW(encode_png(cv::Mat(2, 2, CV_8UC3, cv::Scalar(1)), png), std::invalid_argument);
}

}  // namespace
}  // namespace tolvane
