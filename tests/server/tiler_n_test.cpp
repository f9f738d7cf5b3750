// Stage 3: zoom plans that always end, a pyramid whose every tile agrees with its children,
// usable scales for degenerate tiles, a planes file bounded well under the collection and given
// back when a write fails, refused chunks, and resume after a kill or stop at any checkpoint giving
// the files of an uninterrupted run.
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/file_size_limit.hpp"
#include "levels_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/server/levels/tile_0_merger.hpp"
#include "tolvane/server/levels/tiler_n.hpp"

namespace tolvane {
namespace {

using testing::Fragment;
using testing::ScratchDir;

constexpr int kW = 8;
constexpr int kH = 4;
const float kDbPerLn = 10.0f / std::log(10.0f);

// ---- Plans ----

TEST(TilerN, MaxZoomKeepsThreeTilesAtTheTop) {
  const struct {
    int64_t a, b, zoom;
  } cases[] = {{5, 6, 0}, {0, 3, 0}, {0, 4, 1}, {0, 7, 1}, {100, 115, 3}, {200, 211, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(TilerN::calculateMaxZoom(c.a, c.b), c.zoom) << c.a << ".." << c.b;
  }
}

TEST(TilerN, PlansFitTheBudgetAndAlwaysHoldTheFirstRemainingLevel) {
  const auto logger = get_logger("Stage3");
  const struct {
    const char* what;
    TolMetadatum first;
    int64_t max_tz, max_fz;
    uint64_t budget;
    ZoomRange range;
    uint64_t count;
  } cases[] = {
      {"9 tiles, both spans >= 1", {0, 0, 0, 1}, 3, 3, 9, {0, 1, 0, 1}, 9},
      {"14 tiles, time span 3", {0, 0, 1, 0}, 3, 0, 14, {0, 2, 0, 0}, 7},
      {"15 tiles, time span 3", {0, 0, 1, 0}, 3, 0, 15, {0, 3, 0, 0}, 15},
      {"everything fits", {0, 0, 0, 1}, 2, 2, 1000, {0, 2, 0, 2}, 49},
      // Below 9 the frequency level of the first tile stays in (the time span goes instead).
      {"8 tiles, first remaining at fz 1", {0, 0, 0, 1}, 3, 3, 8, {0, 0, 0, 1}, 3},
      // A first tile above time zoom 0 starts at its time children, at its own frequency zoom.
      {"first remaining at (2, 1)", {0, 0, 2, 1}, 4, 3, 9, {1, 2, 1, 2}, 9},
      {"first remaining at (3, 0), 8 tiles", {0, 0, 3, 0}, 5, 2, 8, {2, 3, 0, 0}, 3},
      // The smallest pile that makes progress is kept even when it exceeds the budget.
      {"oversized pile", {0, 0, 0, 1}, 3, 3, 2, {0, 0, 0, 1}, 3},
  };
  for (const auto& c : cases) {
    const ZoomPlan plan = TilerN::planZoomRange(c.first, c.max_tz, c.max_fz, c.budget, logger);
    EXPECT_EQ(plan.range, c.range) << c.what << ": " << plan.range.to_string();
    EXPECT_EQ(plan.pileSize, c.count) << c.what;
    EXPECT_GE(c.first.tz, plan.range.minTimeZoom) << c.what;
    EXPECT_LE(c.first.tz, plan.range.maxTimeZoom) << c.what;
    EXPECT_LE(c.first.fz, plan.range.maxFreqZoom) << c.what;
  }
}

// ---- A small collection ----

float test_power(int64_t ti, int64_t fi, int r, int c, int h = kH, int w = kW) {
  return -20.0f + 10.0f * std::sin(0.3f * (ti * h + r)) + 5.0f * std::cos(0.2f * (fi * w + c));
}

// The level-0 tiles of a small collection: time and frequency index ranges (inclusive).
struct Span {
  int64_t ti0 = 100, ti1 = 115, fi0 = 200, fi1 = 211;
};

// Level-0 tiles of the metadata's tile size over `span` (by default ti 100..115 x fi 200..211), a
// few missing, a few in two fragments, a few partly covered (half of them, or by degrees), merged
// by stage 2 into `prep`.
void make_collection(const std::string& prep, const std::shared_ptr<TDCMetadata>& m,
                     const Span& span = {}) {
  const int h = m->tileSize.height;
  const int w = m->tileSize.width;
  std::vector<Fragment> frags;
  for (int64_t ti = span.ti0; ti <= span.ti1; ++ti) {
    for (int64_t fi = span.fi0; fi <= span.fi1; ++fi) {
      if ((ti == 103 && fi == 205) || (ti == 110 && fi <= 201) || (ti == 114 && fi == 211)) {
        continue;
      }
      Fragment f{ti, fi, cv::Mat(h, w, CV_32F), cv::Mat(h, w, CV_8U, cv::Scalar(255))};
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) f.power.at<float>(r, c) = test_power(ti, fi, r, c, h, w);
      }
      if ((ti + fi) % 7 == 0) {
        // Two fragments: the top rows first, the rest later.
        Fragment top = f;
        top.mask = cv::Mat(h, w, CV_8U, cv::Scalar(0));
        top.mask.rowRange(0, 2).setTo(255);
        Fragment rest{ti, fi, f.power.clone(), 255 - top.mask};
        frags.push_back(top);
        frags.push_back(rest);
        continue;
      }
      if ((ti * 3 + fi) % 11 == 0) f.mask.colRange(w / 2, w).setTo(0);
      if ((ti + 2 * fi) % 5 == 0) {
        // Coverage of every degree, so that neighbours' means fall on halves too.
        for (int r = 0; r < h; ++r) {
          for (int c = 0; c < w; ++c) f.mask.at<uint8_t>(r, c) = uint8_t((r * 37 + c * 91) % 256);
        }
      }
      frags.push_back(f);
    }
  }
  testing::write_level0(prep, m, frags);
  Tile0Merger merger(prep, prep, m);
  merger.process(nullptr);
}

struct StoredTile {
  cv::Mat mean, peak, mask;  // codes
  double scale = 0, offset = 0;
};

std::map<std::tuple<int64_t, int64_t, int64_t, int64_t>, StoredTile> read_tiles(
    const std::string& prep, const TDCMetadata& m) {
  const auto index = loadTDM(tdm_path(prep, m.basename, false), false, 0, m.tdmHash).value();
  std::map<std::tuple<int64_t, int64_t, int64_t, int64_t>, StoredTile> tiles;
  for (const auto& e : *index) {
    std::ifstream in(tds_path(prep, m.basename, e->file, false), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(e->startByte));
    std::vector<uint8_t> bytes(e->sizeBytes);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const fb::TdsChunk* c = verify_tds_chunk(bytes.data(), bytes.size()).value_or(nullptr);
    EXPECT_NE(c, nullptr);
    if (!c) continue;
    auto png = [](const flatbuffers::Vector<uint8_t>* v) {
      return cv::imdecode(cv::Mat(1, v->size(), CV_8U, const_cast<uint8_t*>(v->data())),
                          cv::IMREAD_UNCHANGED);
    };
    tiles[{e->ti, e->fi, e->tz, e->fz}] = StoredTile{png(c->meanImage()), png(c->peakImage()),
                                                     png(c->maskImage()), c->scale(), c->offset()};
  }
  return tiles;
}

// Linear power of stored codes; where `mask` (when given) is 0 nothing is covered: zero power.
cv::Mat to_linear(const cv::Mat& codes, double scale, double offset, const cv::Mat& mask = {}) {
  cv::Mat out(codes.size(), CV_32F);
  for (int r = 0; r < codes.rows; ++r) {
    for (int c = 0; c < codes.cols; ++c) {
      const uint8_t code = codes.at<uint8_t>(r, c);
      const bool empty = !mask.empty() && mask.at<uint8_t>(r, c) == 0;
      out.at<float>(r, c) = empty ? 0.0f : std::exp(((code - offset) / scale) / kDbPerLn);
    }
  }
  return out;
}

int to_code(float linear, double scale, double offset) {
  return cv::saturate_cast<uint8_t>(std::log(linear) * kDbPerLn * scale + offset);
}

// Every tile of the pyramid exists exactly when one of its children does, and its mean, peak and
// mask agree with its stored children by the reduction within one code step.
void expect_pyramid(const std::string& prep, const TDCMetadata& m, int64_t max_tz, int64_t max_fz,
                    const Span& span = {}) {
  const auto tiles = read_tiles(prep, m);
  std::set<std::tuple<int64_t, int64_t, int64_t, int64_t>> expected;
  for (const auto& [k, t] : tiles) {
    if (std::get<2>(k) == 0 && std::get<3>(k) == 0) expected.insert(k);
  }
  for (int64_t tz = 0; tz <= max_tz; ++tz) {
    for (int64_t fz = 0; fz <= max_fz; ++fz) {
      if (tz == 0 && fz == 0) continue;
      // A parent's index is its child's halved towards minus infinity.
      for (int64_t ti = span.ti0 >> tz; ti <= span.ti1 >> tz; ++ti) {
        for (int64_t fi = span.fi0 >> fz; fi <= span.fi1 >> fz; ++fi) {
          const bool child = tz >= 1 ? expected.count({2 * ti, fi, tz - 1, fz}) ||
                                           expected.count({2 * ti + 1, fi, tz - 1, fz})
                                     : expected.count({ti, 2 * fi, 0, fz - 1}) ||
                                           expected.count({ti, 2 * fi + 1, 0, fz - 1});
          if (child) expected.insert({ti, fi, tz, fz});
        }
      }
    }
  }
  std::set<std::tuple<int64_t, int64_t, int64_t, int64_t>> found;
  for (const auto& [k, t] : tiles) found.insert(k);
  ASSERT_EQ(found, expected);

  int worst = 0;
  for (const auto& [k, parent] : tiles) {
    const auto [ti, fi, tz, fz] = k;
    if (tz == 0 && fz == 0) continue;
    ASSERT_TRUE(std::isfinite(parent.scale) && parent.scale > 0 && std::isfinite(parent.offset));
    const bool along_time = tz >= 1;
    cv::Mat mean[2], peak[2], mask[2];
    for (int c = 0; c < 2; ++c) {
      const auto ck = along_time ? std::make_tuple(2 * ti + c, fi, tz - 1, fz)
                                 : std::make_tuple(ti, 2 * fi + c, int64_t{0}, fz - 1);
      const auto it = tiles.find(ck);
      if (it == tiles.end()) {
        mean[c] = cv::Mat::zeros(kH, kW, CV_32F);
        peak[c] = cv::Mat::zeros(kH, kW, CV_32F);
        mask[c] = cv::Mat::zeros(kH, kW, CV_8U);
      } else {
        const cv::Mat& m = it->second.mask;
        mean[c] = to_linear(it->second.mean, it->second.scale, it->second.offset, m);
        peak[c] = to_linear(it->second.peak, it->second.scale, it->second.offset, m);
        mask[c] = it->second.mask;
      }
    }
    for (int r = 0; r < kH; ++r) {
      for (int c = 0; c < kW; ++c) {
        // The two source pixels of output pixel (r, c).
        int ch, r0, c0, r1, c1;
        if (along_time) {
          ch = (2 * r) / kH;
          r0 = (2 * r) % kH;
          r1 = r0 + 1;
          c0 = c1 = c;
        } else {
          ch = (2 * c) / kW;
          c0 = (2 * c) % kW;
          c1 = c0 + 1;
          r0 = r1 = r;
        }
        const float m_lin = 0.5f * (mean[ch].at<float>(r0, c0) + mean[ch].at<float>(r1, c1));
        const float p_lin = std::max(peak[ch].at<float>(r0, c0), peak[ch].at<float>(r1, c1));
        const int m_mask = (mask[ch].at<uint8_t>(r0, c0) + mask[ch].at<uint8_t>(r1, c1)) / 2;
        const int dm =
            std::abs(parent.mean.at<uint8_t>(r, c) - to_code(m_lin, parent.scale, parent.offset));
        const int dp =
            std::abs(parent.peak.at<uint8_t>(r, c) - to_code(p_lin, parent.scale, parent.offset));
        const int dk = std::abs(parent.mask.at<uint8_t>(r, c) - m_mask);
        worst = std::max({worst, dm, dp, dk});
        ASSERT_LE(dm, 1) << "mean of tile " << ti << " " << fi << " " << tz << " " << fz;
        ASSERT_LE(dp, 1) << "peak of tile " << ti << " " << fi << " " << tz << " " << fz;
        ASSERT_LE(dk, 1) << "mask of tile " << ti << " " << fi << " " << tz << " " << fz;
      }
    }
  }
  EXPECT_LE(worst, 1);
}

TEST(TilerN, EveryBudgetBuildsTheWholePyramidInAgreementWithItsChildren) {
  ScratchDir dir;
  auto m = testing::make_level_metadata(kW, kH, false);
  const std::string start = dir.file("start");
  make_collection(start, m);
  // 2 is the floor (its piles exceed it), 3 and 5 force piles of one level above the lowest, 9
  // and 14 several piles per time span, 1000 one pile for everything.
  for (uint64_t budget : {2, 3, 5, 9, 14, 1000}) {
    const std::string prep = dir.file("budget" + std::to_string(budget));
    testing::copy_folder(start, prep);
    auto metadata = testing::reload_metadata(prep, m);
    TilerN tiler(metadata, prep, 1.0f);
    tiler.setMaxTilesPerChunk(budget);
    StageProgress progress;
    tiler.process(&progress);
    EXPECT_DOUBLE_EQ(progress.progress.load(), 100.0) << "budget " << budget;
    EXPECT_GT(progress.checkpoints.load(), 0u);
    EXPECT_EQ(metadata->maxTimeZoom, 3);
    EXPECT_EQ(metadata->maxFreqZoom, 2);
    // The collection file holds the digest of the index as written.
    EXPECT_EQ(testing::reload_metadata(prep, m)->tdmHash,
              crypto::blake3_file_hex(tdm_path(prep, m->basename, false)).value());
    SCOPED_TRACE("budget " + std::to_string(budget));
    expect_pyramid(prep, *metadata, 3, 2);
  }
}

// Tile indices count from 0 Hz and the epoch, so a band reaching below 0 Hz has negative
// frequency indices: their parents are found by the same floor rule as all others (tiles -2 and
// -1 share parent -1), so every tile gets its ancestors.
TEST(TilerN, NegativeTileIndicesGetTheirParentsByTheFloorRule) {
  ScratchDir dir;
  const std::string prep = dir.file("prep");
  auto m = testing::make_level_metadata(kW, kH, false);
  const Span span{.ti0 = -9, .ti1 = 6, .fi0 = -5, .fi1 = 6};
  make_collection(prep, m, span);
  TilerN tiler(m, prep, 1.0f);
  EXPECT_EQ(tiler.maxTimeZoom(), 3);
  EXPECT_EQ(tiler.maxFreqZoom(), 2);
  tiler.setMaxTilesPerChunk(9);
  tiler.process(nullptr);
  expect_pyramid(prep, *m, 3, 2, span);
  EXPECT_EQ(TilerN::calculateMaxZoom(-3, 0), 1);  // -3..0 are two parents apart at level 1
}

TEST(TilerN, FlatAndUncoveredTilesGiveFiniteAncestors) {
  ScratchDir dir;
  const std::string prep = dir.file("prep");
  auto m = testing::make_level_metadata(kW, kH, false);
  auto flat = [](int64_t ti, const cv::Mat& mask) {
    return Fragment{ti, 0, cv::Mat(kH, kW, CV_32F, cv::Scalar(-3.0f)), mask};
  };
  cv::Mat left(kH, kW, CV_8U, cv::Scalar(0));
  left.colRange(0, kW / 2).setTo(255);
  const cv::Mat none(kH, kW, CV_8U, cv::Scalar(0));
  const cv::Mat full(kH, kW, CV_8U, cv::Scalar(255));
  Fragment ramp{2, 0, cv::Mat(kH, kW, CV_32F), full};
  for (int c = 0; c < kW; ++c) ramp.power.col(c).setTo(-10.0f + c);
  // Tile 0: flat from two fragments; tile 1: never covered; tiles 2 to 4: ordinary.
  testing::write_level0(prep, m,
                        {flat(0, left), flat(0, 255 - left), flat(1, none), flat(1, none), ramp,
                         Fragment{3, 0, ramp.power, full}, Fragment{4, 0, ramp.power, full}});
  Tile0Merger(prep, prep, m).process(nullptr);
  TilerN tiler(m, prep, 1.0f);
  tiler.process(nullptr);
  const auto tiles = read_tiles(prep, *m);
  ASSERT_EQ(tiles.size(), 5u + 3u);  // tz 1 holds (0, 1, 2) under ti 0..4
  for (const auto& [k, t] : tiles) {
    EXPECT_TRUE(std::isfinite(t.scale) && t.scale > 0) << std::get<0>(k) << " " << std::get<2>(k);
    EXPECT_TRUE(std::isfinite(t.offset));
  }
  // The parent of the flat and the uncovered tile decodes to finite values.
  const auto& p = tiles.at({0, 0, 1, 0});
  const cv::Mat lin = to_linear(p.mean, p.scale, p.offset);
  EXPECT_TRUE(cv::checkRange(lin));
}

// ---- Stored bytes ----

using TileBytes = std::map<std::tuple<int64_t, int64_t, int64_t, int64_t>, std::vector<uint8_t>>;

// The stored chunk of every tile of the index, by key (ti, fi, tz, fz).
TileBytes chunk_bytes(const std::string& prep, const TDCMetadata& m) {
  const auto index = loadTDM(tdm_path(prep, m.basename, false), false, 0, m.tdmHash).value();
  TileBytes out;
  for (const auto& e : *index) {
    std::ifstream in(tds_path(prep, m.basename, e->file, false), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(e->startByte));
    std::vector<uint8_t> bytes(e->sizeBytes);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out[{e->ti, e->fi, e->tz, e->fz}] = std::move(bytes);
  }
  return out;
}

// How many tiles' chunks differ between `a` and `b` (or are in one only), and the first of them.
std::string differing_chunks(const TileBytes& a, const TileBytes& b) {
  size_t count = 0;
  std::string first;
  auto note = [&](const auto& k) {
    if (count++ == 0) {
      first = fmt::format(", the first ({} {} {} {})", std::get<0>(k), std::get<1>(k),
                          std::get<2>(k), std::get<3>(k));
    }
  };
  for (const auto& [k, bytes] : a) {
    const auto it = b.find(k);
    if (it == b.end() || it->second != bytes) note(k);
  }
  for (const auto& [k, bytes] : b) {
    if (!a.count(k)) note(k);
  }
  return count == 0 ? "" : fmt::format("{} tiles differ{}", count, first);
}

// A tile's chunk does not depend on how many tiles fit in memory: a tile above a pile's lowest
// level is made from the planes of its children as a pile that reaches down to level 0 holds
// them, never from their 8-bit codes. So every budget, and a resume at another budget than the
// run it continues, stores the chunks of the budget that holds everything in one pile.
TEST(TilerN, EveryBudgetAndAResumeAtAnotherBudgetStoreTheSameChunks) {
  ScratchDir dir;
  auto m = testing::make_level_metadata(kW, kH, false);
  const std::string start = dir.file("start");
  make_collection(start, m);
  auto run = [&](const std::string& prep, uint64_t budget, int stop_after_checkpoints) {
    auto metadata = testing::reload_metadata(prep, m);
    TilerN tiler(metadata, prep, 1.0f);
    tiler.setMaxTilesPerChunk(budget);
    int seen = 0;
    if (stop_after_checkpoints > 0) {
      tiler.writer()->setSaveHook([&](const std::string& p) {
        if (p == "chk" && ++seen == stop_after_checkpoints) tiler.request_stop();
      });
    }
    tiler.process(nullptr);
    return testing::reload_metadata(prep, m);
  };
  const std::string one_pile = dir.file("one_pile");
  testing::copy_folder(start, one_pile);
  const TileBytes reference = chunk_bytes(one_pile, *run(one_pile, 1000, 0));
  ASSERT_EQ(reference.size(), read_tiles(one_pile, *testing::reload_metadata(one_pile, m)).size());
  // 2 is the floor, 3 and 5 piles of one level above the lowest, 9 and 14 several piles per time
  // span, 40 groups of piles.
  for (uint64_t budget : {2, 3, 5, 9, 14, 40}) {
    const std::string prep = dir.file("budget" + std::to_string(budget));
    testing::copy_folder(start, prep);
    const TileBytes chunks = chunk_bytes(prep, *run(prep, budget, 0));
    EXPECT_EQ(differing_chunks(chunks, reference), "") << "budget " << budget;
  }
  // Stopped after some checkpoints at one budget, resumed at another.
  const struct {
    uint64_t first, then;
    int stop_after;
  } resumes[] = {{9, 1000, 3}, {1000, 3, 2}, {3, 14, 5}};
  for (const auto& r : resumes) {
    const std::string prep = dir.file("resume");
    testing::copy_folder(start, prep);
    run(prep, r.first, r.stop_after);
    const TileBytes chunks = chunk_bytes(prep, *run(prep, r.then, 0));
    EXPECT_EQ(differing_chunks(chunks, reference), "")
        << "budget " << r.first << " then " << r.then;
  }
}

// The digest of every regular file directly in `dir`, as "name digest" lines in name order.
std::string folder_digests(const std::string& dir) {
  std::string out;
  for (const auto& [name, bytes] : testing::read_folder(dir)) {
    out += name + " " + crypto::blake3_hex(bytes.data(), bytes.size()) + "\n";
  }
  return out;
}

// Stages 2 and 3 store the same bytes as they always have: the merged level-0 files, then the
// pyramid's chunk and index files, collection file and checkpoint after whole runs at budgets of
// one pile per plan, one pile at a time (piles of 9 tiles) and groups of several piles, with
// chunks rolling over to further data files, for tiles narrower than the reduction's vector
// width and wider ones (whole vectors and a rest). The digests are those of the files the stages
// wrote before their work was spread over threads differently (at budgets of several piles, those
// of the runs since the tiles above a pile's lowest level are made from level 0, which store the
// one-pile run's chunks); a change here changes stored data.
TEST(TilerN, StagesTwoAndThreeStoreTheBytesTheyAlwaysHave) {
  const struct {
    int width, height;
    const char* merged;
    struct Run {
      uint64_t budget;
      uint64_t max_data_file_bytes;
      const char* digest;
    } runs[3];
  } cases[] = {
      {kW,
       kH,
       "ba1e8e7f6cbf8e4ce6b88b13c2ccdcefc5f39d93600f9d8c29bfa221a2390f38",
       {{1000, 0, "4f70fe0212f6dd3dc1a1e733e3c9be0bb42d855a0f883087926f424d60b81066"},
        {9, 6000, "1cc3269046b1d6daf9c5bcf90d3cada4010dbe5b84ee6c29b7942538e6c50c8b"},
        {40, 6000, "a198b405379126bb96468972f075d05e5106983e9f5b88bee9823cf107c3fbe6"}}},
      {56,
       6,
       "b1f7a1393ca4a4bb67d5604a6a0fe12879c4bd3b1cb7de8e5a224083b2c33091",
       {{1000, 0, "8981609c07eb028d28d0b6e91c7f7783b0776be21361ae21eaf2352694ea9749"},
        {9, 60000, "6b6bcb2dd0cf56495fe377c31d1ece8b9f7efda610b4a3f2b7f0ff4083ba806c"},
        {40, 60000, "885e25050a1f53eabe1fb57acc9030c30d51fd05929c0ee790aba6112475a1b8"}}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    auto m = testing::make_level_metadata(c.width, c.height, false);
    const std::string start = dir.file("start" + size);
    make_collection(start, m);
    const std::string merged = folder_digests(start);
    EXPECT_EQ(crypto::blake3_hex(merged.data(), merged.size()), c.merged) << size << "\n" << merged;
    for (const auto& run : c.runs) {
      SCOPED_TRACE(size + ", budget " + std::to_string(run.budget));
      const std::string prep = dir.file(size + "-" + std::to_string(run.budget));
      testing::copy_folder(start, prep);
      TilerN tiler(testing::reload_metadata(prep, m), prep, 1.0f);
      tiler.setMaxTilesPerChunk(run.budget);
      if (run.max_data_file_bytes != 0)
        tiler.writer()->setMaxDataFileBytes(run.max_data_file_bytes);
      tiler.process(nullptr);
      const std::string files = folder_digests(prep);
      EXPECT_EQ(crypto::blake3_hex(files.data(), files.size()), run.digest) << files;
    }
  }
}

// ---- The planes file ----

// The size of the stage's unnamed planes file, found among this process's open files (0 when it
// has none).
int64_t planes_file_bytes() {
  int64_t bytes = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (ec || target.filename().string().rfind(".stage3-planes-", 0) != 0) continue;
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0) bytes = std::max<int64_t>(bytes, st.st_size);
  }
  return bytes;
}

