// Power and IQ tile chunk writers: chunk format, 8-bit encodings, records, digests and rollover.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/scratch_dir.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/server/level_0/iq_tile.hpp"
#include "tolvane/server/level_0/iq_tile_writer.hpp"
#include "tolvane/server/level_0/plane.hpp"
#include "tolvane/server/level_0/tile_0.hpp"
#include "tolvane/server/level_0/tile_0_writer.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_range(const std::string& path, uint64_t start, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start));
  std::vector<uint8_t> out(size);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  EXPECT_EQ(static_cast<uint64_t>(in.gcount()), size);
  return out;
}

cv::Mat random_power(int rows, int cols, uint64_t seed) {
  cv::Mat m(rows, cols, CV_32F);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, -80.0, -20.0);
  return m;
}

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// OpenCV's worker threads for one scope (0: none at all).
class ThreadCount {
 public:
  explicit ThreadCount(int n) : before_(cv::getNumThreads()) { cv::setNumThreads(n); }
  ~ThreadCount() { cv::setNumThreads(before_); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int before_;
};

cv::Mat decode(const flatbuffers::Vector<uint8_t>* png) {
  const cv::Mat raw(1, static_cast<int>(png->size()), CV_8U, const_cast<uint8_t*>(png->data()));
  return cv::imdecode(raw, cv::IMREAD_UNCHANGED);
}

TEST(Tile0WriterTest, ChunkRoundTripsWithinOneCodeStep) {
  tolvane::testing::ScratchDir dir;
  Tile0Writer writer(dir.path().string(), "b", -1.0, 2.0);
  const cv::Mat power = random_power(16, 24, 7);
  cv::Mat mask(16, 24, CV_8U, cv::Scalar(255));
  mask.row(3).setTo(100);  // partly covered: encoded like the rest, stored as coverage
  double low = 0, high = 0;
  EXPECT_TRUE(writer.saveTile(12, -3, 0, 0, power, mask, low, high));
  double mn = 0, mx = 0;
  cv::Mat valid = mask > 254;
  cv::minMaxLoc(power, &mn, &mx, nullptr, nullptr, valid);
  EXPECT_EQ(low, mn);
  EXPECT_EQ(high, mx);

  const auto tdm = tdm_path(dir.path().string(), "b", true);
  const auto entries = loadFragmentedTDM(tdm, writer.getTDMHash()).value();
  ASSERT_EQ(entries->size(), 1u);
  const auto& e = **entries->begin();
  EXPECT_EQ(e.ti, 12);
  EXPECT_EQ(e.fi, -3);
  EXPECT_EQ(e.startByte, 0u);
  const auto bytes =
      read_range(tds_path(dir.path().string(), "b", 0, true), e.startByte, e.sizeBytes);
  crypto::Digest d;
  crypto::blake3_digest(bytes.data(), bytes.size(), d);
  EXPECT_EQ(d, e.hash);
  const auto verified = verify_tds_chunk(bytes.data(), bytes.size());
  ASSERT_TRUE(verified);
  const fb::TdsChunk* chunk = *verified;
  EXPECT_FALSE(
      reinterpret_cast<const flatbuffers::Table*>(chunk)->CheckField(fb::TdsChunk::VT_VERSION));
  EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(chunk)->CheckField(fb::TdsChunk::VT_TZ));
  EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(chunk)->CheckField(fb::TdsChunk::VT_FZ));
  EXPECT_EQ(chunk->ti(), 12);
  EXPECT_EQ(chunk->fi(), -3);
  ASSERT_EQ(chunk->meanImage()->size(), chunk->peakImage()->size());
  EXPECT_TRUE(std::equal(chunk->meanImage()->begin(), chunk->meanImage()->end(),
                         chunk->peakImage()->begin()));
  const cv::Mat image = decode(chunk->peakImage());
  ASSERT_EQ(image.type(), CV_8U);
  ASSERT_EQ(image.size(), power.size());
  const double step = 1.0 / chunk->scale();
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 24; ++c) {
      const double v = (image.at<uint8_t>(r, c) - chunk->offset()) / chunk->scale();
      ASSERT_NEAR(v, power.at<float>(r, c), step) << r << "," << c;
    }
  }
  EXPECT_EQ(cv::countNonZero(decode(chunk->maskImage()) != mask), 0);
}

