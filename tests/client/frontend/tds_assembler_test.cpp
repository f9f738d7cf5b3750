// The spectrogram assembler over builder collections served by the fake backend: the arithmetic
// of a request (adjust, zoom, slice) as tables, the rendering of about twenty views against the
// tests' own road to pixels, and the worker's survival of hostile chunks, throwing backends,
// oversized slices and stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "client/frontend/assembly_fixture.hpp"
#include "client/frontend/png_bytes.hpp"
#include "support/scratch_dir.hpp"
#include "support/viewer_logs.hpp"
#include "tolvane/client/frontend/tds_assembler.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::Key;
using testing::ScratchDir;
using testing::unique_name;
using testing::viewer_logs;
using tolvane_plugins::PortalBounds;
using Call = FakeBackend::Call;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<TDSAssembler> make_assembler(const std::shared_ptr<FakeBackend>& fake,
                                             const std::string& id, int w, int h, int dir = 0) {
  viewer_logs();
  auto a = std::make_unique<TDSAssembler>(fake, id, PixelSize{w, h}, unique_name("view"));
  a->set_time_direction(dir);
  return a;
}

std::shared_ptr<DisplayArea> make_area() {
  return std::make_shared<DisplayArea>(cv::Size(1, 1), cv::Size(1, 1));
}

// Posts `bounds`, waits until the worker has served it and swaps its plane in, as a reader
// would (so that the next request finds a free plane).
void assemble(TDSAssembler& a, const PortalBounds& bounds) {
  const uint64_t before = a.assembled_count();
  a.request_portal_bounds(bounds);
  ASSERT_TRUE(a.wait_for_assembled(before + 1, 60s)) << viewer_logs().text();
  a.get_plane_buffer()->get_active_plane();
}

// The active plane's mask over tile (ti, fi) of its slice: its number of non-zero pixels.
int placed_pixels(TDSAssembler& a, int64_t ti, int64_t fi, const TileSize& tile) {
  auto plane = a.get_plane_buffer()->get_active_plane();
  if (!plane) return -1;
  const PlaneContent* c = plane->lock_and_get_immutable_content();
  const cv::Rect r(static_cast<int>(fi - c->slice.fi_min) * tile.width,
                   static_cast<int>(ti - c->slice.ti_min) * tile.height, tile.width, tile.height);
  const int n = cv::countNonZero(c->mask(r));
  plane->unlock_content();
  return n;
}

// --- The arithmetic of a request ---

TEST(TdsAssembler, AdjustMovesRequestsInsideTheCollection) {
  const PortalBounds c(1000, 5000, 0, 1e6, -20, 40);  // power: t = 6 dB
  struct Case {
    PortalBounds in, out;
  };
  const Case cases[] = {
      {{0, 100, 0, 1e6, 0, 30}, {1000, 1100, 0, 1e6, 0, 30}},
      {{900, 6000, 0, 1e6, 0, 30}, {1000, 5000, 0, 1e6, 0, 30}},
      {{4950, 5050, 0, 1e6, 0, 30}, {4900, 5000, 0, 1e6, 0, 30}},
      {{2000, 3000, -5e5, 5e5, 0, 30}, {2000, 3000, 0, 1e6, 0, 30}},
      {{2000, 3000, 0, 1e6, 50, 60}, {2000, 3000, 0, 1e6, 34, 44}},
      {{2000, 3000, 0, 1e6, -30, -20}, {2000, 3000, 0, 1e6, -24, -14}},
      {{2000, 3000, 0, 1e6, -30, -25}, {2000, 3000, 0, 1e6, -20, -15}},
      {{2000, 3000, 0, 1e6, 0, 30}, {2000, 3000, 0, 1e6, 0, 30}},
      {{2000, 3000, 0, 1e6, 38, 41}, {2000, 3000, 0, 1e6, 37, 40}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.in.to_string());
    const PortalBounds got = adjust_bounds(k.in, c);
    EXPECT_EQ(got.time_min, k.out.time_min);
    EXPECT_EQ(got.time_max, k.out.time_max);
    EXPECT_EQ(got.freq_min, k.out.freq_min);
    EXPECT_EQ(got.freq_max, k.out.freq_max);
    EXPECT_NEAR(got.power_min, k.out.power_min, 1e-12);
    EXPECT_NEAR(got.power_max, k.out.power_max, 1e-12);
  }
}

TEST(TdsAssembler, ZoomLevelTable) {
  struct Case {
    ValueRange range;
    double resolution;
    int64_t pixels, tile, maximum;
    int zoom;
  };
  const Case cases[] = {
      {{0, 100}, 12.5, 480, 256, 10, 2},             // 100 / 2 / 12.5 = 4
      {{0, 1}, 12.5, 480, 256, 10, 0},               // log2(0.04) rounds to -5, raised to 0
      {{0, 1e6}, 12.5, 480, 256, 5, 5},              // lowered to the maximum
      {{0, 256}, 1.0, 100, 256, 20, 8},              // 100 pixels: n = 1
      {{0, 256}, 1.0, 0, 256, 20, 8},                // 0 pixels: n = 1
      {{0, std::pow(2.0, 2.5)}, 1.0, 1, 256, 9, 3},  // a half rounds away from zero
      {{0, kNaN}, 1.0, 480, 256, 9, 0},              // NaN ends as the minimum
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range.max);
    EXPECT_EQ(calc_zoom_level(k.range, k.resolution, k.pixels, k.tile, 0, k.maximum), k.zoom);
  }
  for (int64_t maximum : {int64_t{63}, int64_t{-1}}) {
    try {
      calc_zoom_level({0, 1e30}, 1e-30, 480, 256, 0, maximum);
      ADD_FAILURE() << "no error for maximum " << maximum;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Zoom out of range");
    }
  }
}