// The bytes of the files in `dir` (and, with `below`, in its subfolders).
uint64_t folder_bytes(const std::string& dir, bool below = false) {
  uint64_t bytes = 0;
  auto add = [&](const std::filesystem::directory_entry& f) {
    if (f.is_regular_file()) bytes += f.file_size();
  };
  if (below) {
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) add(f);
  } else {
    for (const auto& f : std::filesystem::directory_iterator(dir)) add(f);
  }
  return bytes;
}

// Tiles of smooth power in chunks of about 3 kB against planes records of 18 kB: at small budgets a
// planes file that only grows passes the collection's size many times over.
constexpr int kPlanesW = 64;
constexpr int kPlanesH = 32;

// Runs stage 3 over a copy of `start` in `prep` at `budget` tiles per pile; returns the largest
// size of the planes file seen after a pile.
int64_t run_with_planes(const std::string& start, const std::string& prep,
                        const std::shared_ptr<TDCMetadata>& m, uint64_t budget) {
  testing::copy_folder(start, prep);
  TilerN tiler(testing::reload_metadata(prep, m), prep, 1.0f);
  tiler.setMaxTilesPerChunk(budget);
  int64_t peak = 0;
  tiler.writer()->setSaveHook([&](const std::string& p) {
    if (p == "chk") peak = std::max(peak, planes_file_bytes());
  });
  tiler.process(nullptr);
  return peak;
}