TEST(Tile0WriterTest, EncodingEdgeCases) {
  cv::Mat image;
  const auto log = spdlog::default_logger();
  const cv::Mat power = random_power(8, 8, 3);
  const cv::Mat full(8, 8, CV_8U, cv::Scalar(255));
  // No fully covered pixel: uniform 128, scale 1, offset 0, bounds 0 and 0, not valid.
  auto enc =
      Tile0Writer::tileToImage(power, cv::Mat(8, 8, CV_8U, cv::Scalar(254)), -1, 2, image, log);
  EXPECT_FALSE(enc.valid);
  EXPECT_EQ(enc.scale, 1.0f);
  EXPECT_EQ(enc.low, 0.0);
  EXPECT_EQ(cv::countNonZero(image != 128), 0);
  // Linear: the valid extremes map to 0 and 255 (also for fractions 0 and 1).
  for (auto fr : {std::pair{-1.0, 2.0}, std::pair{0.0, 1.0}}) {
    enc = Tile0Writer::tileToImage(power, full, fr.first, fr.second, image, log);
    double mn = 0, mx = 0;
    cv::minMaxLoc(image, &mn, &mx);
    EXPECT_EQ(mn, 0);
    EXPECT_EQ(mx, 255);
  }
  // Quantile with lowFraction <= 0: the lower end lies one bin below the valid minimum.
  double L = 0, U = 0;
  cv::minMaxLoc(power, &L, &U);
  enc = Tile0Writer::tileToImage(power, full, 0.0, 0.9, image, log);
  EXPECT_NEAR(enc.low, L - (U - L) / 2000, 1e-9);
  EXPECT_LT(enc.high, U);
}

// The bounds a reader checks power chunks against (tds_encoding_writable) hold every encoding the
// writer makes: the widest range of float powers in dB (the floor of the spectra beside the largest
// float), the narrowest (1 beside the float above it, 5e-7 dB), the default of a tile with one
// value. Finite numbers the writers never store are refused.
TEST(Tile0WriterTest, ItsEncodingsLieWithinWhatAReaderAccepts) {
  const auto log = spdlog::default_logger();
  const cv::Mat full(4, 4, CV_8U, cv::Scalar(255));
  const float db_min = 10.0f * std::log10(1e-10f), db_max = 10.0f * std::log10(3.4e38f);
  const float near_zero = 10.0f * std::log10(1.0f + 1.2e-7f);
  for (const auto& [a, b] :
       {std::pair{db_min, db_max}, std::pair{0.0f, near_zero}, std::pair{-30.0f, -30.0f}}) {
    cv::Mat power(4, 4, CV_32F, cv::Scalar(a)), image;
    power.at<float>(1, 2) = b;
    const PowerEncoding enc = Tile0Writer::tileToImage(power, full, -1, 2, image, log);
    EXPECT_TRUE(tds_encoding_writable(enc.scale, enc.offset)) << enc.scale << " " << enc.offset;
  }
  for (const auto& [scale, offset] : {std::pair{3.4e38f, 5.0f},
                                      {1e-30f, 5.0f},
                                      {10.0f, 3.4e38f},
                                      {10.0f, -1e4f},
                                      {10.0f, 1e4f},
                                      {-10.0f, 5.0f},
                                      {0.0f, 0.0f}}) {
    EXPECT_FALSE(tds_encoding_writable(scale, offset)) << scale << " " << offset;
  }
}