TEST(TdsAssembler, SliceTableAndGeometry) {
  // tz = 2 with 12.5 s per level-0 tile: 50 s per tile.
  Slice s = slice_of({1000, 1100, 0, 99, 0, 0}, 2, 0, 12.5, 100.0);
  EXPECT_EQ(s.ti_min, 20);
  EXPECT_EQ(s.ti_max, 22);  // 1100 exactly still selects tile 22 (1100..1150)
  EXPECT_EQ(s.fi_min, 0);
  EXPECT_EQ(s.fi_max, 0);
  EXPECT_EQ(s.time_start(12.5), 1000.0);
  EXPECT_EQ(s.time_end(12.5), 1150.0);
  EXPECT_EQ(s.freq_end(100.0), 100.0);
  EXPECT_EQ(s.describe(), "Freq: 0-0 @ 0. Time: 20-22 @ 2");
  // Negative times floor downwards.
  s = slice_of({-1, 1, 0, 1, 0, 0}, 0, 0, 1.0, 1.0);
  EXPECT_EQ(s.ti_min, -1);
  EXPECT_EQ(s.time_start(1.0), -1.0);
  // Edges touching the slice are inside; a hair beyond is not.
  const Slice t{.ti_min = 2, .ti_max = 3, .fi_min = 4, .fi_max = 4, .tz = 1, .fz = 2};
  EXPECT_TRUE(t.contains({4, 8, 16, 20, 0, 0}, 1.0, 1.0));
  EXPECT_FALSE(t.contains({3.999, 8, 16, 20, 0, 0}, 1.0, 1.0));
  EXPECT_FALSE(t.contains({4, 8, 16, 20.001, 0, 0}, 1.0, 1.0));
  EXPECT_TRUE(t.contains({5, 6, 17, 18, -1e9, 1e9}, 1.0, 1.0));  // power ignored
  // Bounds that cannot name a tile are refused before anything is allocated.
  EXPECT_THROW(slice_of({0, kNaN, 0, 1, 0, 0}, 0, 0, 1.0, 1.0), std::runtime_error);
  EXPECT_THROW(slice_of({0, 1, 0, 1e300, 0, 0}, 0, 0, 1.0, 1.0), std::runtime_error);
}

// --- Rendering ---

struct ViewCase {
  PortalBounds bounds;
  int dir;
  int w, h;
};

// About twenty views over a collection with known tile values: every time direction, the
// collection's edges, both zoom caps and a missing tile. The plane must hold exactly the tiles of
// the view's slice, and the display what the reference dilation and warp make of it.
TEST(TdsAssembler, RendersViewsLikeTheReference) {
  ScratchDir scratch;
  const TileSize tile{32, 16};
  const Key missing{104, 53, 0, 0};
  const auto pattern = testing::pattern_collection(tile, {missing});
  const auto built = testing::build_collection(scratch.path() / "public", pattern.spec);
  auto fake = testing::serve(built);
  const PortalBounds full(100, 116, 50000, 58000, -20, 40);
  std::vector<ViewCase> cases;
  for (int dir = 0; dir < 8; ++dir) cases.push_back({full, dir, 96, 64});
  const std::vector<ViewCase> more = {
      {{103.3, 105.1, 52100, 53900, -20, 40}, 0, 96, 64},
      {{103.3, 105.1, 52100, 53900, -20, 40}, 5, 96, 64},
      {{95, 99, 51000, 53000, 0, 10}, 0, 96, 64},            // before the start: moved up
      {{104, 108, 57000, 60000, -20, 40}, 3, 96, 64},        // beyond the top frequency
      {{90, 130, 40000, 70000, -20, 40}, 6, 96, 64},         // wider than the collection
      {full, 0, 24, 16},                                     // zoom capped at the maximum
      {{104.2, 104.4, 53100, 53300, -20, 40}, 0, 160, 120},  // zoom raised to 0
      {{103.5, 105.5, 52500, 54500, -20, 40}, 0, 160, 120},  // the missing tile
      {{103.5, 105.5, 52500, 54500, -20, 40}, 7, 160, 120},
      {{101, 109, 50500, 54500, -20, 40}, 2, 128, 96},
      {{108.7, 115.2, 54321, 57654, -20, 40}, 4, 200, 150},
      {{100, 108, 50000, 58000, -20, 40}, 1, 64, 200},
      {{112, 116, 56000, 58000, -20, 40}, 0, 96, 64},  // the far corner exactly
  };
  cases.insert(cases.end(), more.begin(), more.end());
  bool saw_missing = false;
  for (const auto& v : cases) {
    SCOPED_TRACE(v.bounds.to_string() + " dir " + std::to_string(v.dir) + " " +
                 std::to_string(v.w) + "x" + std::to_string(v.h));
    auto a = make_assembler(fake, built.id, v.w, v.h, v.dir);
    auto area = make_area();
    a->extract_when_available(v.bounds, area, 60s);
    ASSERT_TRUE(area->has_data) << viewer_logs().text();
    EXPECT_EQ(area->bounds, v.bounds);  // rendered for the caller's bounds

    const auto ref = testing::reference_plane(pattern, v.bounds, v.w, v.h, v.dir);
    auto plane = a->get_plane_buffer()->get_active_plane();
    ASSERT_NE(plane, nullptr);
    const PlaneContent* c = plane->lock_and_get_immutable_content();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->slice.describe(), ref.slice.describe());
    ASSERT_EQ(c->power.size(), ref.power.size());
    EXPECT_EQ(cv::norm(c->mask, ref.mask, cv::NORM_INF), 0.0);
    cv::Mat diff;
    cv::absdiff(c->power, ref.power, diff);
    double worst = 0;
    cv::minMaxLoc(diff, nullptr, &worst, nullptr, nullptr, ref.mask == 255);
    EXPECT_LE(worst, 1e-4);
    plane->unlock_content();
    if (ref.slice.tz == 0 && ref.slice.fz == 0 && ref.slice.ti_min <= 104 &&
        ref.slice.ti_max >= 104 && ref.slice.fi_min <= 53 && ref.slice.fi_max >= 53) {
      saw_missing = true;
    }

    cv::Mat kernel, warp;
    compute_warp({ref.slice.time_start(1.0), ref.slice.time_end(1.0)},
                 {ref.slice.freq_start(1000.0), ref.slice.freq_end(1000.0)},
                 {ref.power.cols, ref.power.rows}, {v.bounds.time_min, v.bounds.time_max},
                 {v.bounds.freq_min, v.bounds.freq_max}, {v.w, v.h}, v.dir, kernel, warp);
    const cv::Size size(v.w, v.h);
    const cv::Mat want_power = testing::reference_warp<float>(
        testing::reference_dilate(ref.power, kernel.cols, kernel.rows), warp, size);
    const cv::Mat want_mask = testing::reference_warp<uint8_t>(ref.mask, warp, size);
    ASSERT_EQ(area->power.size(), size);
    int equal = 0;
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        equal += area->mask.at<uint8_t>(y, x) == want_mask.at<uint8_t>(y, x) &&
                 std::fabs(area->power.at<float>(y, x) - want_power.at<float>(y, x)) <= 1e-4;
      }
    }
    EXPECT_GE(equal, static_cast<int>(std::ceil(0.999 * size.area())))
        << size.area() - equal << " display pixels differ";
  }
  EXPECT_TRUE(saw_missing);
}