// A collection of level-0 tiles of the planes size and the chunks of its one-pile run.
class StageThreePlanes : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = testing::make_level_metadata(kPlanesW, kPlanesH, false);
    start_ = dir_.file("start");
    make_collection(start_, m_);
    one_pile_ = dir_.file("one_pile");
    EXPECT_EQ(run_with_planes(start_, one_pile_, m_, 1000), 0);
    reference_ = chunk_bytes(one_pile_, *testing::reload_metadata(one_pile_, m_));
  }

  // How many chunks of the run in `prep` differ from the one-pile run's ("" when none).
  std::string differing(const std::string& prep) const {
    return differing_chunks(chunk_bytes(prep, *testing::reload_metadata(prep, m_)), reference_);
  }

  ScratchDir dir_;
  std::shared_ptr<TDCMetadata> m_;
  std::string start_, one_pile_;
  TileBytes reference_;
};

// The planes of tiles already read make room for later ones, and the file has a bound of its
// own, so it stays well under the finished collection at every budget; the chunks stay those of
// the one-pile run.
TEST_F(StageThreePlanes, ThePlanesFileStaysWellUnderTheCollectionAtEveryBudget) {
  for (uint64_t budget : {3, 5, 9, 14, 40}) {
    const std::string prep = dir_.file("budget" + std::to_string(budget));
    const int64_t peak = run_with_planes(start_, prep, m_, budget);
    EXPECT_LT(static_cast<uint64_t>(peak) * 2, folder_bytes(prep)) << "budget " << budget;
    EXPECT_EQ(differing(prep), "") << "budget " << budget;
  }
}

