// The stages' PNG writer and reader: what the writer writes decodes (with OpenCV, as the Explorer
// reads tiles, and with the stages' reader) to the image it was given, for every filter, grey and
// four-channel images and sizes down to one pixel; other image types are refused. The reader reads
// what OpenCV reads.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/common/collection/png_reader.hpp"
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
        // OpenCV's decoder and the stages' reader (its own path for grey images).
        for (const cv::Mat& back :
             {cv::imdecode(png, cv::IMREAD_UNCHANGED), decode_png(png.data(), png.size())}) {
          ASSERT_EQ(back.type(), image.type()) << s.rows << "x" << s.cols;
          ASSERT_EQ(back.size(), image.size());
          EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0)
              << s.rows << "x" << s.cols << " filter " << static_cast<int>(filter) << " level "
              << level;
        }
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

// The reader takes PNGs of other writers too (OpenCV's, 16-bit, with several IDAT chunks through
// OpenCV), reads what OpenCV reads, and gives nothing for damaged bytes.
TEST(PngReader, ReadsWhatOpenCvReadsAndNothingDamaged) {
  cv::RNG rng(11);
  cv::Mat grey(300, 257, CV_8UC1), wide(9, 5, CV_16UC1), colour(4, 6, CV_8UC3);
  rng.fill(grey, cv::RNG::UNIFORM, 0, 256);
  rng.fill(wide, cv::RNG::UNIFORM, 0, 65536);
  rng.fill(colour, cv::RNG::UNIFORM, 0, 256);
  for (const cv::Mat& image : {grey, wide, colour}) {
    for (const int strategy : {cv::IMWRITE_PNG_STRATEGY_DEFAULT, cv::IMWRITE_PNG_STRATEGY_RLE}) {
      std::vector<uint8_t> png;
      ASSERT_TRUE(cv::imencode(".png", image, png, {cv::IMWRITE_PNG_STRATEGY, strategy}));
      const cv::Mat back = decode_png(png.data(), png.size());
      ASSERT_EQ(back.type(), image.type());
      EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
    }
  }
  std::vector<uint8_t> png;
  encode_png(grey, png);
  // A flipped bit inside the image data (its CRC no longer matches), a cut stream, no bytes.
  std::vector<uint8_t> flipped = png;
  flipped[png.size() / 2] ^= 0x10;
  const std::vector<uint8_t> cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  EXPECT_TRUE(decode_png(flipped.data(), flipped.size()).empty());
  EXPECT_TRUE(decode_png(cut.data(), cut.size()).empty());
  EXPECT_TRUE(decode_png(png.data(), 0).empty());
}

// The header is read as declared, before any decoding: sizes and types of what OpenCV and the
// stages write, nothing for bytes that are no PNG or end inside the header.
TEST(PngReader, TheHeaderSaysWhatTheImageIs) {
  const struct {
    cv::Mat image;
    uint8_t colour_type;
    int channels;
  } cases[] = {{cv::Mat(3, 5, CV_8UC1, cv::Scalar(1)), 0, 1},
               {cv::Mat(2, 7, CV_8UC4, cv::Scalar(1, 2, 3, 4)), 6, 4},
               {cv::Mat(4, 1, CV_8UC3, cv::Scalar(9, 8, 7)), 2, 3}};
  for (const auto& c : cases) {
    std::vector<uint8_t> png;
    ASSERT_TRUE(cv::imencode(".png", c.image, png));
    const auto header = read_png_header(png.data(), png.size());
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->width, static_cast<uint32_t>(c.image.cols));
    EXPECT_EQ(header->height, static_cast<uint32_t>(c.image.rows));
    EXPECT_EQ(header->bit_depth, 8);
    EXPECT_EQ(header->colour_type, c.colour_type);
    EXPECT_EQ(header->interlace, 0);
    EXPECT_EQ(header->channels(), c.channels);
    EXPECT_FALSE(read_png_header(png.data(), 28).has_value()) << "ends inside the header";
  }
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(8, 8, CV_8UC1, cv::Scalar(3)), jpeg));
  EXPECT_FALSE(read_png_header(jpeg.data(), jpeg.size()).has_value());
  EXPECT_FALSE(read_png_header(nullptr, 0).has_value());
}

TEST(PngWriter, RefusesImagesItCannotStore) {
  std::vector<uint8_t> png;
  EXPECT_THROW(encode_png(cv::Mat(), png), std::invalid_argument);
  EXPECT_THROW(encode_png(cv::Mat(2, 2, CV_16UC1, cv::Scalar(1)), png), std::invalid_argument);
  EXPECT_THROW(encode_png(cv::Mat(2, 2, CV_8UC3, cv::Scalar(1)), png), std::invalid_argument);
}

}  // namespace
}  // namespace tolvane
