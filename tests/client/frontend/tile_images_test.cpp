// Tile images read as outside input: a chunk's images are decoded only when their PNG header
// declares the tile's size and type. OpenCV decodes any format it knows at whatever size its header
// declares (up to 2^30 pixels), so anything else must be refused from the header, before a pixel
// is allocated: another format, another size, another colour type or depth.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/imgcodecs.hpp>

#include "client/frontend/png_bytes.hpp"
#include "support/viewer_logs.hpp"
#include "tolvane/client/frontend/iq_plane.hpp"
#include "tolvane/client/frontend/plane.hpp"
#include "tolvane/common/collection/png_reader.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"

namespace tolvane {
namespace {

using testing::crc32_of;
using testing::put_u32;

using testing::unique_name;
using testing::viewer_logs;

std::vector<uint8_t> encoded(const char* ext, const cv::Mat& image) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(cv::imencode(ext, image, out)) << ext;
  return out;
}

// A valid PNG of `image` whose header then declares `width` x `height` (its CRC made to match):
// the data no longer fit, but a decoder that trusts the header allocates the declared size.
std::vector<uint8_t> png_declaring(const cv::Mat& image, uint32_t width, uint32_t height) {
  std::vector<uint8_t> png = encoded(".png", image);
  put_u32(png.data() + 16, width);
  put_u32(png.data() + 20, height);
  put_u32(png.data() + 29, crc32_of(png.data() + 12, 17));  // type and the 13 bytes of IHDR
  return png;
}

TEST(TileImages, HeaderCheckNamesWhatTheHeaderDeclares) {
  const cv::Mat grey(8, 16, CV_8UC1, cv::Scalar(3));
  const cv::Mat rgba(8, 16, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int channels;
    std::string problem;
  };
  const Case cases[] = {
      {"grey tile", encoded(".png", grey), 1, ""},
      {"RGBA tile", encoded(".png", rgba), 4, ""},
      {"PGM of the tile's size", encoded(".pgm", grey), 1, "Decoded x has wrong height: 0 != 8"},
      {"garbage", std::vector<uint8_t>(100, 0x89), 1, "Decoded x has wrong height: 0 != 8"},
      {"empty", {}, 1, "Decoded x has wrong height: 0 != 8"},
      {"declaring 32768 x 32768", png_declaring(grey, 32768, 32768), 1,
       "Decoded x has wrong height: 32768 != 8"},
      {"declaring a wider tile", png_declaring(grey, 17, 8), 1,
       "Decoded x has wrong width: 17 != 16"},
      {"RGB for grey", encoded(".png", cv::Mat(8, 16, CV_8UC3)), 1,
       "Decoded x has 3 channels of 8 bits, not 1 8-bit channels"},
      {"16-bit grey", encoded(".png", cv::Mat(8, 16, CV_16UC1, cv::Scalar(300))), 1,
       "Decoded x has 1 channels of 16 bits, not 1 8-bit channels"},
      {"grey for RGBA", encoded(".png", grey), 4,
       "Decoded x has 1 channels of 8 bits, not 4 8-bit channels"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(png_tile_problem(c.bytes.data(), c.bytes.size(), 16, 8, c.channels, "x"), c.problem)
        << c.name;
  }
}

struct TdsChunkBytes {
  flatbuffers::FlatBufferBuilder fbb;
  const fb::TdsChunk* table = nullptr;
  TdsChunkBytes(const std::vector<uint8_t>& peak, const std::vector<uint8_t>& mask) {
    build_tds_chunk(fbb, 0, 0, 0, 0, 10.0f, 0.0f, peak, peak, mask);
    table = verify_tds_chunk(fbb.GetBufferPointer(), fbb.GetSize()).value();
  }
};

// Each of these decodes with OpenCV to an 8-bit grey image of the tile's size (a PGM as it is, an
// RGB or 16-bit PNG converted), so only the header check refuses them.
TEST(TileImages, PowerTilesOfAnotherFormatOrTypeAreRefused) {
  viewer_logs();
  const TileSize tile{16, 8};
  const cv::Mat grey(8, 16, CV_8UC1, cv::Scalar(200));
  const std::vector<uint8_t> good = encoded(".png", grey);
  struct Case {
    const char* name;
    std::vector<uint8_t> peak, mask;
    std::string error;  // empty: placed
  };
  const Case cases[] = {
      {"grey PNGs", good, good, ""},
      {"PGM spectrum", encoded(".pgm", grey), good, "Decoded spectrum has wrong height: 0 != 8"},
      {"BMP mask", good, encoded(".bmp", grey), "Decoded mask has wrong height: 0 != 8"},
      {"RGB spectrum", encoded(".png", cv::Mat(8, 16, CV_8UC3, cv::Scalar::all(200))), good,
       "Decoded spectrum has 3 channels of 8 bits, not 1 8-bit channels"},
      {"16-bit mask", good, encoded(".png", cv::Mat(8, 16, CV_16UC1, cv::Scalar(65535))),
       "Decoded mask has 1 channels of 16 bits, not 1 8-bit channels"},
      {"spectrum declaring 32768 x 32768", png_declaring(grey, 32768, 32768), good,
       "Decoded spectrum has wrong height: 32768 != 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaneContent content(tile, unique_name("tile-images"));
    content.set_slice({});
    const TdsChunkBytes chunk(c.peak, c.mask);
    EXPECT_EQ(PlaneContent::tds_images_problem(*chunk.table, tile), c.error);
    try {
      content.set_tds_data(*chunk.table);
      EXPECT_EQ(c.error, "") << "placed";
      EXPECT_EQ(cv::countNonZero(content.mask), 8 * 16);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "PlaneContent::set_tds_data: " + c.error);
      EXPECT_EQ(cv::countNonZero(content.mask), 0);
    }
  }
}

// The IQ tile's check goes through the plane's own entry points, whatever decoder they use.
TEST(TileImages, IqTilesOfAnotherFormatOrSizeAreRefused) {
  viewer_logs();
  const TileSize tile{16, 8};
  const cv::Mat rgba(8, 16, CV_8UC4, cv::Scalar(200, 200, 10, 20));
  const cv::Mat grey(8, 16, CV_8UC1, cv::Scalar(255));
  const std::vector<uint8_t> good = encoded(".png", rgba);
  const std::vector<uint8_t> mask = encoded(".png", grey);
  struct Case {
    const char* name;
    std::vector<uint8_t> iq, mask;
    std::string why;  // empty: decoded
  };
  const Case cases[] = {
      {"PNGs", good, mask, ""},
      {"TIFF of four channels", encoded(".tiff", rgba), mask,
       "IQPlaneContent::set_iq_data: Decoded spectrum has wrong height: 0 != 8"},
      {"declaring 32768 x 32768", png_declaring(rgba, 32768, 32768), mask,
       "IQPlaneContent::set_iq_data: Decoded spectrum has wrong height: 32768 != 8"},
      {"mask declaring a wider tile", good, png_declaring(grey, 4096, 8),
       "IQPlaneContent::set_iq_data: Decoded mask has wrong width: 4096 != 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flatbuffers::FlatBufferBuilder fbb;
    build_iqs_chunk(fbb, 0, 0, 0, 0, PrecTime(0.0), 0.0, 10.0f, 0.0f, c.iq, c.mask);
    const fb::IqsChunk* chunk = verify_iqs_chunk(fbb.GetBufferPointer(), fbb.GetSize()).value();
    DecodedIQTile decoded;
    std::string why;
    EXPECT_EQ(IQPlaneContent::decode_iq_tile(*chunk, tile, decoded, why), c.why.empty());
    EXPECT_EQ(why, c.why);

    IQPlaneContent content(tile, unique_name("iq-images"));
    const TDCMetadata m({}, true, false, false, 0, 64, 32, tile, 1000.0, 1.0);
    content.set_slices({IQSlice{}}, m);
    if (c.why.empty()) {
      content.set_iq_data(*chunk, 0);
      EXPECT_GT(cv::countNonZero(content.masks[0]), 0);
    } else {
      EXPECT_THROW(content.set_iq_data(*chunk, 0), std::runtime_error);
      EXPECT_EQ(cv::countNonZero(content.masks[0]), 0);
    }
  }
}

}  // namespace
}  // namespace tolvane
