// The collections the backend tests read: the builder's (clean and with each fault) and the real
// one of the stage_collection fixture, checked with the collection room's loaders and with
// outside tools (Python's struct, dd and b3sum through support/check_index_digests.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/collection_builder.hpp"
#include "support/staged_collection.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::BuiltCollection;
using testing::CollectionFile;
using testing::CollectionSpec;
using testing::IndexFault;
using testing::UuidFile;

// Runs the outside check on an index; returns its output ("N records") or the failure text.
std::string check_digests(const std::string& index, const char* ext, bool* passed) {
  // Standard error is folded into standard output, so a failing check returns its message in the
  // string. The passed flag comes from the exit status alone, so callers that care about both look
  // at both.
  int status = 0;
  const std::string out = testing::run_command(std::string(TOLVANE_SOURCE_DIR) +
                                                   "/tests/support/check_index_digests.sh " +
                                                   index + " " + ext + " 2>&1",
                                               &status);
  *passed = status == 0;
  return out;
}

// A logger made from a name alone has no sinks, so whatever the loaders log through it goes
// nowhere.
std::shared_ptr<spdlog::logger> quiet() { return std::make_shared<spdlog::logger>("quiet"); }

TEST(CollectionBuilder, WritesWhatTheLoadersAndOutsideToolsAccept) {
  testing::ScratchDir scratch;
  // The second build goes into the same folder and differs only by its seed. Its different id
  // shows that ids follow the seed and that two builder collections can share one public folder.
  const BuiltCollection c = testing::build_collection(scratch.path() / "public", {.with_iq = true});
  const BuiltCollection other = testing::build_collection(scratch.path() / "public", {.seed = 2});
  EXPECT_NE(other.id, c.id);
  EXPECT_EQ(c.id.size(), 32u);

  // The collection file is read back with the same loader the backends use. Its basename and UUID
  // must be the builder's id and UUID.
  const auto tdc = loadTDC(c.path(CollectionFile::TDC), quiet());
  ASSERT_TRUE(tdc) << tdc.error().message;
  EXPECT_EQ((*tdc)->metadata->basename, c.id);
  EXPECT_EQ((*tdc)->uuid, c.uuid);
  EXPECT_TRUE((*tdc)->metadata->enableIQ);
  // The builder's recorded digest of the collection file must be the BLAKE3 digest of the bytes
  // actually on disk.
  EXPECT_EQ(*crypto::blake3_file_hex(c.path(CollectionFile::TDC)), c.tdc_hash);
  EXPECT_EQ(*read_uuid_file(c.path(CollectionFile::UUID)), c.uuid);
  // Exactly 36 bytes: the UUID text with no line end. The LINE_END fault below gives 37.
  EXPECT_EQ(fs::file_size(c.path(CollectionFile::UUID)), 36u);

  // The digest passed in is the one the collection file carries. A successful load therefore means
  // the index bytes hash to it; the flipped-index case shows a mismatch fails instead.
  const auto tdm = loadTDM(c.path(CollectionFile::TDM), false, 0, (*tdc)->metadata->tdmHash);
  ASSERT_TRUE(tdm) << tdm.error().message;
  EXPECT_EQ((*tdm)->size(), c.tdm.size());
  EXPECT_EQ(c.tdm.size(), 5u);  // 2 x 2 at level 0, one at (1, 1)
  const auto iqm = loadIQM(c.path(CollectionFile::IQM), false, 0, (*tdc)->metadata->iqmHash);
  ASSERT_TRUE(iqm) << iqm.error().message;
  EXPECT_EQ((*iqm)->size(), 4u);
  // The second data file exists, so the builder's chunks reach both file numbers, 0 and 1.
  EXPECT_TRUE(fs::exists(c.path(CollectionFile::TDS1)));

  bool passed = false;
  // On success the script prints exactly "N records", with N the count of index records it hashed.
  // That is 5 for the power index, matching the loader's count, and 4 for the IQ index.
  EXPECT_EQ(check_digests(c.path(CollectionFile::TDM), "tds", &passed), "5 records");
  EXPECT_TRUE(passed);
  EXPECT_EQ(check_digests(c.path(CollectionFile::IQM), "iqs", &passed), "4 records");
  EXPECT_TRUE(passed);
  // The chunk bytes the tests compare reads with are those of the data files.
  for (const auto& entry : c.tdm) {
    // Each entry's file field picks data file 0 or 1. The whole file is read and the entry's range
    // is sliced out of it.
    const auto data =
        testing::read_bytes(c.path(entry->file == 0 ? CollectionFile::TDS0 : CollectionFile::TDS1));
    // stopByte is exclusive. For example, startByte 0 and stopByte 120 give a 120-byte chunk.
    const std::vector<uint8_t> chunk(data.begin() + entry->startByte,
                                     data.begin() + entry->stopByte);
    EXPECT_EQ(chunk, c.tds_chunks.at(entry->key_string()));
  }
}

