// The PNG reader's band decode: every band of images written with each filter (and OpenCV's
// adaptive choice) equals the whole decode cut to the band; other PNGs go through OpenCV; images
// whose header declares another shape, and damaged bytes, are refused without pixel memory.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/common/collection/png_reader.hpp"
#include "tolvane/server/level_0/png_writer.hpp"

namespace tolvane {
namespace {

PngShape shape_of(const cv::Mat& image) {
  return {.width = image.cols, .height = image.rows, .channels = image.channels()};
}

// The bands a tile read takes: whole, inside, touching each edge, one pixel, one row, one column.
std::vector<PngBand> bands_of(int rows, int cols) {
  return {{0, rows, 0, cols},
          {rows / 3, rows - rows / 4, cols / 5, cols - cols / 3},
          {rows - 1, rows, cols - 1, cols},
          {0, 1, 0, 1},
          {rows / 2, rows / 2 + 1, 0, cols},
          {0, rows, cols / 2, cols / 2 + 1}};
}

void expect_bands_equal_whole(const std::vector<uint8_t>& png, const cv::Mat& image,
                              const char* what) {
  for (const PngBand& b : bands_of(image.rows, image.cols)) {
    cv::Mat band;
    ASSERT_TRUE(decode_png_band(png.data(), png.size(), shape_of(image), b, band))
        << what << " rows " << b.row_begin << "-" << b.row_end << " cols " << b.col_begin << "-"
        << b.col_end;
    const cv::Mat want =
        image(cv::Range(b.row_begin, b.row_end), cv::Range(b.col_begin, b.col_end));
    ASSERT_EQ(band.type(), want.type()) << what;
    ASSERT_EQ(band.size(), want.size()) << what;
    EXPECT_EQ(cv::norm(band, want, cv::NORM_INF), 0.0)
        << what << " rows " << b.row_begin << "-" << b.row_end << " cols " << b.col_begin << "-"
        << b.col_end;
  }
}

TEST(PngBand, EveryBandOfEveryFilterIsTheWholeImageCut) {
  cv::RNG rng(5);
  for (const int type : {CV_8UC1, CV_8UC4}) {
    cv::Mat image(37, 29, type);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    image.row(3).setTo(cv::Scalar::all(200));  // a run, where filters differ most
    for (const auto filter :
         {PngFilter::NONE, PngFilter::SUB, PngFilter::UP, PngFilter::AVERAGE, PngFilter::PAETH}) {
      SCOPED_TRACE(static_cast<int>(filter));
      std::vector<uint8_t> png;
      encode_png(image, png, 6, filter);
      expect_bands_equal_whole(png, image, "one filter");
    }
    // The stages' own encoder, and OpenCV's default (its filters change from row to row).
    std::vector<uint8_t> png;
    encode_tile_png(image, png);
    expect_bands_equal_whole(png, image, "tile encoder");
    ASSERT_TRUE(cv::imencode(".png", image, png));
    expect_bands_equal_whole(png, image, "OpenCV default");
  }
  cv::Mat colour(9, 11, CV_8UC3);
  rng.fill(colour, cv::RNG::UNIFORM, 0, 256);
  std::vector<uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", colour, png));
  expect_bands_equal_whole(png, colour, "BGR");
}

// A copy of `png` with a chunk inserted before its first IDAT.
std::vector<uint8_t> with_chunk(const std::vector<uint8_t>& png, const char* type,
                                const std::vector<uint8_t>& body) {
  auto crc32 = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
  };
  std::vector<uint8_t> chunk;
  be32(chunk, static_cast<uint32_t>(body.size()));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), body.begin(), body.end());
  be32(chunk, crc32(chunk.data() + 4, body.size() + 4));
  const size_t at = 8 + 25;  // after the signature and IHDR
  std::vector<uint8_t> out(png.begin(), png.begin() + static_cast<long>(at));
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + static_cast<long>(at), png.end());
  return out;
}