// A tile that is missing from the index shows transparent even when the plane's rectangle held
// another tile two requests ago (the same plane, re-sliced to the same size).
TEST(TdsAssembler, AReSlicedPlaneShowsNoStalePixels) {
  ScratchDir scratch;
  const TileSize tile{32, 16};
  const auto pattern = testing::pattern_collection(tile, {{104, 53, 0, 0}}, 0);
  const auto built = testing::build_collection(scratch.path() / "public", pattern.spec);
  auto fake = testing::serve(built);
  auto a = make_assembler(fake, built.id, 160, 120);
  auto area = make_area();
  // Slices of 3 x 3 tiles; the first and the last use plane B, and the last lacks its
  // bottom-right tile, where the first had tile (102, 52).
  for (const PortalBounds& b : {PortalBounds(100.5, 102.5, 50500, 52500, -20, 40),
                                PortalBounds(101.5, 103.5, 50500, 52500, -20, 40),
                                PortalBounds(102.5, 104.5, 51500, 53500, -20, 40)}) {
    a->extract_when_available(b, area, 60s);
    ASSERT_TRUE(area->has_data);
  }
  EXPECT_EQ(a->get_plane_buffer()->active_index(), 1);
  EXPECT_EQ(placed_pixels(*a, 104, 53, tile), 0);
  EXPECT_GT(placed_pixels(*a, 104, 52, tile), 0);
}

TEST(TdsAssembler, APowerOnlyChangeReadsNoChunk) {
  ScratchDir scratch;
  const TileSize tile{32, 16};
  const auto pattern = testing::pattern_collection(tile, {}, 0);
  const auto built = testing::build_collection(scratch.path() / "public", pattern.spec);
  auto fake = testing::serve(built);
  auto a = make_assembler(fake, built.id, 160, 120);
  assemble(*a, {100.5, 102.5, 50500, 52500, -20, 40});
  const int reads = fake->call_count(Call::GET_TDS);
  EXPECT_EQ(reads, 9);
  const uint64_t served = a->assembled_count();
  const PortalBounds power_only(100.5, 102.5, 50500, 52500, -5, 30);
  EXPECT_EQ(a->request_portal_bounds(power_only), power_only);
  // A real change after it: exactly one more assembly, whose 3 x 2 tiles were all decoded for
  // the first.
  assemble(*a, {100.5, 102.5, 50500, 51500, -5, 30});
  EXPECT_EQ(a->assembled_count(), served + 1);
  EXPECT_EQ(fake->call_count(Call::GET_TDS), reads);
}

// The active plane holds the reference plane of `bounds` at 160 x 120, time direction 0.
void expect_reference_plane(TDSAssembler& a, const testing::PatternCollection& pattern,
                            const PortalBounds& bounds) {
  const auto ref = testing::reference_plane(pattern, bounds, 160, 120, 0);
  auto plane = a.get_plane_buffer()->get_active_plane();
  ASSERT_NE(plane, nullptr);
  const PlaneContent* c = plane->lock_and_get_immutable_content();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->slice.describe(), ref.slice.describe());
  if (c->power.size() == ref.power.size()) {
    EXPECT_EQ(cv::norm(c->mask, ref.mask, cv::NORM_INF), 0.0);
    EXPECT_LE(cv::norm(c->power, ref.power, cv::NORM_INF), 1e-4);
  } else {
    ADD_FAILURE() << "plane " << c->power.size() << " vs " << ref.power.size();
  }
  plane->unlock_content();
}

// A pan fetches and decodes only the tiles that enter the slice; a request whose slice is the
// plane's fetches nothing and is rendered from the plane; panning back finds every tile decoded.
TEST(TdsAssembler, APanFetchesOnlyEnteringTilesAndTheSameSliceNothing) {
  ScratchDir scratch;
  const TileSize tile{32, 16};
  const auto pattern = testing::pattern_collection(tile, {}, 0);
  const auto built = testing::build_collection(scratch.path() / "public", pattern.spec);
  auto fake = testing::serve(built);
  auto a = make_assembler(fake, built.id, 160, 120);
  std::mutex stats_mutex;
  std::vector<AssemblyStats> stats;
  a->set_stats_observer([&](const AssemblyStats& s) {
    std::lock_guard lock(stats_mutex);
    stats.push_back(s);
  });
  auto last = [&] {
    std::lock_guard lock(stats_mutex);
    return stats.back();
  };
  struct Step {
    PortalBounds bounds;
    int reads;   // fetched in all, after the step
    int cached;  // tiles placed from the cache
    bool reused;
  };
  const PortalBounds first(100.5, 102.5, 50500, 52500, -20, 40);  // ti 100..102, fi 50..52
  const PortalBounds same(100.7, 102.7, 50700, 52700, -20, 40);   // the same slice
  const std::vector<Step> steps = {
      {first, 9, 0, false},
      {same, 9, 0, true},
      {{101.5, 103.5, 50500, 52500, -20, 40}, 12, 6, false},  // one row of tiles enters
      {{101.5, 103.5, 51500, 53500, -20, 40}, 15, 6, false},  // one column enters
      {first, 15, 9, false},                                  // back: all decoded before
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.bounds.to_string());
    assemble(*a, step.bounds);
    EXPECT_EQ(fake->call_count(Call::GET_TDS), step.reads);
    EXPECT_EQ(last().tiles_cached, step.cached);
    EXPECT_EQ(last().reused, step.reused);
    expect_reference_plane(*a, pattern, step.bounds);
  }

  // The reused plane is rendered for the new bounds: as a fresh assembler renders them.
  assemble(*a, same);
  EXPECT_TRUE(last().reused);
  EXPECT_TRUE(a->is_display_dirty());
  auto area = make_area();
  ASSERT_TRUE(a->request_display_area(same, area));
  auto fresh = make_assembler(fake, built.id, 160, 120);
  auto want = make_area();
  fresh->extract_when_available(same, want, 60s);
  ASSERT_TRUE(area->has_data && want->has_data);
  EXPECT_EQ(area->bounds, same);
  EXPECT_EQ(cv::norm(area->power, want->power, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(area->mask, want->mask, cv::NORM_INF), 0.0);
}