// Each row pairs one builder fault with a check that shows the fault is visible to the loaders or
// to the outside script.
TEST(CollectionBuilder, FaultVariantsReachTheReaders) {
  struct Case {
    const char* what;
    CollectionSpec spec;
    std::function<void(const BuiltCollection&)> check;
  };
  // Builds a check that loads the given index with the matching digest from the collection's
  // metadata (iqmHash for IQM, tdmHash otherwise). The check expects the error text to contain the
  // given words.
  auto index_load_fails_with = [](CollectionFile file, std::string text) {
    return [file, text](const BuiltCollection& c) {
      const bool iq = file == CollectionFile::IQM;
      const std::string digest = iq ? c.metadata->iqmHash : c.metadata->tdmHash;
      const std::string path = c.path(file);
      const auto error =
          iq ? loadIQM(path, false, 0, digest).error() : loadTDM(path, false, 0, digest).error();
      EXPECT_NE(error.message.find(text), std::string::npos) << error.message;
    };
  };
  // Each case builds its own collection in a fresh scratch folder, so the faults never meet.
  const Case cases[] = {
      {"a data file left out",
       {.leave_out = {CollectionFile::TDS1}},
       [](const BuiltCollection& c) {
         // Only the second data file is gone. The first stays, so the failure is about one missing
         // file, not an empty collection.
         EXPECT_FALSE(fs::exists(c.path(CollectionFile::TDS1)));
         EXPECT_TRUE(fs::exists(c.path(CollectionFile::TDS0)));
         // passed starts true, so the check below only holds if the script itself reported a
         // failure.
         bool passed = true;
         check_digests(c.path(CollectionFile::TDM), "tds", &passed);
         EXPECT_FALSE(passed);
       }},
      {"a chunk byte flipped",
       {.flip = testing::ByteFlip{CollectionFile::TDS0, 3}},
       [](const BuiltCollection& c) {
         bool passed = true;
         // With byte 3 of data file 0 flipped, the failure text must name record 0.
         EXPECT_NE(check_digests(c.path(CollectionFile::TDM), "tds", &passed).find("record 0"),
                   std::string::npos);
         EXPECT_FALSE(passed);
       }},
      {"an index byte flipped",
       {.flip = testing::ByteFlip{CollectionFile::TDM, 0}},
       index_load_fails_with(CollectionFile::TDM, "Hash mismatch")},
      {"the collection file under another stem",
       {.tdc_stem = "another"},
       [](const BuiltCollection& c) {
         // The collection file is stored as another.tdc, yet its contents still name the builder's
         // id. That gap is what the backend scan reports as a file name that doesn't match its id.
         EXPECT_FALSE(fs::exists(c.dir / (c.id + ".tdc")));
         const auto tdc = loadTDC((c.dir / "another.tdc").string(), quiet());
         ASSERT_TRUE(tdc);
         EXPECT_EQ((*tdc)->metadata->basename, c.id);
       }},
      {"a 37-byte UUID file",
       {.uuid_file = UuidFile::LINE_END},
       [](const BuiltCollection& c) {
         // One byte more than the clean 36-byte file.
         EXPECT_EQ(fs::file_size(c.path(CollectionFile::UUID)), 37u);
       }},
      {"an upper-case UUID file",
       {.uuid_file = UuidFile::UPPER_CASE},
       [](const BuiltCollection& c) {
         // The upper-cased copy must differ from the original, which proves the UUID has letters
         // and the fault really changed the file. The file must then hold exactly the upper-case
         // text, with no line end.
         std::string upper = c.uuid;
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         EXPECT_NE(upper, c.uuid);
         const auto bytes = testing::read_bytes(c.path(CollectionFile::UUID));
         EXPECT_EQ(std::string(bytes.begin(), bytes.end()), upper);
       }},
      {"a trailing partial record",
       {.tdm_fault = IndexFault::TRAILING_PARTIAL_RECORD},
       [](const BuiltCollection& c) {
         // Five whole 88-byte records plus a 40-byte partial one.
         EXPECT_EQ(fs::file_size(c.path(CollectionFile::TDM)), 5 * 88u + 40u);
         const auto tdm = loadTDM(c.path(CollectionFile::TDM), false, 0, c.metadata->tdmHash);
         ASSERT_TRUE(tdm);  // the digest covers the partial record; the reader drops it
         EXPECT_EQ((*tdm)->size(), 5u);
       }},
      {"a duplicate power record",
       {.tdm_fault = IndexFault::DUPLICATE_RECORD},
       index_load_fails_with(CollectionFile::TDM, "Duplicate metadatum")},
      {"a duplicate IQ record",
       {.with_iq = true, .iqm_fault = IndexFault::DUPLICATE_RECORD},
       index_load_fails_with(CollectionFile::IQM, "Duplicate iq metadatum")},
  };
  // SCOPED_TRACE labels any failure with the case's text. These builds go into the scratch root
  // itself rather than a public subfolder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir scratch;
    c.check(testing::build_collection(scratch.path(), c.spec));
  }
}

