// Placement of spectrum batches into level-0 power tiles and IQ tiles.
#include <cmath>
#include <complex>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/scratch_dir.hpp"
#include "tolvane/server/level_0/axis_warp.hpp"
#include "tolvane/server/level_0/guppi_to_spectrum.hpp"
#include "tolvane/server/level_0/iq_plane.hpp"
#include "tolvane/server/level_0/iq_tile.hpp"
#include "tolvane/server/level_0/plane.hpp"
#include "tolvane/server/level_0/tile_0.hpp"
#include "tolvane/server/level_0/tile_0_writer.hpp"

using namespace tolvane;

namespace {

// A tile's image as the writer reads it: the rows the tile's current use has not reached are
// zeros.
cv::Mat as_stored(const cv::Mat& image, const TileRows& rows) {
  cv::Mat out = cv::Mat::zeros(image.size(), image.type());
  rows.forEachRun(true, [&](int64_t first, int64_t end) {
    const cv::Range r(static_cast<int>(first), static_cast<int>(end));
    image.rowRange(r).copyTo(out.rowRange(r));
  });
  return out;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A smooth, non-constant batch so that interpolation errors show.
cv::Mat smooth_batch(int rows, int cols) {
  cv::Mat m(rows, cols, CV_32F);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c)
      m.at<float>(r, c) = 10.0f + 3.0f * r + 0.5f * c + std::sin(0.3f * c);
  }
  return m;
}

struct WarpCase {
  const char* name;
  double x_offset_px;  // batch's lower edge relative to the tile's, in tile pixels
  double y_offset_px;  // batch's first row relative to the tile's, in tile rows
  double x_scale;      // tile pixels per batch column
};

// Listed by name and offsets in the test output (gtest would print the struct's bytes).
void PrintTo(const WarpCase& wc, std::ostream* os) {
  *os << wc.name << " (x " << wc.x_offset_px << " px, y " << wc.y_offset_px << " rows, scale "
      << wc.x_scale << ")";
}

class Tile0WarpTest : public ::testing::TestWithParam<WarpCase> {};