// A disk that holds the one-pile run holds a run at the smallest budget: the planes file never
// takes the room the stage's own tiles need. Needs a tmpfs (root, or a mount namespace).
TEST_F(StageThreePlanes, ASmallBudgetRunsOnADiskThatTheOnePileRunFits) {
  const uint64_t need = folder_bytes(one_pile_, true);
  const std::string disk = dir_.file("disk");
  std::filesystem::create_directories(disk);
  // A quarter more than the one-pile run's files, and a page for each small file.
  const std::string options = fmt::format("size={}k", (need + need / 4) / 1024 + 64);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs of " << options << " at " << disk << ": " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string prep = disk + "/prep";
  ASSERT_NO_THROW(run_with_planes(start_, prep, m_, 3));
  EXPECT_EQ(differing(prep), "");
}

// A write refused mid-record (here by a file-size limit that only the planes file reaches) closes
// the planes file at once, giving its space back, and the stage goes on, making the tiles it would
// have read again from level 0.
TEST_F(StageThreePlanes, AFailedPlanesWriteGivesTheFileBackAndTheStageGoesOn) {
  uint64_t largest = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(start_)) {
    if (f.is_regular_file()) largest = std::max<uint64_t>(largest, f.file_size());
  }
  const std::string prep = dir_.file("prep");
  testing::copy_folder(start_, prep);
  std::vector<int64_t> sizes;  // of the planes file after each pile
  {
    const testing::FileSizeLimit limit(largest + 4096);
    TilerN tiler(testing::reload_metadata(prep, m_), prep, 1.0f);
    tiler.setMaxTilesPerChunk(3);
    tiler.writer()->setMaxDataFileBytes(60000);
    tiler.writer()->setSaveHook([&](const std::string& p) {
      if (p == "chk") sizes.push_back(planes_file_bytes());
    });
    ASSERT_NO_THROW(tiler.process(nullptr));
  }
  ASSERT_FALSE(sizes.empty());
  EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), 0);
  EXPECT_EQ(sizes.back(), 0);
  EXPECT_EQ(differing(prep), "");
}