// --- Tile content ---

cv::Mat seeded_image(int rows, int cols, int type, uint64_t seed, double lo, double hi) {
  // cv::RNG is seeded from the argument, so equal arguments always give equal images. Uniform
  // values fall in [lo, hi); for CV_8UC1 with 0 and 256 that covers every byte value.
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, lo, hi);
  return m;
}

// Both polarisations with magnitudes in [0.5, 20) and phases in [0, 2 pi).
std::vector<cv::Mat> seeded_planes(int rows, int cols, uint64_t seed) {
  // Polarisation k takes seeds seed+k for magnitude and seed+10+k for phase. Seed 300, for
  // example, uses 300, 310, 301 and 311, so no two of the four images share a seed.
  std::vector<cv::Mat> planes;
  for (int k = 0; k < 2; ++k) {
    const cv::Mat magnitude = seeded_image(rows, cols, CV_32FC1, seed + k, 0.5, 20.0);
    const cv::Mat phase = seeded_image(rows, cols, CV_32FC1, seed + 10 + k, 0.0, 2 * CV_PI);
    cv::Mat parts[2];
    // polarToCart gives the real and imaginary parts. merge joins them into one two-channel float
    // image holding one complex value per pixel.
    cv::polarToCart(magnitude, phase, parts[0], parts[1]);
    cv::Mat plane;
    cv::merge(parts, 2, plane);
    planes.push_back(plane);
  }
  return planes;
}

// The flatbuffer bytes are wrapped in a one-row Mat header over the same memory; the const_cast is
// there because that constructor takes a non-const pointer. IMREAD_UNCHANGED keeps the stored
// channel count and depth, so a 4-channel IQ image stays 4-channel.
cv::Mat decode_png(const flatbuffers::Vector<uint8_t>* bytes) {
  return cv::imdecode(
      cv::Mat(1, static_cast<int>(bytes->size()), CV_8UC1, const_cast<uint8_t*>(bytes->data())),
      cv::IMREAD_UNCHANGED);
}

// Works for power and IQ entries alike, since both carry file, startByte and stopByte. For id X,
// file 1 and ext "tds" it reads "<dir>/X-1.tds".
template <class Entry>
std::vector<uint8_t> chunk_bytes(const BuiltCollection& c, const Entry& entry, const char* ext) {
  const std::string file =
      c.dir.string() + "/" + c.id + "-" + std::to_string(entry.file) + "." + ext;
  const auto data = testing::read_bytes(file);
  return std::vector<uint8_t>(data.begin() + entry.startByte, data.begin() + entry.stopByte);
}