// A chunk ending exactly at the limit stays in its file; one byte more starts the next file.
TEST(Tile0WriterTest, RolloverAtTheDataFileLimit) {
  const cv::Mat power = random_power(8, 8, 5);
  const cv::Mat mask(8, 8, CV_8U, cv::Scalar(255));
  uint64_t chunk = 0;
  {
    tolvane::testing::ScratchDir probe;
    Tile0Writer w(probe.path().string(), "b", -1.0, 2.0);
    double lo, hi;
    w.saveTile(1, 1, 0, 0, power, mask, lo, hi);
    chunk = w.getTDSPosition();
  }
  struct Case {
    uint64_t limit;
    uint64_t second_file;
    uint64_t second_start;
  } cases[] = {{2 * chunk, 0, chunk}, {2 * chunk - 1, 1, 0}};
  for (const auto& c : cases) {
    tolvane::testing::ScratchDir dir;
    Tile0Writer w(dir.path().string(), "b", -1.0, 2.0);
    w.setMaxDataFileBytes(c.limit);
    double lo, hi;
    w.saveTile(1, 1, 0, 0, power, mask, lo, hi);  // keys of equal stored size
    w.saveTile(2, 2, 0, 0, power, mask, lo, hi);
    const auto entries = loadTDM(w.getTDMPath(), false, 0, w.getTDMHash()).value();
    const auto second = *entries->rbegin();
    EXPECT_EQ(second->file, c.second_file);
    EXPECT_EQ(second->startByte, c.second_start);
    EXPECT_EQ(w.getFileIndex(), c.second_file);
    EXPECT_EQ(fs::exists(tds_path(dir.path().string(), "b", 1, true)), c.second_file == 1);
  }
}

// A plane's tiles filled and encoded on several threads reach the files exactly as on one thread:
// same chunks, same order, same records, same power range. More tiles than the encoding window, and
// tiles of unequal cost (a mostly empty one), so windows and stripes finish out of order.
TEST(Tile0WriterTest, FlushOnSeveralThreadsWritesWhatOneThreadWrites) {
  tolvane::testing::ScratchDir dir;
  cv::Mat power = random_power(10, 40 * 32 + 7, 3);
  cv::Mat mask(power.size(), CV_8U, cv::Scalar(255));
  mask.colRange(0, 32 * 5).setTo(0);
  const auto flush = [&](int threads, const std::string& sub) {
    ThreadCount scope(threads);
    auto writer = std::make_shared<Tile0Writer>((dir.path() / sub).string(), "b", 0.01, 0.99);
    Plane plane(writer, PrecTime(1.0), 32.0, 10, 16);
    plane.setTimeIndex(0);
    EXPECT_EQ(plane.addSpectrum(power, mask, PrecTime(0.0), 0.1, 16.0, power.cols, 0), 1);
    EXPECT_EQ(plane.tiles().size(), 41u);
    plane.saveTiles();
    return std::make_pair(plane.getMinMax(), writer->getTDMHash());
  };
  const auto one = flush(0, "one");
  const auto many = flush(5, "many");
  EXPECT_EQ(one, many);
  const std::string one_dir = (dir.path() / "one").string();
  const std::string many_dir = (dir.path() / "many").string();
  EXPECT_EQ(file_bytes(tdm_path(one_dir, "b", true)), file_bytes(tdm_path(many_dir, "b", true)));
  const auto chunks = file_bytes(tds_path(one_dir, "b", 0, true));
  EXPECT_GT(chunks.size(), 0u);
  EXPECT_EQ(chunks, file_bytes(tds_path(many_dir, "b", 0, true)));
}

// --- IQ ---

// A tile that fails to encode stops the flush where a single thread would have stopped: the
// tiles before it are written, in order, and none after it.
TEST(IQTileWriterTest, FailedEncodingWritesExactlyTheTilesBeforeIt) {
  tolvane::testing::ScratchDir dir;
  ThreadCount scope(4);
  IQTileWriter writer(dir.path().string(), "b");
  std::vector<std::shared_ptr<IQTile>> tiles;
  for (int64_t k = 0; k < 12; ++k) {
    // The fourth tile holds one polarisation only, which the encoding refuses.
    tiles.push_back(std::make_shared<IQTile>(PrecTime(1.0), 8.0, 4, 4, k == 3 ? 1 : 2,
                                             spdlog::default_logger()));
    tiles.back()->setRegion(0, k, 0, 1, PrecTime(0.0), 0.0);
  }
  EXPECT_THROW(writer.saveTiles(tiles), std::runtime_error);
  const auto entries = loadFragmentedIQM(writer.getIQMPath(), writer.getIQMHash()).value();
  ASSERT_EQ(entries->size(), 3u);
  int64_t fi = 0;
  for (const auto& e : *entries) EXPECT_EQ(e->fi, fi++);
  EXPECT_EQ(fs::file_size(writer.getIQSPath()), writer.getIQSPosition());
}