// A plane that lacks a tile the backend failed to deliver is not taken as the slice's: the same
// slice asked again fetches and places it.
TEST(TdsAssembler, APlaneWithAnUndeliveredTileIsAssembledAgain) {
  ScratchDir scratch;
  const TileSize tile{32, 16};
  const auto pattern = testing::pattern_collection(tile, {}, 0);
  const auto built = testing::build_collection(scratch.path() / "public", pattern.spec);
  auto fake = testing::serve(built);
  std::atomic<bool> fail_once{true};
  fake->set_call_hook([&](Call call, const std::string& key) {
    if (call == Call::GET_TDS && key.find("ti(101) fi(51)") != std::string::npos &&
        fail_once.exchange(false)) {
      throw std::runtime_error("transfer failed");
    }
  });
  auto a = make_assembler(fake, built.id, 160, 120);
  assemble(*a, {100.5, 102.5, 50500, 52500, -20, 40});
  EXPECT_EQ(placed_pixels(*a, 101, 51, tile), 0);
  assemble(*a, {100.7, 102.7, 50700, 52700, -20, 40});
  EXPECT_GT(placed_pixels(*a, 101, 51, tile), 0);
  expect_reference_plane(*a, pattern, {100.7, 102.7, 50700, 52700, -20, 40});
}

// The chunk of pattern tile `k` whose spectrum PNG has its compressed rows damaged by `damage`
// (its header intact, so it passes the header check and fails only in the decoder).
std::vector<uint8_t> chunk_with_damaged_rows(
    const Key& k, const TileSize& tile, const std::function<void(std::vector<uint8_t>&)>& damage) {
  const testing::PowerTileContent t = testing::pattern_tile(k, tile);
  std::vector<uint8_t> peak, mask;
  cv::imencode(".png", t.peak, peak);
  cv::imencode(".png", t.mask, mask);
  damage(peak);
  const auto [ti, fi, tz, fz] = k;
  flatbuffers::FlatBufferBuilder fbb;
  build_tds_chunk(fbb, ti, fi, tz, fz, t.scale, t.offset, peak, peak, mask);
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// One damaged tile at the start, in the middle or at the end of the slice (in the loop's
// time-major order) is left out as an undelivered one; every other tile is placed as in the
// undamaged collection. The plane does not count as the slice's: the next request for the slice
// fetches the damaged tile again.
TEST(TdsAssembler, ATileWhoseRowsDoNotDecodeCostsOnlyItself) {
  const TileSize tile{32, 16};
  const PortalBounds view{100.5, 102.5, 50500, 52500, -20, 40};  // slice ti 100..102, fi 50..52
  const PortalBounds pan{100.6, 102.6, 50600, 52600, -20, 40};   // the same slice
  // The offset of the first IDAT chunk (its length field) and its data length.
  const auto idat = [](const std::vector<uint8_t>& p) {
    size_t at = 8;
    while (at + 12 <= p.size() && std::memcmp(p.data() + at + 4, "IDAT", 4) != 0) {
      at += 12 + testing::get_u32(p.data() + at);
    }
    return at;
  };
  const auto idat_length = [&](const std::vector<uint8_t>& p) {
    return testing::get_u32(p.data() + idat(p));
  };
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
  };
  const Damage damages[] = {
      {"cut in its rows", [&](auto& p) { p.resize(idat(p) + 8 + idat_length(p) / 2); }},
      {"IDAT CRC wrong", [&](auto& p) { p[idat(p) + 8 + idat_length(p)] ^= 0x55; }},
      {"a byte of its rows flipped",
       [&](auto& p) {
         const size_t at = idat(p), n = idat_length(p);
         p[at + 8 + n / 2] ^= 0xff;
         testing::put_u32(p.data() + at + 8 + n, testing::crc32_of(p.data() + at + 4, n + 4));
       }},
      {"no IEND", [&](auto& p) { p.resize(p.size() - 12); }},
  };
  const Key positions[] = {{100, 50, 0, 0}, {101, 51, 0, 0}, {102, 52, 0, 0}};
  const auto undamaged = testing::pattern_collection(tile, {}, 0);
  const auto reference = testing::reference_plane(undamaged, view, 160, 120, 0);
  for (const Key& at : positions) {
    for (const Damage& d : damages) {
      const auto [ti, fi, tz, fz] = at;
      SCOPED_TRACE(::testing::Message() << d.name << " at ti " << ti << " fi " << fi);
      ScratchDir scratch;
      auto pattern = undamaged;
      for (auto& t : pattern.spec.power_tiles) {
        if (Key{t.ti, t.fi, t.tz, t.fz} == at)
          t.raw_chunk = chunk_with_damaged_rows(at, tile, d.apply);
      }
      const auto built = testing::build_collection(scratch.path() / "public", pattern.spec);
      auto fake = testing::serve(built);
      auto a = make_assembler(fake, built.id, 160, 120);
      std::vector<AssemblyStats> stats;
      a->set_stats_observer([&](const AssemblyStats& s) { stats.push_back(s); });
      viewer_logs().clear();
      assemble(*a, view);
      EXPECT_TRUE(viewer_logs().contains(
          fmt::format("Unable to decode TDS data for tile ti({}) fi({}) tz(0) fz(0)", ti, fi)))
          << viewer_logs().text();
      EXPECT_TRUE(a->is_display_dirty());
      auto plane = a->get_plane_buffer()->get_active_plane();
      ASSERT_NE(plane, nullptr);
      const PlaneContent* c = plane->lock_and_get_immutable_content();
      ASSERT_EQ(c->slice.describe(), reference.slice.describe());
      const cv::Rect hole(static_cast<int>(fi - c->slice.fi_min) * tile.width,
                          static_cast<int>(ti - c->slice.ti_min) * tile.height, tile.width,
                          tile.height);
      cv::Mat want_power = reference.power.clone(), want_mask = reference.mask.clone();
      want_power(hole).setTo(0);
      want_mask(hole).setTo(0);
      EXPECT_EQ(cv::norm(c->mask, want_mask, cv::NORM_INF), 0.0);
      EXPECT_LE(cv::norm(c->power, want_power, cv::NORM_INF), 1e-4);
      plane->unlock_content();

      ASSERT_EQ(stats.size(), 1u);
      EXPECT_EQ(stats[0].tiles_placed, 8);
      EXPECT_EQ(stats[0].tiles_unavailable, 1);
      const int fetched = fake->call_count(Call::GET_TDS);
      assemble(*a, pan);
      ASSERT_EQ(stats.size(), 2u);
      EXPECT_FALSE(stats[1].reused);
      EXPECT_EQ(fake->call_count(Call::GET_TDS), fetched + 1);  // the others come from the cache
    }
  }
}