TEST(CollectionBuilder, WritesGivenTilesThatVerifyAndDecodeToTheirContent) {
  // The tile size is 16 wide by 8 high, matching the 8-row, 16-column images below. The two
  // front-end settings split the six-second time span at +3.0 s.
  testing::CollectionGrid grid{
      .tile_size = {16, 8},
      .grid_hz = 5.0e5,
      .grid_sec = 1.5,
      .bounds = {1.7e9, 1.7e9 + 6.0, 1.42e9, 1.421e9, -90.0, -10.0},
      .max_time_zoom = 2,
      .max_freq_zoom = 1,
      .iq_files = {{"blc00_guppi_60001_00100_TONES_0001.0000.raw",
                    "00112233445566778899aabbccddeeff"},
                   {"blc01_guppi_60001_00100_TONES_0001.0000.raw",
                    "ffeeddccbbaa99887766554433221100"}},
      .front_end_settings = {
          {{1.7e9, 1.7e9 + 3.0}, {1.42e9, 1.421e9}, {{1.42e9, 1.4205e9}, {1.4205e9, 1.421e9}}},
          {{1.7e9 + 3.0, 1.7e9 + 6.0}, {1.42e9, 1.421e9}, {{1.42e9, 1.421e9}}}}};
  CollectionSpec spec{.seed = 7, .grid = grid};
  struct Key {
    int64_t ti, fi, tz, fz;
  };
  // Two level-0 power tiles and one at time zoom 2, frequency zoom 1.
  for (const Key k : {Key{0, 0, 0, 0}, Key{3, 1, 0, 0}, Key{0, 0, 2, 1}}) {
    cv::Mat mask(8, 16, CV_8UC1, cv::Scalar(255));
    // Masking the first ti+1 columns gives each tile its own mask: one column for ti 0 and four
    // for ti 3.
    mask.colRange(0, static_cast<int>(k.ti + 1)).setTo(0);
    // The peak seeds come out as 100, 103 and 102. The scales are 2.5, 2.5 and 4.5; the offsets
    // are 200, 203 and 200. Together these make every tile's content distinct.
    spec.power_tiles.push_back({.ti = k.ti,
                                .fi = k.fi,
                                .tz = k.tz,
                                .fz = k.fz,
                                .peak = seeded_image(8, 16, CV_8UC1, 100 + k.ti + k.tz, 0, 256),
                                .mask = mask,
                                .scale = 2.5f + static_cast<float>(k.tz),
                                .offset = 200.0f + static_cast<float>(k.ti)});
  }
  // Two IQ tiles, (fes 0, ci 1) and (fes 1, ci 0). They land at ti 2 and 3 with fi equal to ci, at
  // origins of 1.4205e9 Hz and 1.42e9 Hz. The last two mask rows are zeroed.
  for (const auto& [fes, ci] : {std::pair<int64_t, int64_t>{0, 1}, {1, 0}}) {
    cv::Mat mask(8, 16, CV_8UC1, cv::Scalar(255));
    mask.rowRange(6, 8).setTo(0);
    spec.iq_tiles.push_back({.ti = 2 + fes,
                             .fi = ci,
                             .fes = fes,
                             .ci = ci,
                             .planes = seeded_planes(8, 16, 300 + static_cast<uint64_t>(fes)),
                             .mask = mask,
                             .origin = PrecTime(static_cast<int64_t>(1700000000 + fes), 0.25),
                             .origin_hz = 1.42e9 + 5.0e5 * static_cast<double>(ci)});
  }
  testing::ScratchDir scratch;
  const BuiltCollection c = testing::build_collection(scratch.path() / "public", spec);

  const auto tdc = loadTDC(c.path(CollectionFile::TDC), quiet());
  // The cause is printed too, since the message alone may not say which field failed.
  ASSERT_TRUE(tdc) << tdc.error().message << ": " << tdc.error().cause;
  const TDCMetadata& meta = *(*tdc)->metadata;
  // Exact equality holds even for doubles, because each value is stored and read back rather than
  // computed.
  EXPECT_EQ(meta.tileSize, (TileSize{16, 8}));
  EXPECT_EQ(meta.gridHz, 5.0e5);
  EXPECT_EQ(meta.gridSec, 1.5);
  EXPECT_EQ(meta.bounds, grid.bounds);
  EXPECT_EQ(meta.maxTimeZoom, 2);
  EXPECT_EQ(meta.maxFreqZoom, 1);
  EXPECT_EQ(meta.iqFiles, grid.iq_files);
  EXPECT_EQ(meta.frontEndSettings, grid.front_end_settings);
  EXPECT_TRUE(meta.enableIQ);

  // Only the given tiles are indexed.
  const auto tdm = loadTDM(c.path(CollectionFile::TDM), false, 0, meta.tdmHash);
  ASSERT_TRUE(tdm) << tdm.error().message;
  EXPECT_EQ((*tdm)->size(), 3u);
  const auto iqm = loadIQM(c.path(CollectionFile::IQM), false, 0, meta.iqmHash);
  ASSERT_TRUE(iqm) << iqm.error().message;
  EXPECT_EQ((*iqm)->size(), 2u);
  bool passed = false;
  EXPECT_EQ(check_digests(c.path(CollectionFile::TDM), "tds", &passed), "3 records");
  EXPECT_TRUE(passed);
  EXPECT_EQ(check_digests(c.path(CollectionFile::IQM), "iqs", &passed), "2 records");
  EXPECT_TRUE(passed);

  for (const auto& tile : spec.power_tiles) {
    SCOPED_TRACE(::testing::Message()
                 << "power tile " << tile.ti << " " << tile.fi << " " << tile.tz << " " << tile.fz);
    // The tile is found by its four keys. The ASSERT stops this iteration before a missing entry
    // could be dereferenced.
    const auto entry = std::find_if((*tdm)->begin(), (*tdm)->end(), [&](const auto& e) {
      return e->ti == tile.ti && e->fi == tile.fi && e->tz == tile.tz && e->fz == tile.fz;
    });
    ASSERT_NE(entry, (*tdm)->end());
    const auto bytes = chunk_bytes(c, **entry, "tds");
    // The chunk bytes must pass the TDS verifier before any field is read from them.
    const auto chunk = verify_tds_chunk(bytes.data(), bytes.size());
    ASSERT_TRUE(chunk) << chunk.error().message;
    EXPECT_EQ((*chunk)->ti(), tile.ti);
    EXPECT_EQ((*chunk)->tz(), tile.tz);
    EXPECT_EQ((*chunk)->fz(), tile.fz);
    EXPECT_EQ((*chunk)->scale(), tile.scale);
    EXPECT_EQ((*chunk)->offset(), tile.offset);
    // An infinity-norm distance of zero means every pixel matches, so the PNG round trip kept the
    // images exactly.
    EXPECT_EQ(cv::norm(decode_png((*chunk)->peakImage()), tile.peak, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(decode_png((*chunk)->maskImage()), tile.mask, cv::NORM_INF), 0);
  }

  for (const auto& tile : spec.iq_tiles) {
    SCOPED_TRACE(::testing::Message() << "IQ tile " << tile.fes << " " << tile.ci);
    const auto entry = std::find_if((*iqm)->begin(), (*iqm)->end(), [&](const auto& e) {
      return e->ti == tile.ti && e->fi == tile.fi && e->fes == tile.fes && e->ci == tile.ci;
    });
    ASSERT_NE(entry, (*iqm)->end());
    const auto bytes = chunk_bytes(c, **entry, "iqs");
    // IQ chunks go through their own verifier.
    const auto chunk = verify_iqs_chunk(bytes.data(), bytes.size());
    ASSERT_TRUE(chunk) << chunk.error().message;
    // origin is checked for null before its fields are read.
    ASSERT_NE((*chunk)->origin(), nullptr);
    EXPECT_EQ((*chunk)->origin()->seconds(), tile.origin.seconds);
    EXPECT_EQ((*chunk)->origin()->fraction(), tile.origin.fraction);
    EXPECT_EQ((*chunk)->origin()->freqHz(), tile.origin_hz);
    EXPECT_EQ(cv::norm(decode_png((*chunk)->maskImage()), tile.mask, cv::NORM_INF), 0);
    // Four 8-bit channels: channels 0 and 1 are read as the magnitude codes and channels 2 and 3
    // as the phase codes of polarisations 0 and 1.
    const cv::Mat image = decode_png((*chunk)->iqImage());
    ASSERT_EQ(image.type(), CV_8UC4);
    // scale and offset come from the chunk itself, not from the spec. scale must be positive
    // because it divides below.
    const double scale = (*chunk)->scale(), offset = (*chunk)->offset();
    ASSERT_GT(scale, 0.0);
    // Half a code step of log-magnitude and of phase, with room for the float rounding.
    const double magnitude_step = std::exp(0.5 / scale) - 1.0 + 1e-3;
    const double phase_step = CV_PI / 255.0 + 1e-3;
    for (int r = 0; r < 8; ++r) {
      for (int col = 0; col < 16; ++col) {
        // Masked pixels are skipped; here that means rows 6 and 7.
        if (tile.mask.at<uint8_t>(r, col) < 255) continue;
        const cv::Vec4b px = image.at<cv::Vec4b>(r, col);
        for (int k = 0; k < 2; ++k) {
          const cv::Vec2f z = tile.planes[k].at<cv::Vec2f>(r, col);
          const double magnitude = std::hypot(z[0], z[1]);
          const double got_magnitude = std::exp((px[k] - offset) / scale) - 1e-10;
          const double got_phase = px[k + 2] / 40.58451048843331;
          const std::complex<double> want(z[0], z[1]);
          const std::complex<double> got = std::polar(got_magnitude, got_phase);
          // The allowed distance grows with the true magnitude. A value of magnitude 10 at scale
          // 10 may be off by up to about 10 x 0.0656 = 0.656.
          ASSERT_LE(std::abs(got - want), magnitude * (magnitude_step + phase_step))
              << "pixel " << r << "," << col << " polarisation " << k;
        }
      }
    }
  }
}

// The fixture's collection is complete and consistent: every index record's byte range hashes to
// its digest, the clear collection file carries the UUID of the UUID file and the index digests.
TEST(StagedCollection, IsCompleteAndItsDigestsMatchOutsideTools) {
  // The staged fixture's public folder and id, read in place.
  const auto staged = testing::staged_collection();
  const std::string dir = staged.public_dir.string();
  const auto tdc = loadTDC(dir + "/" + staged.id + ".tdc", quiet());
  ASSERT_TRUE(tdc) << tdc.error().message;
  const auto& meta = *(*tdc)->metadata;
  EXPECT_EQ(meta.basename, staged.id);
  EXPECT_TRUE(meta.enableIQ);
  // The UUID file and the clear collection file must name the same UUID.
  EXPECT_EQ(*read_uuid_file(dir + "/" + staged.id + ".uuid"), (*tdc)->uuid);
  EXPECT_EQ(*crypto::blake3_file_hex(dir + "/" + staged.id + ".tdm"), meta.tdmHash);
  EXPECT_EQ(*crypto::blake3_file_hex(dir + "/" + staged.id + ".iqm"), meta.iqmHash);

  bool passed = false;
  // The script's output is kept so that a failure prints what it said.
  const std::string tds = check_digests(dir + "/" + staged.id + ".tdm", "tds", &passed);
  EXPECT_TRUE(passed) << tds;
  const std::string iqs = check_digests(dir + "/" + staged.id + ".iqm", "iqs", &passed);
  EXPECT_TRUE(passed) << iqs;

  testing::ScratchDir scratch;
  // The copy keeps the fixture's id and byte-identical index files.
  const auto copy = testing::copy_staged_collection(scratch.path() / "public");
  EXPECT_EQ(copy.id, staged.id);
  EXPECT_EQ(testing::read_bytes((copy.public_dir / (staged.id + ".tdm")).string()),
            testing::read_bytes(dir + "/" + staged.id + ".tdm"));
}

}  // namespace
}  // namespace tolvane