TEST(IQTileWriterTest, MagnitudeAndPhaseRoundTrip) {
  tolvane::testing::ScratchDir dir;
  IQTileWriter writer(dir.path().string(), "b");
  std::vector<cv::Mat> planes(2);
  cv::RNG rng(11);
  for (auto& p : planes) {
    p.create(8, 8, CV_32FC2);
    rng.fill(p, cv::RNG::UNIFORM, -50.0, 50.0);
  }
  planes[0].at<cv::Vec2f>(0, 0) = {0.0f, 0.0f};  // zero: ln(1e-10), phase 0
  const double just_below = 2 * std::numbers::pi - 0.001;
  planes[1].at<cv::Vec2f>(0, 1) = {static_cast<float>(std::cos(just_below)),
                                   static_cast<float>(std::sin(just_below))};
  const cv::Mat mask(8, 8, CV_8U, cv::Scalar(255));
  IQTileKey key;
  key.ti = 4;
  key.fi = 1;
  key.fes = 2;
  key.ci = 9;
  key.origin = PrecTime(1418086800, 0.25);
  key.channelLow = 1.5e9;
  writer.saveTile(key, planes, mask);

  const auto entries = loadFragmentedIQM(writer.getIQMPath(), writer.getIQMHash()).value();
  ASSERT_EQ(entries->size(), 1u);
  const auto& e = **entries->begin();
  EXPECT_EQ(e.fes, 2);
  EXPECT_EQ(e.ci, 9);
  const auto bytes = read_range(writer.getIQSPath(), e.startByte, e.sizeBytes);
  const auto verified = verify_iqs_chunk(bytes.data(), bytes.size());
  ASSERT_TRUE(verified);
  const fb::IqsChunk* chunk = *verified;
  EXPECT_EQ(chunk->origin()->seconds(), 1418086800);
  EXPECT_EQ(chunk->origin()->fraction(), 0.25);
  EXPECT_EQ(chunk->origin()->freqHz(), 1.5e9);
  const cv::Mat image = decode(chunk->iqImage());
  ASSERT_EQ(image.type(), CV_8UC4);
  const double step = 1.0 / chunk->scale();
  for (int k = 0; k < 2; ++k) {
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) {
        const auto z = planes[k].at<cv::Vec2f>(r, c);
        const cv::Vec4b px = image.at<cv::Vec4b>(r, c);
        const double logmag = std::log(std::hypot(z[0], z[1]) + 1e-10);
        ASSERT_NEAR((px[k] - chunk->offset()) / chunk->scale(), logmag, step);
        if (std::hypot(z[0], z[1]) > 1.0) {
          double phase = std::atan2(z[1], z[0]);
          if (phase < 0) phase += 2 * std::numbers::pi;
          const double decoded = px[k + 2] * 2 * std::numbers::pi / 255;
          ASSERT_NEAR(std::remainder(decoded - phase, 2 * std::numbers::pi), 0.0,
                      2 * std::numbers::pi / 255);
        }
      }
    }
  }
  EXPECT_EQ(image.at<cv::Vec4b>(0, 0)[0], 0);  // the zero value is the encoding's minimum
  EXPECT_EQ(image.at<cv::Vec4b>(0, 0)[2], 0);
  EXPECT_EQ(image.at<cv::Vec4b>(0, 1)[3], 255);
}