// ---- Refused chunks ----

TEST(TilerN, AChunkThatIsNotAValidTileStopsTheStageWithAClearError) {
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> chunk;
    const char* message_part;
  };
  const auto png = testing::png_bytes;
  const auto chunk_of = [](const std::vector<uint8_t>& power, const std::vector<uint8_t>& mask) {
    return testing::tds_chunk_bytes(0, power, mask);
  };
  const cv::Mat good(kH, kW, CV_8U, cv::Scalar(100));
  const Case cases[] = {
      {"not a flatbuffer", [] { return std::vector<uint8_t>(64, 0xee); }, "not a valid power tile"},
      {"three channels",
       [&] { return chunk_of(png(cv::Mat(kH, kW, CV_8UC3, cv::Scalar(1, 2, 3))), png(good)); },
       "is not a single-channel 8-bit 8 x 4 PNG"},
      {"wrong size",
       [&] { return chunk_of(png(good), png(cv::Mat(kH + 1, kW, CV_8U, cv::Scalar(255)))); },
       "is not a single-channel 8-bit 8 x 4 PNG"},
  };
  for (const auto& tc : cases) {
    ScratchDir dir;
    const std::string prep = dir.file("prep");
    auto m = testing::make_level_metadata(kW, kH, false);
    // Final level-0 files written directly: tile 0 is the bad one, tiles 1 to 4 are fine.
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> chunks{{0, tc.chunk()}};
    for (int64_t ti = 1; ti < 5; ++ti) {
      chunks.emplace_back(ti, testing::tds_chunk_bytes(ti, png(good), png(good)));
    }
    m->tdmHash = testing::write_chunks_by_hand(prep, m->basename, false, chunks);
    TilerN tiler(m, prep, 1.0f);
    try {
      tiler.process(nullptr);
      ADD_FAILURE() << tc.what << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(tc.message_part), std::string::npos)
          << tc.what << ": " << e.what();
    }
  }
}