TEST(PngBand, PngsTheFastPathLeavesGoThroughOpenCv) {
  cv::RNG rng(9);
  cv::Mat image(12, 10, CV_8UC4);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  std::vector<uint8_t> png;
  encode_png(image, png, 6, PngFilter::PAETH);
  // A suggested palette: a critical chunk the fast path does not read, valid for RGBA.
  std::vector<uint8_t> palette(3 * 4);
  for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<uint8_t>(i * 20);
  const std::vector<uint8_t> with_palette = with_chunk(png, "PLTE", palette);
  ASSERT_FALSE(cv::imdecode(with_palette, cv::IMREAD_UNCHANGED).empty());
  expect_bands_equal_whole(with_palette, image, "with a palette");
}

TEST(PngBand, ImagesOfAnotherShapeAndDamagedBytesAreRefusedWithoutPixels) {
  cv::RNG rng(3);
  cv::Mat image(40, 30, CV_8UC4);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  std::vector<uint8_t> png;
  encode_png(image, png, 6, PngFilter::SUB);
  std::vector<uint8_t> wide;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(40, 30, CV_16UC4, cv::Scalar::all(7)), wide));
  std::vector<uint8_t> flipped = png;
  flipped[png.size() / 2] ^= 0x10;
  const std::vector<uint8_t> cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  const PngShape tile{.width = 30, .height = 40, .channels = 4};
  const PngBand band{.row_begin = 5, .row_end = 9, .col_begin = 2, .col_end = 6};
  const struct {
    const char* what;
    const std::vector<uint8_t>& bytes;
    PngShape shape;
    PngBand band;
  } cases[] = {
      {"another height", png, {30, 41, 4}, band},
      {"another width", png, {31, 40, 4}, band},
      {"another channel count", png, {30, 40, 1}, band},
      {"16 bits", wide, tile, band},
      {"a band past the last row", png, tile, {38, 41, 0, 4}},
      {"an empty band", png, tile, {5, 5, 0, 4}},
      {"a flipped bit", flipped, tile, band},
      {"a cut stream", cut, tile, band},
  };
  for (const auto& c : cases) {
    cv::Mat out;
    EXPECT_FALSE(decode_png_band(c.bytes.data(), c.bytes.size(), c.shape, c.band, out)) << c.what;
    if (c.bytes.size() == png.size() && c.bytes[png.size() / 2] == png[png.size() / 2]) {
      EXPECT_TRUE(out.empty()) << c.what << ": refused by its header, before any pixel";
    }
  }
  cv::Mat out;
  EXPECT_FALSE(decode_png_band(nullptr, 0, tile, band, out));
}

TEST(PngBand, NoFlippedBitPassesForAnotherImage) {
  // Every bit of a small tile flipped in turn: the band decode refuses, or gives the image's own
  // band (a flip that changes nothing the decoder reads), and never reads outside the bytes.
  cv::RNG rng(13);
  cv::Mat image(6, 5, CV_8UC4);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  std::vector<uint8_t> png;
  encode_png(image, png, 6, PngFilter::PAETH);
  const PngBand band{.row_begin = 2, .row_end = 5, .col_begin = 1, .col_end = 4};
  const cv::Mat want = image(cv::Range(2, 5), cv::Range(1, 4));
  int refused = 0;
  for (size_t at = 0; at < png.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> flipped = png;
      flipped[at] ^= static_cast<uint8_t>(1u << bit);
      cv::Mat out;
      if (!decode_png_band(flipped.data(), flipped.size(), shape_of(image), band, out)) {
        ++refused;
        continue;
      }
      ASSERT_EQ(cv::norm(out, want, cv::NORM_INF), 0.0) << "byte " << at << " bit " << bit;
    }
  }
  EXPECT_GT(refused, static_cast<int>(png.size()) * 7);
}

}  // namespace
}  // namespace tolvane