// The bounds a reader checks IQ chunks against (iq_encoding_writable) hold every encoding the
// writer makes, at both ends of its scale: the widest span of log-magnitudes (a zero beside the
// largest magnitude whose square a float holds) and the narrowest (1 beside the float below it);
// and its default for a tile without two different valid magnitudes.
TEST(IQTileWriterTest, ItsEncodingsLieWithinWhatAReaderAccepts) {
  struct Case {
    const char* name;
    float a, b;  // two magnitudes (real parts), the rest of the tile at a
    bool covered;
    double scale_min, scale_max;  // where the case's scale must lie, to show it reaches the end
  };
  const Case cases[] = {
      {"zero and 1e19", 0.0f, 1e19f, true, 3.0, 4.0},
      {"one and the float below it", 1.0f, 0.99999994f, true, 1e9, kIqMaxScale},
      {"one magnitude only", 5.0f, 5.0f, true, 1.0, 1.0},
      {"nothing covered", 5.0f, 7.0f, false, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cv::Mat> planes(2);
    for (auto& p : planes) {
      p = cv::Mat(4, 4, CV_32FC2, cv::Scalar(c.a, 0.0f));
      p.at<cv::Vec2f>(2, 3) = {c.b, 0.0f};
    }
    const cv::Mat mask(4, 4, CV_8U, cv::Scalar(c.covered ? 255 : 0));
    cv::Mat image;
    const IQEncoding enc = IQTileWriter::tileToImage(planes, mask, image, spdlog::default_logger());
    EXPECT_GE(enc.scale, c.scale_min);
    EXPECT_LE(enc.scale, c.scale_max);
    EXPECT_TRUE(iq_encoding_writable(enc.scale, enc.offset)) << enc.scale << " " << enc.offset;
  }
  // Finite numbers no tile is written with.
  for (const auto& [scale, offset] : {std::pair{3e38f, 5.0f},
                                      {1e12f, 5.0f},
                                      {1.0f, 5.0f},
                                      {10.0f, 3e38f},
                                      {10.0f, -1.0f},
                                      {10.0f, 256.0f},
                                      {-10.0f, 5.0f},
                                      {0.0f, 0.0f}}) {
    EXPECT_FALSE(iq_encoding_writable(scale, offset)) << scale << " " << offset;
  }
}

TEST(IQTileWriterTest, WrongPlanesThrowBeforeWriting) {
  tolvane::testing::ScratchDir dir;
  IQTileWriter writer(dir.path().string(), "b");
  const cv::Mat mask(4, 4, CV_8U, cv::Scalar(255));
  EXPECT_THROW(writer.saveTile(IQTileKey{}, {cv::Mat(4, 4, CV_32FC2)}, mask), std::runtime_error);
  EXPECT_THROW(writer.saveTile(IQTileKey{}, {cv::Mat(4, 4, CV_32FC2), cv::Mat(4, 4, CV_32F)}, mask),
               std::runtime_error);
  EXPECT_EQ(fs::file_size(writer.getIQSPath()), 0u);
  EXPECT_EQ(fs::file_size(writer.getIQMPath()), 0u);
}

}  // namespace

namespace {

// Resuming compares file names only: another directory is fine, another name is not, and a
// position beyond the data file's end is refused before anything changes.
TEST(Tile0WriterTest, CheckpointNamesComparedByFileNameOnly) {
  tolvane::testing::ScratchDir dir;
  const std::string empty_digest = crypto::blake3_hex(nullptr, 0);
  struct Case {
    std::string tdm, tds;
    uint64_t tds_position;
    const char* message;  // nullptr: succeeds
  } cases[] = {
      {"/elsewhere/fragmented/b.tdm", "/elsewhere/fragmented/b-0.tds", 0, nullptr},
      {"/x/b.tdm", "/x/c-0.tds", 0, "Checkpoint file has tds file"},
      {"/x/c.tdm", "/x/b-0.tds", 0, "Checkpoint file has meta file"},
      {"/x/b.tdm", "/x/b-0.tds", 10, "Failed to seek to position 10"},
  };
  for (const auto& c : cases) {
    Tile0Writer w(dir.path().string(), "b", -1.0, 2.0);
    try {
      w.loadCheckpoint(c.tdm, c.tds, 0, c.tds_position, 0, empty_digest);
      EXPECT_EQ(c.message, nullptr);
    } catch (const std::runtime_error& e) {
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