// The merged index is checked against the collection file's digest before any record is trusted,
// and every level-0 record against the size of its data file: a damaged index or data file stops
// the stage with a clear error before anything is written.
TEST(TilerN, ADamagedMergedIndexOrDataFileIsRefusedBeforeAnythingIsWritten) {
  ScratchDir dir;
  auto m = testing::make_level_metadata(kW, kH, false);
  const std::string start = dir.file("start");
  make_collection(start, m);
  const std::string index_name = m->basename + ".tdm";
  struct Case {
    const char* what;
    std::function<void(const std::string& prep, TDCMetadata& metadata)> damage;
    const char* message_part;
  };
  const auto resize = [](const std::string& path, int64_t delta) {
    std::filesystem::resize_file(path, std::filesystem::file_size(path) + delta);
  };
  const Case cases[] = {
      {"last record cut",
       [&](const std::string& prep, TDCMetadata&) { resize(prep + "/" + index_name, -88); },
       "does not match the digest"},
      {"byte flipped",
       [&](const std::string& prep, TDCMetadata&) {
         std::fstream f(prep + "/" + index_name, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(2 * 88 + 1);  // the second byte of the third record's time index
         f.put('\x40');
       },
       "does not match the digest"},
      {"no digest in the collection file",
       [](const std::string&, TDCMetadata& metadata) { metadata.tdmHash.clear(); },
       "No digest to check"},
      {"data file cut",
       [&](const std::string& prep, TDCMetadata&) {
         resize(tds_path(prep, m->basename, 0, false), -100);
       },
       "beyond the"},
      // Tile (0, 0) of the epoch: the pyramid would span every tile row since 1970.
      {"all-zero record appended",
       [&](const std::string& prep, TDCMetadata&) { resize(prep + "/" + index_name, 88); },
       "holds level-0 records beyond"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string prep = dir.file("damaged");
    testing::copy_folder(start, prep);
    auto metadata = testing::reload_metadata(prep, m);
    tc.damage(prep, *metadata);
    const std::string before = dir.file("before");
    testing::copy_folder(prep, before);
    try {
      TilerN tiler(metadata, prep, 1.0f);
      tiler.process(nullptr);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(tc.message_part), std::string::npos) << e.what();
    }
    EXPECT_EQ(testing::differing_files(before, prep), std::vector<std::string>{});
  }
}

// ---- Kill, stop and resume ----

class StageThreeResume : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = testing::make_level_metadata(kW, kH, false);
    start_ = dir_.file("start");
    make_collection(start_, m_);
    reference_ = dir_.file("reference");
    testing::copy_folder(start_, reference_);
    saves_ = 0;
    run(reference_, [&](const std::string&) { ++saves_; });
  }

  // One stage-3 run as a fresh process would make it, with a small data-file limit so that the
  // chunks roll over to further data files.
  void run(const std::string& prep, std::function<void(const std::string&)> hook,
           double available_gb = -1.0, bool stop_in_hook = false) {
    auto metadata = testing::reload_metadata(prep, m_);
    TilerN tiler(metadata, prep, 1.0f);
    tiler.setMaxTilesPerChunk(9);
    tiler.writer()->setMaxDataFileBytes(6000);
    if (available_gb >= 0.0) tiler.writer()->setAvailableMemoryGbForTest(available_gb);
    if (stop_in_hook) {
      tiler.writer()->setSaveHook([&, hook](const std::string& p) {
        hook(p);
        if (hook_fired_) tiler.request_stop();
      });
    } else {
      tiler.writer()->setSaveHook(hook);
    }
    tiler.process(nullptr);
  }

  ScratchDir dir_;
  std::shared_ptr<TDCMetadata> m_;
  std::string start_, reference_;
  int saves_ = 0;
  bool hook_fired_ = false;
};