// --- Failures of one request, after which the worker serves the next ---

// A collection of tiles at zoom (1, 1) only, 16 x 8 pixels, over [8, 16] s x [12, 16] kHz: a view
// of it all at 32 x 32 pixels takes the slice ti 4..8, fi 6..8 at (1, 1).
struct SmallCollection {
  testing::CollectionSpec spec;
  TileSize tile{16, 8};
  explicit SmallCollection(const std::vector<testing::PowerTileContent>& replace = {}) {
    testing::CollectionGrid grid;
    grid.tile_size = tile;
    grid.grid_hz = 1000.0;
    grid.grid_sec = 1.0;
    grid.bounds = PortalBounds(8, 16, 12000, 16000, -20, 40);
    spec.seed = 47;
    spec.grid = grid;
    for (int64_t ti = 4; ti <= 7; ++ti) {
      for (int64_t fi = 6; fi <= 7; ++fi) {
        testing::PowerTileContent t = testing::pattern_tile({ti, fi, 1, 1}, tile);
        for (const auto& r : replace) {
          if (r.ti == ti && r.fi == fi) t = r;
        }
        spec.power_tiles.push_back(t);
      }
    }
  }
};

const PortalBounds kSmallFull(8, 16, 12000, 16000, -20, 40);
const PortalBounds kSmallLater(12, 16, 12000, 16000, -20, 40);  // at 32 x 16: ti 6..8

// A chunk of another key (an index that points at the wrong chunk, two chunks swapped on the
// server) costs only its tile, as an undecodable one does: every other tile of the slice is
// fetched and placed, the plane and its rendering count the tiles lost, and the plane is not the
// slice's whole (the same slice fetches again).
TEST(TdsAssembler, AChunkOfAnotherKeyCostsOnlyItsTile) {
  struct Case {
    const char* name;
    std::vector<std::pair<Key, Key>> served;  // tile, and the key of the chunk served for it
    std::vector<const char*> logs;
  };
  const Case cases[] = {
      {"two chunks swapped",
       {{{5, 6, 1, 1}, {6, 7, 1, 1}}, {{6, 7, 1, 1}, {5, 6, 1, 1}}},
       {"tile ti(5) fi(6) tz(1) fz(1): TDS data has unexpected time index 6 vs 5",
        "tile ti(6) fi(7) tz(1) fz(1): TDS data has unexpected time index 5 vs 6"}},
      {"frequency index", {{{5, 7, 1, 1}, {5, 6, 1, 1}}}, {"unexpected freq index 6 vs 7"}},
      {"time zoom", {{{5, 7, 1, 1}, {5, 7, 0, 1}}}, {"unexpected time zoom 0 vs 1"}},
      {"frequency zoom", {{{5, 7, 1, 1}, {5, 7, 1, 2}}}, {"unexpected freq zoom 2 vs 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    SmallCollection small;
    for (const auto& [tile, served] : c.served) {
      for (auto& t : small.spec.power_tiles) {
        if (Key{t.ti, t.fi, t.tz, t.fz} == tile) {
          t.raw_chunk = testing::power_tile_chunk(testing::pattern_tile(served, small.tile));
        }
      }
    }
    const auto built = testing::build_collection(scratch.path() / "public", small.spec);
    auto fake = testing::serve(built);
    auto a = make_assembler(fake, built.id, 32, 32);
    std::vector<AssemblyStats> stats;
    a->set_stats_observer([&](const AssemblyStats& s) { stats.push_back(s); });
    viewer_logs().clear();
    const uint64_t before = a->assembled_count();
    a->request_portal_bounds(kSmallFull);
    ASSERT_TRUE(a->wait_for_assembled(before + 1, 60s));
    for (const char* log : c.logs) EXPECT_TRUE(viewer_logs().contains(log)) << log;
    // Every listed tile of the slice (ti 4..7, fi 6..7) is fetched.
    EXPECT_EQ(fake->call_count(Call::GET_TDS), 8);
    const int lost = static_cast<int>(c.served.size());
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].tiles_placed, 8 - lost);
    EXPECT_EQ(stats[0].tiles_unavailable, lost);
    const auto area = make_area();
    ASSERT_TRUE(a->request_display_area(kSmallFull, area));
    EXPECT_EQ(area->tiles_placed, 8 - lost);
    EXPECT_EQ(area->tiles_lost, lost);
    for (int64_t ti = 4; ti <= 7; ++ti) {
      for (int64_t fi = 6; fi <= 7; ++fi) {
        const bool swapped = std::any_of(c.served.begin(), c.served.end(), [&](const auto& s) {
          return s.first == Key{ti, fi, 1, 1};
        });
        const int pixels = placed_pixels(*a, ti, fi, small.tile);
        if (swapped) {
          EXPECT_EQ(pixels, 0) << ti << " " << fi;
        } else {
          EXPECT_GT(pixels, 0) << ti << " " << fi;
        }
      }
    }
    assemble(*a, {8.1, 16, 12000, 16000, -20, 40});  // the same slice
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_FALSE(stats[1].reused);
  }
}