// The placement must equal a full-tile affine warp (bilinear, zero border). Offsets are multiples
// of 1/32 pixel, where the affine warp's fixed-point coordinates are exact.
TEST_P(Tile0WarpTest, MatchesFullTileAffineWarp) {
  const auto p = GetParam();
  const int height = 32, width = 64, R = 10, L = 40;
  const double px_hz = 16.0;  // Hz per tile pixel
  const double gridF = width * px_hz;
  const PrecTime gridT(1.0);
  const double row_s = 1.0 / height;
  Tile0 tile(0, 0, gridT, gridF, height, width, spdlog::default_logger());
  const int64_t ti = 1000, fi = 7;
  tile.setIndex(ti, fi);
  const double f0 = fi * gridF + p.x_offset_px * px_hz;
  const PrecTime start = gridT * ti + PrecTime(p.y_offset_px * row_s);
  const cv::Mat power = smooth_batch(R, L);
  const cv::Mat mask(R, L, CV_8U, cv::Scalar(255));
  const double bandwidth = L * p.x_scale * px_hz;
  EXPECT_EQ(tile.addSpectrum(power, mask, start, f0, R * row_s, bandwidth), 0);

  // The same map as one affine warp of the columns the tile uses.
  const cv::Mat w = tile.warp();
  const double g = bandwidth / L;
  const int c0 = f0 < fi * gridF ? static_cast<int>(std::floor((fi * gridF - f0) / g)) : 0;
  const int c1 = std::min(L, static_cast<int>(std::ceil((fi * gridF + gridF - f0) / g)));
  cv::Mat expected_p, expected_m;
  cv::warpAffine(power.colRange(c0, c1), expected_p, w, cv::Size(width, height), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::warpAffine(mask.colRange(c0, c1), expected_m, w, cv::Size(width, height), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
  EXPECT_DOUBLE_EQ(w.at<double>(0, 1), 0.0);
  EXPECT_DOUBLE_EQ(w.at<double>(1, 0), 0.0);
  const cv::Mat power_found = as_stored(tile.power(), tile.rows());
  const cv::Mat mask_found = as_stored(tile.mask(), tile.rows());
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      ASSERT_NEAR(power_found.at<float>(r, c), expected_p.at<float>(r, c), 1e-3) << r << "," << c;
      ASSERT_NEAR(mask_found.at<uint8_t>(r, c), expected_m.at<uint8_t>(r, c), 1) << r << "," << c;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FractionalOffsets, Tile0WarpTest,
                         ::testing::Values(WarpCase{"quarter_and_half", 3.25, 2.5, 1.0},
                                           WarpCase{"band_starts_below_tile", -5.75, 0.125, 1.0},
                                           WarpCase{"double_scale", 0.5, 20.75, 2.0},
                                           WarpCase{"whole_pixels", 30.0, 0.0, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records what the plane hands to the writer without touching files.
struct PlaneFixture {
  tolvane::testing::ScratchDir dir;
  std::shared_ptr<Tile0Writer> writer =
      std::make_shared<Tile0Writer>(dir.path().string(), "b", -1.0, 2.0);
};

// The taps of one axis against their definition: every destination index whose source coordinate
// lies in (-1, n), with the bilinear weights of its two neighbours. Maps from extreme values (a
// damaged checkpoint's band edge, a scale beyond int range) give the same answer as ordinary ones.
TEST(AxisTapsTest, MatchTheirDefinitionForAnyMap) {
  struct Case {
    double scale, shift;
    int n, dst_len;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {2.0, 0.5, 3, 8},   {0.25, -1.0, 40, 8},       {-1.5, 7.0, 4, 8},         {1.0, 1e12, 4, 8},
      {1.0, -1e12, 4, 8}, {1e300, 0.0, 4, 8},        {-1e300, 3.0, 4, 8},       {1e-300, 2.0, 4, 8},
      {inf, 0.0, 4, 8},   {std::nan(""), 0.0, 4, 8}, {1.0, std::nan(""), 4, 8}, {1.0, 0.0, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scale " << c.scale << " shift " << c.shift);
    AxisTaps taps;
    taps.build(c.scale, c.shift, c.n, c.dst_len);
    std::vector<int> expected;
    if (std::isfinite(c.scale) && std::isfinite(c.shift) && c.scale != 0.0) {
      for (int d = 0; d < c.dst_len; ++d) {
        const double s = (d - c.shift) / c.scale;
        if (!(s > -1.0 && s < c.n)) continue;
        const double w = s - std::floor(s);
        const bool a_in = std::floor(s) >= 0 && w < 1.0;
        const bool b_in = std::floor(s) + 1 < c.n && w > 0.0;
        if (a_in || b_in) expected.push_back(d);
      }
    }
    EXPECT_EQ(taps.dst, expected);
    for (size_t k = 0; k < taps.dst.size(); ++k) {
      EXPECT_TRUE(taps.i0[k] >= 0 && taps.i0[k] < c.n && taps.i1[k] >= 0 && taps.i1[k] < c.n);
    }
  }
}

TEST(PlaneTest, ToneLandsInExpectedTileRowAndColumn) {
  PlaneFixture f;
  const int64_t nfft = 64, nchan = 2, batch = 10;
  const double rate = 2929687.5;
  const double row_period = (nfft / 2) / rate;
  const double bin = rate / nfft;
  const int64_t width = 32, height = 64;
  const double gridF = width * bin;
  const double lowest = 1000.0 * gridF;  // a tile edge
  auto g2s = std::make_shared<GuppiToSpectrum>(nfft, nfft / 2, nchan, batch, true, row_period,
                                               lowest, nchan * rate, spdlog::default_logger());
  // Channel 1, 5 bins above its centre: row column 64 + 32 + 5 = 101 -> tile 1003, column 5.
  auto block = std::make_shared<GuppiBlock>(false);
  const int64_t samples = nfft / 2 * (batch + 1);
  block->header.OBSNCHAN = nchan;
  block->header.NPOL = 2;
  block->header.channel_rate = rate;
  block->header.start_second = 1418086800;
  block->header.start_sample = 0;
  block->header.start_time = block->header.sample_time(0);
  block->shape = {nchan, samples, 2};
  block->scalars.assign(static_cast<size_t>(nchan * samples * 4), 0);
  for (int64_t t = 0; t < samples; ++t) {
    const double ph = 2.0 * M_PI * 5.0 * static_cast<double>(t) / nfft;
    const size_t e = static_cast<size_t>((1 * samples + t) * 2);
    block->scalars[2 * e] =
        static_cast<uint8_t>(static_cast<int8_t>(std::lround(100 * std::cos(ph))));
    block->scalars[2 * e + 1] =
        static_cast<uint8_t>(static_cast<int8_t>(std::lround(100 * std::sin(ph))));
  }
  g2s->splitBlock(block);
  int64_t pos = 0;
  bool full = false;
  while (!full) g2s->computeRow(pos, full);

  const PrecTime gridT(height * row_period);
  Plane plane(f.writer, gridT, gridF, height, width);
  const int64_t ti = static_cast<int64_t>(std::floor((g2s->StartTime() / gridT).to_double()));
  plane.setTimeIndex(ti);
  const int r = plane.addSpectrum(g2s, batch, 0);
  ASSERT_EQ(r & ~1, 0);
  ASSERT_EQ(plane.tiles().size(), 4u);
  const auto& tile = plane.tiles().at(1003);
  const double first_row = ((g2s->StartTime() - gridT * ti) / PrecTime(row_period)).to_double();
  const int row = static_cast<int>(std::ceil(first_row)) + 2;  // a fully covered row
  ASSERT_LT(row, height);
  EXPECT_EQ(tile->mask().at<uint8_t>(row, 5), 255);
  cv::Point where;
  cv::minMaxLoc(tile->power().row(row), nullptr, nullptr, nullptr, &where);
  EXPECT_EQ(where.x, 5);
  // Nothing comparable anywhere else.
  for (const auto& [fi, other] : plane.tiles()) {
    double mx = 0;
    cv::minMaxLoc(as_stored(other->power(), other->rows()), nullptr, &mx);
    if (fi != 1003) {
      EXPECT_LT(mx, tile->power().at<float>(row, 5) - 30.0);
    }
  }
  // Outside the batch's rows the tile holds nothing.
  EXPECT_EQ(as_stored(tile->mask(), tile->rows()).at<uint8_t>(static_cast<int>(first_row) + 12, 5),
            0);
}

TEST(PlaneTest, TimeBoundariesAndActiveRange) {
  PlaneFixture f;
  const PrecTime gridT(1.0);
  const int64_t height = 10, width = 16;
  const double gridF = 16.0;
  Plane plane(f.writer, gridT, gridF, height, width);
  plane.setTimeIndex(100);
  const cv::Mat p = smooth_batch(10, 64);
  const cv::Mat m(10, 64, CV_8U, cv::Scalar(255));
  // Starts exactly on the next row's boundary: 1, nothing placed.
  EXPECT_EQ(plane.addSpectrum(p, m, PrecTime(101.0), 0.1, 0.0, 64.0, 0), 1);
  EXPECT_TRUE(plane.tiles().empty());
  // Later inside the next row: too late.
  EXPECT_EQ(plane.addSpectrum(p, m, PrecTime(101.5), 0.1, 0.0, 64.0, 0), 2);
  // Ends before this row: too early.
  EXPECT_EQ(plane.addSpectrum(p, m, PrecTime(98.0), 0.1, 0.0, 64.0, 0), 16);
  // Ends exactly on this row's upper boundary: placed, and reaches into the next row.
  plane.setActiveRange(1, 2);
  EXPECT_EQ(plane.addSpectrum(p, m, PrecTime(100.0), 0.1, 0.0, 64.0, 0), 1);
  ASSERT_EQ(plane.tiles().size(), 2u);
  EXPECT_EQ(plane.tiles().begin()->first, 1);
  EXPECT_EQ(plane.tiles().rbegin()->first, 2);
  EXPECT_TRUE(plane.hasUnsavedData());
  // Released tiles are reused in release order and reset.
  const auto first = plane.tiles().begin()->second.get();
  plane.releaseTiles();
  EXPECT_EQ(plane.poolSize(), 2u);
  plane.setActiveRange(3, 1);
  EXPECT_EQ(plane.addSpectrum(p, m, PrecTime(100.0), 0.1, 0.0, 64.0, 0), 1);
  EXPECT_EQ(plane.tiles().at(3).get(), first);
  EXPECT_EQ(plane.tiles().at(3)->fi(), 3);
  EXPECT_EQ(plane.poolSize(), 1u);
  const auto [lo, hi] = plane.getMinMax();
  EXPECT_EQ(lo, std::numeric_limits<double>::max());
  EXPECT_EQ(hi, std::numeric_limits<double>::lowest());
}

// 2048 one-Hz columns over 1024-pixel tiles: two full tiles. When the band's top edge lies half a
// column above the third tile's edge, that tile gets nothing and is not kept.
TEST(PlaneTest, BandEndingJustAboveTileEdgeAddsNoTile) {
  PlaneFixture f;
  const double gridF = 1024.0;
  Plane plane(f.writer, PrecTime(1.0), gridF, 10, 1024);
  plane.setTimeIndex(0);
  const cv::Mat p(10, 2048, CV_32F, cv::Scalar(5.0f));
  const cv::Mat m(10, 2048, CV_8U, cv::Scalar(255));
  EXPECT_EQ(plane.addSpectrum(p, m, PrecTime(0.0), 0.05, 7 * gridF, 2048.0, 0), 0);
  ASSERT_EQ(plane.tiles().size(), 2u);
  EXPECT_EQ(cv::countNonZero(
                as_stored(plane.tiles().at(8)->mask(), plane.tiles().at(8)->rows()).col(1023)),
            5);  // the last column, half-height rows

  Plane shifted(f.writer, PrecTime(1.0), gridF, 10, 1024);
  shifted.setTimeIndex(0);
  EXPECT_EQ(shifted.addSpectrum(p, m, PrecTime(0.0), 0.05, 7 * gridF + 0.5, 2048.0, 0), 0);
  EXPECT_EQ(shifted.tiles().size(), 2u);
  EXPECT_EQ(shifted.poolSize(), 1u);
}

// A tile whose coverage never reaches 255 has no power value: the plane's range stays empty, but
// its chunk is still written.
TEST(PlaneTest, TileWithoutValidPixelDoesNotWidenPowerRange) {
  PlaneFixture f;
  Plane plane(f.writer, PrecTime(1.0), 16.0, 10, 16);
  plane.setTimeIndex(0);
  const cv::Mat p(1, 16, CV_32F, cv::Scalar(-40.0f));
  const cv::Mat m(1, 16, CV_8U, cv::Scalar(255));
  // One row straddling two tile rows: coverage 128 and 127.
  EXPECT_EQ(plane.addSpectrum(p, m, PrecTime(0.05), 0.1, 0.0, 16.0, 0), 0);
  plane.saveTiles();
  const auto [lo, hi] = plane.getMinMax();
  EXPECT_EQ(lo, std::numeric_limits<double>::max());
  EXPECT_EQ(hi, std::numeric_limits<double>::lowest());
  EXPECT_EQ(f.writer->getTDMPosition(), 88u);
  // A fully covered tile does count.
  const cv::Mat p2(10, 16, CV_32F, cv::Scalar(-40.0f));
  const cv::Mat m2(10, 16, CV_8U, cv::Scalar(255));
  plane.releaseTiles();
  // Ends on the row's upper edge: placed, and 1 says it reaches the next row.
  EXPECT_EQ(plane.addSpectrum(p2, m2, PrecTime(0.0), 0.1, 0.0, 16.0, 0), 1);
  plane.saveTiles();
  EXPECT_EQ(plane.getMinMax().first, -40.0);
}

// A tile back from the pool keeps nothing of its last use: reused for a batch that reaches half
// its rows, it is written byte for byte as a fresh tile holding that batch alone.
TEST(PlaneTest, RecycledTileIsWrittenAsAFreshOne) {
  PlaneFixture f;
  Plane plane(f.writer, PrecTime(1.0), 16.0, 10, 16);
  const cv::Mat full_power = smooth_batch(10, 16);
  const cv::Mat half_power = smooth_batch(5, 16) * -2.0;
  const cv::Mat full_mask(10, 16, CV_8U, cv::Scalar(255));
  const cv::Mat half_mask(5, 16, CV_8U, cv::Scalar(255));
  plane.setTimeIndex(0);
  EXPECT_EQ(plane.addSpectrum(full_power, full_mask, PrecTime(0.0), 0.1, 0.0, 16.0, 0), 1);
  plane.saveTiles();
  plane.releaseTiles();
  plane.setTimeIndex(1);
  EXPECT_EQ(plane.addSpectrum(half_power, half_mask, PrecTime(1.0), 0.1, 0.0, 16.0, 0), 0);
  ASSERT_EQ(plane.tiles().size(), 1u);
  EXPECT_EQ(plane.tiles().at(0)->rows().liveCount(), 5);
  plane.saveTiles();
  f.writer->close();

  // The same two tiles from whole images: the second with zeros below the batch.
  tolvane::testing::ScratchDir dir;
  Tile0Writer fresh(dir.path().string(), "b", -1.0, 2.0);
  double lo = 0.0, hi = 0.0;
  fresh.saveTile(0, 0, 0, 0, full_power, full_mask, lo, hi);
  cv::Mat power = cv::Mat::zeros(10, 16, CV_32F);
  cv::Mat mask = cv::Mat::zeros(10, 16, CV_8U);
  half_power.copyTo(power.rowRange(0, 5));
  half_mask.copyTo(mask.rowRange(0, 5));
  fresh.saveTile(1, 0, 0, 0, power, mask, lo, hi);
  fresh.close();
  EXPECT_EQ(file_bytes(f.writer->getTDSPath()), file_bytes(fresh.getTDSPath()));
  EXPECT_EQ(file_bytes(f.writer->getTDMPath()), file_bytes(fresh.getTDMPath()));
}

TEST(PlaneTest, InvalidGridThrows) {
  EXPECT_THROW(Plane(nullptr, PrecTime(0.0), 1.0, 1, 1), std::runtime_error);
  EXPECT_THROW(Plane(nullptr, PrecTime(1.0), 0.0, 1, 1), std::runtime_error);
  EXPECT_THROW(Tile0(1, 0, PrecTime(1.0), 1.0, 1, 1, spdlog::default_logger()), std::runtime_error);
}

// --- IQ ---

TEST(IQPlaneTest, DescendingChannelsMapToSegmentsAndTiles) {
  const double rate = 2929687.5;
  const int64_t nfft = 8, width = 4, height = 10;
  const double gridF = width * rate / nfft;
  const double row_period = (nfft / 2) / rate;
  IQPlane plane(nullptr, PrecTime(height * row_period), gridF, height, width, nfft, false);
  const double range[2] = {1.0e9, 1.0e9 + 2 * rate};
  plane.setActiveChannels(PrecTime(0.0), 10, 2, rate, 1.0e9, range);
  ASSERT_EQ(plane.channelBands().size(), 2u);
  EXPECT_DOUBLE_EQ(plane.channelBands().at(10).first, 1002929687.5);
  EXPECT_DOUBLE_EQ(plane.channelBands().at(10).second, 1005859375.0);
  EXPECT_DOUBLE_EQ(plane.channelBands().at(11).first, 1.0e9);

  // Each column holds its own index; segment 0 (columns 0..7) is channel 11.
  std::vector<cv::Mat> iq(2, cv::Mat(10, 2 * nfft, CV_32FC2));
  for (auto& m : iq) {
    m = cv::Mat(10, 2 * nfft, CV_32FC2);
    for (int r = 0; r < 10; ++r)
      for (int c = 0; c < 2 * nfft; ++c) m.at<cv::Vec2f>(r, c) = {static_cast<float>(c), 1.0f};
  }
  const cv::Mat mask(10, 2 * nfft, CV_8U, cv::Scalar(255));
  plane.setTimeIndexFrom(PrecTime(0.0));
  EXPECT_EQ(plane.addSpectrum(iq, mask, PrecTime(0.0), row_period, 0), 1);  // a whole row
  const auto& t11 = plane.tiles().at(11);
  const auto& t10 = plane.tiles().at(10);
  ASSERT_EQ(t11.size(), 2u);
  ASSERT_EQ(t10.size(), 2u);
  EXPECT_EQ(t11.at(0)->data()[0].at<cv::Vec2f>(3, 0)[0], 0.0f);
  EXPECT_EQ(t11.at(1)->data()[1].at<cv::Vec2f>(3, 3)[0], 7.0f);  // the channel's last bin
  EXPECT_EQ(t10.at(0)->data()[0].at<cv::Vec2f>(0, 0)[0], 8.0f);
  EXPECT_EQ(t10.at(1)->ci(), 10);
  EXPECT_EQ(cv::countNonZero(as_stored(t10.at(1)->mask(), t10.at(1)->rows())), 40);
  EXPECT_THROW(plane.setActiveChannels(PrecTime(0.0), 10, 2, rate, 1.0e9, range),
               std::runtime_error);
}

TEST(IQPlaneTest, BatchStartingAHairBeforeARowBoundaryMovesToTheNextRow) {
  // Batch starts are exact sample times while the row boundaries are multiples of a rounded grid
  // period, so far into a recording a batch that starts on a boundary can be computed a hair
  // before it. That batch belongs to the next row: the plane must say so, as the driver then
  // moves on and adds it again, and every row of every batch must land once.
  const double rate = 2929687.5;
  const int64_t nfft = 8, width = 4, height = 10, rows = height / 2;
  const double gridF = width * rate / nfft;
  const double row_period = (nfft / 2) / rate;
  IQPlane plane(nullptr, PrecTime(height * row_period), gridF, height, width, nfft, true);
  const double range[2] = {1.0e9, 1.0e9 + rate};
  plane.setActiveChannels(PrecTime(0.0), 3, 1, rate, 1.0e9, range);
  const cv::Mat mask(static_cast<int>(rows), nfft, CV_8U, cv::Scalar(255));
  const PrecTime batch_span(rows * row_period);
  const PrecTime hair(row_period * 1e-9);
  for (int64_t j = 0; j < 6; ++j) {
    SCOPED_TRACE(j);
    const std::vector<cv::Mat> iq(
        2, cv::Mat(static_cast<int>(rows), nfft, CV_32FC2, cv::Scalar(j + 1.0, 0.0)));
    const PrecTime start = j == 0 ? PrecTime(0.0) : batch_span * j - hair;
    int r = plane.addSpectrum(iq, mask, start, row_period, 0);
    if (j % 2 == 0 && j > 0) {
      ASSERT_EQ(r, kNextTimeRow);                           // it starts the next row
      for (const auto& [fi, tile] : plane.tiles().at(3)) {  // the full row is left as it was
        EXPECT_EQ(tile->data()[0].at<cv::Vec2f>(height - 1, 0)[0], static_cast<float>(j));
      }
      plane.releaseTiles();
      plane.nextTimeRow();
      r = plane.addSpectrum(iq, mask, start, row_period, 0);
    }
    ASSERT_EQ(r, kPlaced);
    ASSERT_EQ(plane.timeIndex(), j / 2);
    const auto& tiles = plane.tiles().at(3);
    ASSERT_EQ(tiles.size(), 2u);
    const int first = static_cast<int>(j % 2 * rows);
    for (const auto& [fi, tile] : tiles) {
      EXPECT_EQ(cv::countNonZero(as_stored(tile->mask(), tile->rows())), (first + rows) * width);
      EXPECT_EQ(tile->data()[1].at<cv::Vec2f>(first, 0)[0], j + 1.0f);
      EXPECT_EQ(tile->data()[0].at<cv::Vec2f>(first + rows - 1, width - 1)[0], j + 1.0f);
    }
  }
}

TEST(IQTileTest, PlacementMustBeWholePixelTranslation) {
  const PrecTime gridT(1.0);
  const double gridF = 100.0;
  IQTile tile(gridT, gridF, 10, 10, 2, spdlog::default_logger());
  tile.setRegion(0, 0, 0, 0, PrecTime(0.0), 0.0);
  std::vector<cv::Mat> v(2, cv::Mat(10, 10, CV_32FC2, cv::Scalar(1, 1)));
  const cv::Mat m(10, 10, CV_8U, cv::Scalar(255));
  struct Case {
    double f0, bw;
    const char* message;
  } cases[] = {
      {0.0, 98.0, "Frequency scale is not near 1"},
      {5.0, 100.0, "Freq shift is not near integer"},
  };
  for (const auto& c : cases) {
    try {
      tile.addSpectrum(v, m, PrecTime(0.0), c.f0, 1.0, c.bw);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // A tile whose lower edge lies within a tenth of a pixel of the band's top adds nothing.
  bool added = true;
  EXPECT_EQ(tile.addSpectrum(v, m, PrecTime(0.0), -99.995, 1.0, 100.0, &added), 0);
  EXPECT_FALSE(added);
  // An exact translation by 3 pixels.
  EXPECT_EQ(tile.addSpectrum(v, m, PrecTime(0.0), 30.0, 1.0, 100.0, &added), 1);
  EXPECT_TRUE(added);
  EXPECT_EQ(cv::countNonZero(as_stored(tile.mask(), tile.rows())), 70);
  EXPECT_EQ(as_stored(tile.mask(), tile.rows()).at<uint8_t>(0, 2), 0);
  EXPECT_EQ(as_stored(tile.mask(), tile.rows()).at<uint8_t>(0, 3), 255);
}

}  // namespace