TEST_F(StageThreeResume, AKillAtAnySaveResumesToTheFilesOfAnUninterruptedRun) {
  ASSERT_GT(saves_, 8);
  EXPECT_GT(read_tiles(reference_, *testing::reload_metadata(reference_, m_)).size(), 180u);
  EXPECT_TRUE(std::filesystem::exists(tds_path(reference_, m_->basename, 2, false)));
  // Each save is a collection file ("tdc") then a checkpoint ("chk"): the first piles, a spread
  // of later ones (both kinds of point) and the last.
  std::vector<int> points;
  for (int k = 0; k < saves_; ++k) {
    if (k < 8 || k % 23 == 0 || k % 23 == 1 || k >= saves_ - 2) points.push_back(k);
  }
  for (int kill_at : points) {
    const std::string prep = dir_.file("kill");
    testing::copy_folder(start_, prep);
    int seen = 0;
    EXPECT_THROW(run(prep,
                     [&](const std::string&) {
                       if (seen++ == kill_at) throw testing::SimulatedKill{};
                     }),
                 testing::SimulatedKill);
    ASSERT_NO_THROW(run(prep, {})) << "killed at save " << kill_at << " of " << saves_;
    ASSERT_EQ(testing::differing_files(prep, reference_), std::vector<std::string>{})
        << "killed at save " << kill_at << " of " << saves_;
  }
}