// A view of which the collection lists tiles but none can be read is rendered (all transparent)
// with every tile counted lost: what the portal names in its notice.
TEST(TdsAssembler, AViewWithNoReadableTileCountsEveryTileLost) {
  ScratchDir scratch;
  SmallCollection small;
  for (auto& t : small.spec.power_tiles) t.raw_chunk = std::vector<uint8_t>(200, 0xA5);
  const auto built = testing::build_collection(scratch.path() / "public", small.spec);
  auto fake = testing::serve(built);
  auto a = make_assembler(fake, built.id, 32, 32);
  assemble(*a, kSmallFull);
  const auto area = make_area();
  ASSERT_TRUE(a->request_display_area(kSmallFull, area));
  EXPECT_TRUE(area->has_data);
  EXPECT_EQ(area->tiles_placed, 0);
  EXPECT_EQ(area->tiles_lost, 8);
  EXPECT_EQ(cv::countNonZero(area->mask), 0);
}

// The counts a rendering hands on are of the tiles in sight of its bounds: a view whose visible
// tiles were all lost says so although other tiles of its plane were placed. Tiles of which the
// view shows half a display pixel or less (touching its edge, a sliver beyond it) are not in sight.
TEST(TdsAssembler, ARenderingCountsTheTilesInSightOfItsBounds) {
  ScratchDir scratch;
  SmallCollection small;
  // (5, 6) and (6, 7) at zoom (1, 1) swapped: each serves the other's chunk.
  for (auto& t : small.spec.power_tiles) {
    if (t.ti == 5 && t.fi == 6)
      t.raw_chunk = testing::power_tile_chunk(testing::pattern_tile({6, 7, 1, 1}, small.tile));
    if (t.ti == 6 && t.fi == 7)
      t.raw_chunk = testing::power_tile_chunk(testing::pattern_tile({5, 6, 1, 1}, small.tile));
  }
  const auto built = testing::build_collection(scratch.path() / "public", small.spec);
  auto fake = testing::serve(built);
  auto a = make_assembler(fake, built.id, 32, 32);
  assemble(*a, kSmallFull);
  struct Case {
    const char* name;
    PortalBounds bounds;
    int placed, lost;
  };
  const Case cases[] = {
      {"the whole plane", kSmallFull, 6, 2},
      {"inside the lost tile (5, 6)", {10.2, 11.8, 12100, 13900, -20, 40}, 0, 1},
      {"the lost tile exactly", {10, 12, 12000, 14000, -20, 40}, 0, 1},
      // Less than half a display pixel (1/32 s, 31 Hz) of the tiles beside: nothing of them shows.
      {"a hair past the lost tile", {9.99, 12.01, 11995, 14005, -20, 40}, 0, 1},
      {"both lost tiles' rows", {10.5, 13.5, 12000, 16000, -20, 40}, 2, 2},
      {"a placed tile beside", {10.5, 11.5, 13000, 15000, -20, 40}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto area = make_area();
    ASSERT_TRUE(a->request_display_area(c.bounds, area));
    EXPECT_EQ(area->tiles_placed, c.placed);
    EXPECT_EQ(area->tiles_lost, c.lost);
  }
}

// A tile the index leaves out over finer tiles it lists (a record gone: an index cut short) is
// lost and counted; one without finer tiles under it is no tile of the collection.
TEST(TdsAssembler, ATileWhoseRecordIsGoneCountsLost) {
  ScratchDir scratch;
  SmallCollection small;
  std::erase_if(small.spec.power_tiles, [](const testing::PowerTileContent& t) {
    return (t.ti == 5 && t.fi == 7) || (t.ti == 4 && t.fi == 6);
  });
  for (const Key& k : {Key{11, 14, 0, 0}, Key{10, 7, 0, 1}}) {  // under (5, 7) at (1, 1)
    small.spec.power_tiles.push_back(testing::pattern_tile(k, small.tile));
  }
  for (const bool finer_listed : {true, false}) {
    SCOPED_TRACE(finer_listed ? "finer tiles listed" : "no finer tile");
    auto spec = small.spec;
    if (!finer_listed) std::erase_if(spec.power_tiles, [](const auto& t) { return t.tz == 0; });
    const auto built = testing::build_collection(scratch.path() / (finer_listed ? "a" : "b"), spec);
    auto fake = testing::serve(built);
    auto a = make_assembler(fake, built.id, 32, 32);
    std::vector<AssemblyStats> stats;
    a->set_stats_observer([&](const AssemblyStats& st) { stats.push_back(st); });
    viewer_logs().clear();
    assemble(*a, kSmallFull);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].tiles_placed, 6);
    EXPECT_EQ(stats[0].tiles_unavailable, finer_listed ? 1 : 0);
    EXPECT_EQ(viewer_logs().contains("Tile ti(5) fi(7) tz(1) fz(1) is not in the index"),
              finer_listed)
        << viewer_logs().text();
    EXPECT_FALSE(viewer_logs().contains("Tile ti(4) fi(6)"));
    const auto area = make_area();
    ASSERT_TRUE(a->request_display_area(kSmallFull, area));
    EXPECT_EQ(area->tiles_lost, finer_listed ? 1 : 0);
  }
}

// Each kind of hostile input is logged, the plane committed with the other tiles, and the next
// request assembles as usual.
TEST(TdsAssembler, HostileInputIsLoggedAndTheNextRequestSucceeds) {
  const testing::PowerTileContent good =
      testing::pattern_tile({5, 7, 1, 1}, SmallCollection().tile);
  testing::PowerTileContent garbage = good;
  garbage.raw_chunk = std::vector<uint8_t>(200, 0xA5);
  testing::PowerTileContent scale0 = good;
  scale0.scale = 0.0f;
  testing::PowerTileContent nan_offset = good;
  nan_offset.offset = std::numeric_limits<float>::quiet_NaN();
  // Finite numbers no writer stores: every pixel would be drawn at one absurd power.
  testing::PowerTileContent huge_scale = good, tiny_scale = good, huge_offset = good,
                            far_offset = good;
  huge_scale.scale = 3.4e38f;
  tiny_scale.scale = 1e-30f;
  huge_offset.offset = 3.4e38f;
  far_offset.offset = -1e4f;
  // Images OpenCV would decode whatever they declare: refused from their header, and skipped.
  testing::PowerTileContent pgm = good;
  std::vector<uint8_t> pgm_bytes, png_bytes;
  cv::imencode(".pgm", good.peak, pgm_bytes);
  cv::imencode(".png", good.mask, png_bytes);
  flatbuffers::FlatBufferBuilder fbb;
  build_tds_chunk(fbb, 5, 7, 1, 1, good.scale, good.offset, pgm_bytes, pgm_bytes, png_bytes);
  pgm.raw_chunk.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  testing::PowerTileContent huge = good;
  std::vector<uint8_t> huge_png = png_bytes;
  huge_png[16] = 0x40;  // the header's width: 0x40000010 pixels (its CRC is not checked first)
  build_tds_chunk(fbb, 5, 7, 1, 1, good.scale, good.offset, png_bytes, png_bytes, huge_png);
  huge.raw_chunk.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  struct Case {
    std::string name;
    std::vector<testing::PowerTileContent> replace;
    enum { NONE, THROW, REMOVE } hook;
    std::string logged;
    bool later_tiles_placed;  // the tiles after (5, 7) in the loop
  };
  const Case cases[] = {
      {"unverifiable chunk",
       {garbage},
       Case::NONE,
       "Unable to parse TDS data for tile ti(5) fi(7) tz(1) fz(1)",
       true},
      {"scale 0", {scale0}, Case::NONE, "Skipping tile ti(5) fi(7) tz(1) fz(1)", true},
      {"NaN offset", {nan_offset}, Case::NONE, "Skipping tile ti(5) fi(7) tz(1) fz(1)", true},
      {"scale 3.4e38", {huge_scale}, Case::NONE, "Skipping tile ti(5) fi(7) tz(1) fz(1)", true},
      {"scale 1e-30", {tiny_scale}, Case::NONE, "Skipping tile ti(5) fi(7) tz(1) fz(1)", true},
      {"offset 3.4e38", {huge_offset}, Case::NONE, "Skipping tile ti(5) fi(7) tz(1) fz(1)", true},
      {"offset -1e4", {far_offset}, Case::NONE, "Skipping tile ti(5) fi(7) tz(1) fz(1)", true},
      {"PGM images",
       {pgm},
       Case::NONE,
       "Unable to parse TDS data for tile ti(5) fi(7) tz(1) fz(1): Decoded spectrum has wrong "
       "height: 0 != 8",
       true},
      {"mask declaring a huge width",
       {huge},
       Case::NONE,
       "Unable to parse TDS data for tile ti(5) fi(7) tz(1) fz(1): Decoded mask has wrong width: "
       "1073741840 != 16",
       true},
      {"throwing backend", {}, Case::THROW, "assemble_plane: backend broke its contract", false},
      {"collection removed", {}, Case::REMOVE, "Unable to obtain data for tile ti(5) fi(7)", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScratchDir scratch;
    SmallCollection small(k.replace);
    const auto built = testing::build_collection(scratch.path() / "public", small.spec);
    testing::CapturingLogger backend_log;
    auto fake = testing::serve(built, backend_log.get());
    if (k.hook != Case::NONE) {
      FakeBackend* f = fake.get();
      const std::string id = built.id;
      const auto hook = k.hook;
      fake->set_call_hook([f, id, hook](Call, const std::string& key) {
        if (key != "ti(5) fi(7) tz(1) fz(1)") return;
        if (hook == Case::THROW) throw std::runtime_error("backend broke its contract");
        f->remove_collection_sets(id);
      });
    }
    auto a = make_assembler(fake, built.id, 32, 32);
    viewer_logs().clear();
    assemble(*a, kSmallFull);
    EXPECT_TRUE(viewer_logs().contains(k.logged)) << viewer_logs().text();
    EXPECT_GT(placed_pixels(*a, 5, 6, small.tile), 0);
    EXPECT_EQ(placed_pixels(*a, 5, 7, small.tile), 0);
    EXPECT_EQ(placed_pixels(*a, 6, 6, small.tile) > 0, k.later_tiles_placed);
    if (k.hook == Case::REMOVE) {
      EXPECT_TRUE(backend_log.contains("get_tds: collection " + built.id + " is not loaded"));
      ASSERT_TRUE(fake->load_collection(std::make_shared<CollectionROI>(built.id, PortalBounds())));
      fake->wait_for_load();
    }
    fake->set_call_hook({});
    viewer_logs().clear();
    a->set_display_size({32, 16});
    assemble(*a, kSmallLater);
    EXPECT_FALSE(viewer_logs().contains("error")) << viewer_logs().text();
    EXPECT_GT(placed_pixels(*a, 6, 6, small.tile), 0);
    EXPECT_GT(placed_pixels(*a, 7, 7, small.tile), 0);
  }
}

// Metadata with a maximum zoom beyond 62 and slices whose planes would not fit are refused for
// their request only; nothing is taken from the buffer, and the worker goes on.
TEST(TdsAssembler, ZoomOutOfRangeAndOversizedSlicesFailOnlyTheirRequest) {
  {
    ScratchDir scratch;
    SmallCollection small;
    small.spec.grid->max_time_zoom = 63;
    small.spec.grid->grid_sec = 1e-20;
    small.spec.power_tiles.clear();
    const auto built = testing::build_collection(scratch.path() / "public", small.spec);
    auto fake = testing::serve(built);
    auto a = make_assembler(fake, built.id, 32, 32);
    viewer_logs().clear();
    assemble(*a, kSmallFull);
    assemble(*a, kSmallLater);
    const std::string log = viewer_logs().text();
    const std::string line = "assemble_plane: Zoom out of range";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos) << "worker stopped serving";
    EXPECT_EQ(a->get_plane_buffer()->plane(1)->get_state(), FREE);
  }
  struct Case {
    TileSize tile;
    PortalBounds view;
  };
  const Case cases[] = {
      {{2048, 2048}, {100.5, 104.5, 50500, 54500, -20, 40}},  // 5 x 5 tiles: 100 M pixels
      {{1 << 30, 1}, {100.5, 102.5, 50500, 52500, -20, 40}},  // 3 tiles: width beyond int
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tile.width);
    ScratchDir scratch;
    auto pattern = testing::pattern_collection({8, 8}, {}, 0);
    pattern.spec.grid->tile_size = k.tile;
    pattern.spec.power_tiles.clear();
    const auto built = testing::build_collection(scratch.path() / "public", pattern.spec);
    auto fake = testing::serve(built);
    auto a = make_assembler(fake, built.id, 64, 64);
    viewer_logs().clear();
    assemble(*a, k.view);
    EXPECT_TRUE(viewer_logs().contains("exceeds the plane limit")) << viewer_logs().text();
    EXPECT_EQ(a->get_plane_buffer()->plane(1)->get_state(), FREE);
    if (k.tile.width == 2048) {
      assemble(*a, {100.2, 100.8, 50200, 50800, -20, 40});  // one tile
      auto area = make_area();
      a->request_display_area({100.2, 100.8, 50200, 50800, -20, 40}, area);
      EXPECT_TRUE(area->has_data);
    }
  }
}