// Tiles of a level are made on all cores but appended in key order: one thread writes the same
// files as many.
TEST_F(StageThreeResume, OneThreadWritesTheFilesOfManyThreads) {
  const std::string prep = dir_.file("one_thread");
  testing::copy_folder(start_, prep);
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  run(prep, {});
  cv::setNumThreads(threads);
  EXPECT_EQ(testing::differing_files(prep, reference_), std::vector<std::string>{});
}

// Killed between a save's collection file and its checkpoint, the next run rewinds to the level-0
// index; stopped before its first save, it must leave a collection file whose digest still
// covers the index, so that a third run resumes instead of refusing the index as damaged.
TEST_F(StageThreeResume, ARewindStoppedBeforeItsFirstSaveStillResumes) {
  const std::string prep = dir_.file("rewound");
  testing::copy_folder(start_, prep);
  int seen = 0;
  EXPECT_THROW(run(prep,
                   [&](const std::string& p) {
                     if (seen++ == 4 && p == "tdc") throw testing::SimulatedKill{};
                   }),
               testing::SimulatedKill);
  {
    TilerN tiler(testing::reload_metadata(prep, m_), prep, 1.0f);
    tiler.setMaxTilesPerChunk(9);
    tiler.writer()->setMaxDataFileBytes(6000);
    tiler.request_stop();
    tiler.process(nullptr);
  }
  ASSERT_NO_THROW(run(prep, {}));
  EXPECT_EQ(testing::differing_files(prep, reference_), std::vector<std::string>{});
}

TEST_F(StageThreeResume, AFullDiskStopsTheStageWithNoCheckpointPastTheLastChunk) {
  // The disk fills after some checkpoints: at the index (a file-size limit below its final size),
  // or, after the third checkpoint, at the next data file (which then writes into /dev/full).
  for (const bool data_file : {false, true}) {
    const char* what = data_file ? "data file full" : "index full";
    const std::string prep = dir_.file("full");
    testing::copy_folder(start_, prep);
    int checkpoints = 0;
    std::optional<testing::FileSizeLimit> full;
    if (!data_file) full.emplace(30000);
    try {
      run(prep, [&](const std::string& p) {
        if (p != "chk" || ++checkpoints != 3 || !data_file) return;
        uint64_t next = 1;
        while (std::filesystem::exists(tds_path(prep, m_->basename, next, false))) ++next;
        std::filesystem::create_symlink("/dev/full", tds_path(prep, m_->basename, next, false));
      });
      ADD_FAILURE() << what << ": no error";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(std::strerror(data_file ? ENOSPC : EFBIG)), std::string::npos)
          << what << ": " << text;
      EXPECT_NE(text.find(data_file ? ".tds" : ".tdm"), std::string::npos) << what << ": " << text;
    }
    full.reset();
    ASSERT_GE(checkpoints, 3) << what;
    // What the last checkpoint and collection file name is all on disk.
    const auto metadata = testing::reload_metadata(prep, m_);
    std::vector<uint8_t> plain;
    const auto read = readCheckpoint(prep, *metadata, plain, get_logger("test"));
    ASSERT_TRUE(read.ok()) << what << ": " << read.error().message;
    const fb::LevelNCheckpointTable* t = (*read)->levelN();
    ASSERT_NE(t, nullptr) << what;
    EXPECT_LE(t->curFilePos(),
              std::filesystem::file_size(tds_path(prep, m_->basename, t->curFileInd(), false)))
        << what;
    const std::string index = tdm_path(prep, m_->basename, false);
    ASSERT_LE(t->tdmPosition(), std::filesystem::file_size(index)) << what;
    std::vector<uint8_t> bytes(t->tdmPosition());
    std::ifstream(index, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    EXPECT_EQ(crypto::blake3_hex(bytes.data(), bytes.size()), metadata->tdmHash) << what;
    // With room again, the resume ends with the files of an uninterrupted run.
    ASSERT_NO_THROW(run(prep, {})) << what;
    EXPECT_EQ(testing::differing_files(prep, reference_), std::vector<std::string>{}) << what;
  }
}

TEST_F(StageThreeResume, AStopOrARefusedCheckpointResumesToTheSameFiles) {
  // Stopped after the third checkpoint, then resumed; and the same with a checkpoint refused
  // because the free memory shrank, or because it no longer decrypts (the stage starts over from
  // the level-0 tiles).
  const struct {
    const char* what;
    double available_gb;
    bool cut_checkpoint;
  } cases[] = {{"plain resume", -1.0, false},
               {"too little memory for the checkpoint's piles", 1e-9, false},
               {"checkpoint cut short", -1.0, true}};
  for (const auto& c : cases) {
    const std::string prep = dir_.file("stop");
    testing::copy_folder(start_, prep);
    int seen = 0;
    hook_fired_ = false;
    run(
        prep, [&](const std::string& p) { hook_fired_ = p == "chk" && ++seen == 3; }, -1.0, true);
    EXPECT_FALSE(testing::differing_files(prep, reference_).empty());
    if (c.cut_checkpoint) {
      const std::string chk = checkpoint_path(prep, m_->basename);
      std::filesystem::resize_file(chk, std::filesystem::file_size(chk) - 1);
    }
    run(prep, {}, c.available_gb);
    ASSERT_EQ(testing::differing_files(prep, reference_), std::vector<std::string>{}) << c.what;
  }
}

}  // namespace
}  // namespace tolvane