// --- Waiting for a plane, and stopping ---

TEST(TdsAssembler, ExtractWhenAvailableEndsWithDataAtItsLimitOrAtAStop) {
  ScratchDir scratch;
  const TileSize tile{32, 16};
  const auto pattern = testing::pattern_collection(tile, {}, 1);
  const auto built = testing::build_collection(scratch.path() / "public", pattern.spec);
  auto fake = testing::serve(built);
  {
    // Half outside the collection: the plane of the adjusted bounds covers the request.
    auto a = make_assembler(fake, built.id, 96, 64);
    auto area = make_area();
    const PortalBounds half_out(112, 120, 50000, 58000, -20, 40);
    a->extract_when_available(half_out, area, 60s);
    EXPECT_TRUE(area->has_data);
    EXPECT_EQ(area->bounds, half_out);
  }
  testing::CallHold hold;
  hold.hold();
  fake->set_call_hook([&](Call, const std::string&) { hold.pass(); });
  auto a = make_assembler(fake, built.id, 96, 64);
  auto area = make_area();
  viewer_logs().clear();
  a->extract_when_available({100, 108, 50000, 54000, -20, 40}, area, 300ms);
  EXPECT_FALSE(area->has_data);
  EXPECT_TRUE(viewer_logs().contains("extract_when_available: no plane for bounds"));
  auto waiting = std::async(std::launch::async, [&] {
    auto other = make_area();
    a->extract_when_available({100, 108, 50000, 54000, -20, 40}, other, 600s);
    return other->has_data;
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  a->request_stop();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  hold.release();
  a->join();
}

// Closing a view during a slow assembly: the worker stops before its next tile and commits what
// it placed, so a join waits for the one fetch in progress.
TEST(TdsAssembler, AStopDuringASlowAssemblyJoinsWithinOneTile) {
  ScratchDir scratch;
  const TileSize tile{32, 16};
  const auto pattern = testing::pattern_collection(tile, {}, 0);
  const auto built = testing::build_collection(scratch.path() / "public", pattern.spec);
  auto fake = testing::serve(built);
  // The second fetch is held until the stop has been asked for: the first tile is placed, and
  // the stop always lands inside the assembly, whatever the machine's speed.
  testing::CallHold second;
  second.hold();
  std::atomic<int> fetches{0};
  fake->set_call_hook([&](Call call, const std::string&) {
    if (call == Call::GET_TDS && fetches.fetch_add(1) == 1) second.pass();
  });
  auto a = make_assembler(fake, built.id, 160, 120);
  a->request_portal_bounds({100.5, 102.5, 50500, 52500, -20, 40});  // 9 tiles
  ASSERT_TRUE(second.wait_reached(1));
  const int at_stop = fake->call_count(Call::GET_TDS);
  a->request_stop();
  second.release();
  a->join();
  EXPECT_LE(fake->call_count(Call::GET_TDS), at_stop + 1);
  EXPECT_LT(fake->call_count(Call::GET_TDS), 9);
  // What was placed is committed.
  auto plane = a->get_plane_buffer()->get_active_plane();
  ASSERT_NE(plane, nullptr);
  const PlaneContent* c = plane->lock_and_get_immutable_content();
  EXPECT_GT(cv::countNonZero(c->mask), 0);
  plane->unlock_content();
}

TEST(TdsAssembler, RenderingBeforeTheFirstCommitOrWithoutADisplaySize) {
  ScratchDir scratch;
  const TileSize tile{32, 16};
  const auto pattern = testing::pattern_collection(tile, {}, 0);
  const auto built = testing::build_collection(scratch.path() / "public", pattern.spec);
  auto fake = testing::serve(built);
  auto a = make_assembler(fake, built.id, 96, 64);
  auto area = make_area();
  const PortalBounds view(100.5, 102.5, 50500, 52500, -20, 40);
  a->request_display_area(view, area);
  EXPECT_FALSE(area->has_data);
  EXPECT_FALSE(a->is_display_dirty());
  assemble(*a, view);
  EXPECT_TRUE(a->is_display_dirty());
  a->request_display_area(view, area);
  EXPECT_TRUE(area->has_data);
  EXPECT_FALSE(a->is_display_dirty());
  a->set_display_size({0, 0});
  EXPECT_TRUE(a->is_display_dirty());
  viewer_logs().clear();
  a->request_display_area(view, area);
  a->extract_when_available(view, area, 1s);
  EXPECT_FALSE(area->has_data);
  EXPECT_TRUE(viewer_logs().contains("request_display_area: Display size is not set"));
  EXPECT_TRUE(viewer_logs().contains("extract_when_available: spectrum size is not set"));

  // A window too small for a panel asks for a rendering every frame: the warning comes once per
  // change to a missing size, not once per frame.
  const auto warnings = [] {
    const std::string text = viewer_logs().text();
    size_t n = 0;
    for (size_t at = text.find("Display size is not set"); at != std::string::npos;
         at = text.find("Display size is not set", at + 1)) {
      ++n;
    }
    return n;
  };
  for (int frame = 0; frame < 5; ++frame) a->request_display_area(view, area);
  EXPECT_EQ(warnings(), 1u);
  a->set_display_size({96, 64});
  a->request_display_area(view, area);
  EXPECT_TRUE(area->has_data);
  a->set_display_size({96, 0});
  for (int frame = 0; frame < 5; ++frame) a->request_display_area(view, area);
  EXPECT_EQ(warnings(), 2u);
}

TEST(TdsAssembler, ACollectionThatIsNotLoadedMakesNoAssembler) {
  viewer_logs();
  auto fake = FakeBackend::create();
  EXPECT_THROW(TDSAssembler(fake, "absent", PixelSize{10, 10}, "x"), std::out_of_range);
}

}  // namespace
}  // namespace tolvane
