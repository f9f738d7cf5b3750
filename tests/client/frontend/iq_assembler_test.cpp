// The IQ planes and the IQ assembler over builder collections: slices on each recording's grid
// origin, the request hand-over, the buffer's hand-back of unread planes, the memory and length
// checks, and hostile chunks through a real local backend. The extraction's values are checked
// over the run's real collection (staged_iq_extract_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/collection_builder.hpp"
#include "support/fake_backend.hpp"
#include "support/local_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/viewer_logs.hpp"
#include "tolvane/client/backends/collection_roi.hpp"
#include "tolvane/client/frontend/iq_assembler.hpp"
#include "tolvane/client/frontend/iq_plane.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"

namespace tolvane {
namespace {

using testing::CallHold;
using testing::FakeBackend;
using testing::viewer_logs;
using tolvane_plugins::PortalBounds;
using Call = FakeBackend::Call;
using State = IQAssemblyState;
constexpr auto kLimit = std::chrono::seconds(30);

// --- A builder collection of two consecutive recordings of one scan ---
//
// Both recordings share the grid origin of their scan, T = 100.25 s; the second recording starts
// at 102.25 s, so its tiles are ti 2 and 3 of that grid, while its front-end setting starts at
// 102.25 s. Two channels each, [50, 52) and [52, 54) kHz; grid 1 s x 1 kHz, tiles 16 x 8 pixels.

constexpr TileSize kTile{16, 8};
constexpr double kT = 100.25;

// The magnitude level of a tile: different for every key, so a tile in the wrong place shows.
double level(int64_t ti, int64_t fi, int64_t fes, int64_t ci) {
  return 1.0 + static_cast<double>(ti) + 4.0 * fi + 8.0 * ci + 16.0 * fes;
}

testing::IQTileContent iq_tile(int64_t ti, int64_t fi, int64_t fes, int64_t ci) {
  testing::IQTileContent t;
  t.ti = ti;
  t.fi = fi;
  t.fes = fes;
  t.ci = ci;
  t.origin = PrecTime(int64_t{100}, 0.25);
  t.origin_hz = ci == 0 ? 50000.0 : 52000.0;
  t.mask = cv::Mat(kTile.height, kTile.width, CV_8UC1, cv::Scalar(255));
  for (int p = 0; p < 2; ++p) {
    cv::Mat plane(kTile.height, kTile.width, CV_32FC2);
    for (int r = 0; r < kTile.height; ++r) {
      for (int c = 0; c < kTile.width; ++c) {
        // Column 0 at the level, rising along the row; polarisation 1 at twice the level.
        const double m = level(ti, fi, fes, ci) * (p + 1) * (1.0 + 0.5 * c / kTile.width);
        plane.at<cv::Vec2f>(r, c) = cv::Vec2f(static_cast<float>(m), 0.0f);
      }
    }
    t.planes.push_back(plane);
  }
  return t;
}

// A tile holding a tone: column 5 far above the rest, its phase turning from row to row, and
// every other pixel at its own magnitude and phase, so that a pixel out of place shows.
testing::IQTileContent tone_tile(int64_t ti, int64_t fi, int64_t fes, int64_t ci) {
  testing::IQTileContent t = iq_tile(ti, fi, fes, ci);
  for (int p = 0; p < 2; ++p) {
    for (int r = 0; r < kTile.height; ++r) {
      for (int c = 0; c < kTile.width; ++c) {
        const double row = static_cast<double>(r + ti * kTile.height);
        const double m = (c == 5 ? 40.0 : 1.0 + 0.1 * ((c * 7 + r * 3) % 11)) * (p + 1);
        const double a = 0.9 * row + 1.7 * c + 0.4 * fi + p;
        t.planes[static_cast<size_t>(p)].at<cv::Vec2f>(r, c) =
            cv::Vec2f(static_cast<float>(m * std::cos(a)), static_cast<float>(m * std::sin(a)));
      }
    }
  }
  return t;
}

testing::CollectionSpec two_recordings(const std::vector<testing::IQTileContent>& extra = {},
                                       bool skip_key_0000 = false, bool tones = false) {
  testing::CollectionGrid grid;
  grid.tile_size = kTile;
  grid.grid_hz = 1000.0;
  grid.grid_sec = 1.0;
  grid.bounds = PortalBounds(kT, kT + 4.0, 50000.0, 54000.0, -20.0, 40.0);
  grid.iq_files = {{"blc00_guppi_60000_00001_SCAN_0001.0000.raw", "00"},
                   {"blc00_guppi_60000_00001_SCAN_0001.0001.raw", "01"}};
  const std::vector<ValueRange> channels{{50000.0, 52000.0}, {52000.0, 54000.0}};
  grid.front_end_settings = {{{kT, kT + 2.0}, {50000.0, 54000.0}, channels},
                             {{kT + 2.0, kT + 4.0}, {50000.0, 54000.0}, channels}};
  testing::CollectionSpec spec;
  spec.seed = 47;
  spec.grid = grid;
  for (int64_t fes = 0; fes < 2; ++fes) {
    for (int64_t ci = 0; ci < 2; ++ci) {
      for (int64_t ti = 2 * fes; ti < 2 * fes + 2; ++ti) {
        for (int64_t fi = 0; fi < 2; ++fi) {
          if (skip_key_0000 && ti == 0 && fi == 0 && fes == 0 && ci == 0) continue;
          bool replaced = false;
          for (const auto& t : extra)
            replaced |= t.ti == ti && t.fi == fi && t.fes == fes && t.ci == ci;
          if (!replaced)
            spec.iq_tiles.push_back(tones ? tone_tile(ti, fi, fes, ci) : iq_tile(ti, fi, fes, ci));
        }
      }
    }
  }
  for (const auto& t : extra) spec.iq_tiles.push_back(t);
  // The local backend lists only collections with power tiles.
  testing::PowerTileContent power;
  power.peak = cv::Mat(kTile.height, kTile.width, CV_8UC1, cv::Scalar(0));
  power.mask = cv::Mat(kTile.height, kTile.width, CV_8UC1, cv::Scalar(255));
  power.ti = 100;
  power.fi = 50;
  spec.power_tiles.push_back(power);
  return spec;
}

// A real local backend over the built collection, and a fake forwarding to it (for its counts and
// hooks).
struct Served {
  testing::ScratchDir scratch;
  testing::BuiltCollection built;
  std::unique_ptr<testing::RealLocalBackend> local;
  std::shared_ptr<FakeBackend> fake;

  explicit Served(const testing::CollectionSpec& spec) {
    built = testing::build_collection(scratch.path() / "public", spec);
    local = std::make_unique<testing::RealLocalBackend>(scratch.path(), false);
    EXPECT_EQ(local->query(), BackendStatus::FINISHED);
    local->load(built.id);
    fake = FakeBackend::create_forwarding(local->client);
    fake->query_tdcs();
    fake->wait_for_query();
    EXPECT_TRUE(
        fake->load_collection(std::make_shared<CollectionROI>(built.id, built.metadata->bounds)));
    fake->wait_for_load();
  }
};

PortalBounds region(double t0, double t1, double f0, double f1) {
  return PortalBounds(t0, t1, f0, f1, 0.0, 1.0);
}

// Reads the assembled plane as its reader would; `visit` sees the content.
template <class Visit>
void read_plane(IQAssembler& a, Visit visit) {
  auto plane = a.get_plane_buffer()->get_active_plane();
  ASSERT_TRUE(plane);
  const IQPlaneContent* content = plane->lock_and_get_immutable_content();
  ASSERT_NE(content, nullptr);
  visit(*content);
  plane->unlock_content();
}

// The mean magnitude of column 0 of tile (row, col) of image `image`.
double tile_level(const cv::Mat& image, int64_t row, int64_t col) {
  double sum = 0.0;
  for (int r = 0; r < kTile.height; ++r) {
    const cv::Vec2f v = image.at<cv::Vec2f>(static_cast<int>(row * kTile.height) + r,
                                            static_cast<int>(col * kTile.width));
    sum += std::hypot(v[0], v[1]);
  }
  return sum / kTile.height;
}

// --- Slices ---

TEST(ComputeSlices, ClampAndTouchingEdgesOnEachPairsOrigin) {
  // Pair A lists ti 0..3 and fi 0..1 from (100.5 s, 1000 Hz); pair B ti 5..6, fi 2..2 from
  // (90 s, 3000 Hz). Grid 2 s x 100 Hz.
  const std::vector<IQPairExtent> pairs{{.fes = 0,
                                         .ci = 0,
                                         .ti_min = 0,
                                         .ti_max = 3,
                                         .fi_min = 0,
                                         .fi_max = 1,
                                         .time_origin = 100.5,
                                         .freq_origin = 1000.0},
                                        {.fes = 3,
                                         .ci = 300,
                                         .ti_min = 5,
                                         .ti_max = 6,
                                         .fi_min = 2,
                                         .fi_max = 2,
                                         .time_origin = 90.0,
                                         .freq_origin = 3000.0}};
  struct Case {
    const char* name;
    PortalBounds bounds;
    std::vector<IQSlice> expected;
  };
  auto a = [](int64_t t0, int64_t t1, int64_t f0, int64_t f1) {
    return IQSlice{.ti_min = t0,
                   .ti_max = t1,
                   .fi_min = f0,
                   .fi_max = f1,
                   .fes = 0,
                   .channel = 0,
                   .time_origin = 100.5,
                   .freq_origin = 1000.0};
  };
  auto b = [](int64_t t0, int64_t t1) {
    return IQSlice{.ti_min = t0,
                   .ti_max = t1,
                   .fi_min = 2,
                   .fi_max = 2,
                   .fes = 3,
                   .channel = 300,
                   .time_origin = 90.0,
                   .freq_origin = 3000.0};
  };
  const Case cases[] = {
      {"inside A", region(102.6, 104.4, 1050.0, 1150.0), {a(1, 1, 0, 1)}},
      {"wider than A: clamped to its listed tiles",
       region(50.0, 200.0, 0.0, 1190.0),
       {a(0, 3, 0, 1)}},
      {"touching A's end in time", region(108.5, 109.0, 1000.0, 1100.0), {a(3, 3, 0, 1)}},
      {"touching A's start in time", region(99.0, 100.5, 1000.0, 1090.0), {a(0, 0, 0, 0)}},
      {"just after A", region(108.51, 109.0, 1000.0, 1100.0), {}},
      {"touching A's band end", region(101.0, 101.5, 1200.0, 1250.0), {a(0, 0, 1, 1)}},
      {"B only, on its own origin", region(100.0, 103.0, 3200.0, 3300.0), {b(5, 6)}},
      {"B's end touching", region(104.0, 105.0, 3000.0, 3300.0), {b(6, 6)}},
      {"both pairs", region(101.0, 101.2, 1000.0, 3250.0), {a(0, 0, 0, 1), b(5, 5)}},
      {"between the bands", region(101.0, 102.0, 1201.0, 3199.0), {}},
      {"not finite", region(std::nan(""), 102.0, 1000.0, 1100.0), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<IQSlice> got = compute_iq_slices(c.bounds, pairs, 2.0, 100.0);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].describe(), c.expected[i].describe());
      EXPECT_EQ(got[i].time_origin, c.expected[i].time_origin);
      EXPECT_EQ(got[i].freq_origin, c.expected[i].freq_origin);
    }
  }
}

TEST(IqAssembler, SlicesFollowTheGridOriginInTheChunksNotTheFrontEndSettings) {
  viewer_logs();
  Served s(two_recordings());
  IQAssembler a(s.fake, s.built.id, testing::unique_name("placement"));
  // Across the file boundary at 102.25 s: recording 1's tiles are ti 2 and 3 of the scan's grid.
  const auto slices = a.compute_slices(region(101.5, 103.0, 51500.0, 52500.0));
  std::vector<std::string> texts;
  for (const auto& slice : slices) texts.push_back(slice.describe());
  EXPECT_EQ(texts, (std::vector<std::string>{"Freq: 1-1 @ fes 0 channel 0. Time: 1-1",
                                             "Freq: 0-0 @ fes 0 channel 1. Time: 1-1",
                                             "Freq: 1-1 @ fes 1 channel 0. Time: 2-2",
                                             "Freq: 0-0 @ fes 1 channel 1. Time: 2-2"}));
  for (const auto& slice : slices) EXPECT_EQ(slice.time_origin, kT);

  // The assembled plane holds every tile in its place.
  a.request_assemble_bounds(region(kT, kT + 4.0, 50000.0, 54000.0));
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  ASSERT_EQ(a.get_state(), State::COMPLETE);
  read_plane(a, [](const IQPlaneContent& c) {
    ASSERT_EQ(c.slices.size(), 4u);
    EXPECT_EQ(c.time_min, kT);
    EXPECT_EQ(c.time_max, kT + 4.0);
    for (size_t k = 0; k < c.slices.size(); ++k) {
      const IQSlice& slice = c.slices[k];
      for (int64_t ti = slice.ti_min; ti <= slice.ti_max; ++ti) {
        for (int64_t fi = slice.fi_min; fi <= slice.fi_max; ++fi) {
          for (int p = 0; p < 2; ++p) {
            const double want = level(ti, fi, slice.fes, slice.channel) * (p + 1);
            EXPECT_NEAR(tile_level(c.images[k][p], ti - slice.ti_min, fi - slice.fi_min), want,
                        0.03 * want)
                << slice.describe() << " ti " << ti << " fi " << fi << " pol " << p;
          }
        }
      }
    }
  });
}

// --- The request hand-over ---

TEST(IqAssembler, OnlyTheLatestRequestIsAssembledAndARepeatFetchesNothing) {
  viewer_logs();
  Served s(two_recordings());
  CallHold hold;
  s.fake->set_call_hook([&](Call, const std::string&) { hold.pass(); });
  IQAssembler a(s.fake, s.built.id, testing::unique_name("latest"));
  std::mutex seen_mutex;
  std::vector<std::string> assembled;
  a.set_assembly_observer([&](const IQAssemblyStats& stats) {
    std::lock_guard lock(seen_mutex);
    assembled.push_back(stats.bounds.to_string());
  });
  const PortalBounds first = region(kT, kT + 1.0, 50000.0, 51000.0);
  const PortalBounds second = region(kT + 1.0, kT + 2.0, 50000.0, 51000.0);
  const PortalBounds third = region(kT + 0.5, kT + 1.5, 50000.0, 52000.0);
  hold.hold();
  a.request_assemble_bounds(first);
  ASSERT_TRUE(hold.wait_reached());  // the worker is inside the first assembly
  a.request_assemble_bounds(second);
  a.request_assemble_bounds(third);
  hold.release();
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  // The first assembly's end does not report COMPLETE over the pending request.
  EXPECT_EQ(a.get_state(), State::COMPLETE);
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(assembled, (std::vector<std::string>{first.to_string(), third.to_string()}));
  }
  const int reads = s.fake->call_count(Call::GET_IQ);
  a.request_assemble_bounds(region(kT + 0.6, kT + 1.4, 50500.0, 51500.0));
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  EXPECT_EQ(a.get_state(), State::COMPLETE);
  EXPECT_EQ(s.fake->call_count(Call::GET_IQ), reads);
  ExtractedIQ out;
  a.extract(region(kT + 0.6, kT + 1.4, 50500.0, 51500.0), out, 10000);
  EXPECT_TRUE(out.valid);
}

// The same request after an assembly that failed (a fetch threw) or that read undelivered tiles
// as zeros fetches again: a transient backend error does not stick to the region. A repeat after
// a whole assembly still fetches nothing.
TEST(IqAssembler, ARequestAfterAFailedOrPartialAssemblyFetchesAgain) {
  viewer_logs();
  Served s(two_recordings());
  auto nothing = FakeBackend::create();  // has loaded no collection: delivers no chunk
  std::atomic<bool> throw_next{false};
  s.fake->set_call_hook([&](Call, const std::string&) {
    if (throw_next.exchange(false)) throw std::runtime_error("connection reset");
  });
  IQAssembler a(s.fake, s.built.id, testing::unique_name("retry"));
  const PortalBounds wanted = region(kT + 0.2, kT + 1.8, 50000.0, 52000.0);
  const PortalBounds elsewhere = region(kT + 2.0, kT + 3.0, 52000.0, 53000.0);
  struct Case {
    const char* name;
    std::function<void()> break_backend, mend_backend;
    int broken_state;
  };
  const Case cases[] = {
      {"a fetch that throws", [&] { throw_next = true; }, [] {}, State::FAILED},
      // Nothing of the region read: failed too, not a plane of zeros.
      {"chunks not delivered", [&] { s.fake->set_chunk_backend(nothing); },
       [&] { s.fake->set_chunk_backend(nullptr); }, State::FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.request_assemble_bounds(elsewhere);  // so that `wanted` is assembled next
    ASSERT_TRUE(a.wait_until_settled(kLimit));
    c.break_backend();
    a.request_assemble_bounds(wanted);
    ASSERT_TRUE(a.wait_until_settled(kLimit));
    EXPECT_EQ(a.get_state(), c.broken_state);
    c.mend_backend();
    const int reads = s.fake->call_count(Call::GET_IQ);
    a.request_assemble_bounds(wanted);
    ASSERT_TRUE(a.wait_until_settled(kLimit));
    EXPECT_EQ(a.get_state(), State::COMPLETE);
    EXPECT_GT(s.fake->call_count(Call::GET_IQ), reads);
    ExtractedIQ out;
    a.extract(wanted, out, 10000);
    EXPECT_TRUE(out.valid);
    const int whole = s.fake->call_count(Call::GET_IQ);
    a.request_assemble_bounds(wanted);
    ASSERT_TRUE(a.wait_until_settled(kLimit));
    EXPECT_EQ(a.get_state(), State::COMPLETE);
    EXPECT_EQ(s.fake->call_count(Call::GET_IQ), whole);
  }
}

TEST(IqAssembler, AStopBeforeAPlaneIsTakenFailsTheAssembly) {
  viewer_logs();
  Served s(two_recordings());
  CallHold hold;
  s.fake->set_call_hook([&](Call, const std::string&) { hold.pass(); });
  IQAssembler a(s.fake, s.built.id, testing::unique_name("stop"));
  hold.hold();
  a.request_assemble_bounds(region(kT, kT + 1.0, 50000.0, 51000.0));
  ASSERT_TRUE(hold.wait_reached());  // reading the pair's origin, before the plane
  a.request_stop();
  hold.release();
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  EXPECT_EQ(a.get_state(), State::FAILED);
  a.join();
  // An extraction now ends at once instead of waiting for its time-out.
  ExtractedIQ out;
  a.extract(region(kT, kT + 1.0, 50000.0, 51000.0), out, 600000);
  EXPECT_FALSE(out.valid);
  EXPECT_EQ(a.get_extraction_state(), State::FAILED);
}

TEST(IqAssembler, FailuresEndTheirRequestAndTheNextOneSucceeds) {
  viewer_logs();
  // A hostile index entry stretches channel 1 of recording 1 to ti 10^12.
  testing::IQTileContent far = iq_tile(1000000000000, 0, 1, 1);
  Served s(two_recordings({far}));
  IQAssembler a(s.fake, s.built.id, testing::unique_name("failures"));
  struct Case {
    const char* name;
    PortalBounds bounds;
    const char* log;
  };
  const Case cases[] = {
      {"outside every pair", region(kT, kT + 1.0, 60000.0, 61000.0), "set_slices: slices is empty"},
      {"oversized", region(kT + 2.0, kT + 1.0e13, 52000.0, 53000.0), "exceeds the plane limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    viewer_logs().clear();
    a.request_assemble_bounds(c.bounds);
    ASSERT_TRUE(a.wait_until_settled(kLimit));
    EXPECT_EQ(a.get_state(), State::FAILED);
    EXPECT_TRUE(viewer_logs().contains(c.log)) << viewer_logs().text();
    ExtractedIQ out;
    a.extract(c.bounds, out, 10000);
    EXPECT_FALSE(out.valid);

    const PortalBounds good = region(kT + 0.2, kT + 1.8, 50000.0, 52000.0);
    a.request_assemble_bounds(good);
    ASSERT_TRUE(a.wait_until_settled(kLimit));
    EXPECT_EQ(a.get_state(), State::COMPLETE);
    a.extract(good, out, 10000);
    EXPECT_TRUE(out.valid);
    a.request_assemble_bounds(region(0, 0, 0, 0));  // something the next case is not inside
    ASSERT_TRUE(a.wait_until_settled(kLimit));
  }
}

TEST(IqAssembler, AnUnreadAssemblyIsTakenBackByTheNext) {
  // A run cancelled between its assembly and its extraction leaves a COMPLETE plane that no
  // extraction swapped in; the next assembly must not wait for it for ever.
  viewer_logs();
  Served s(two_recordings());
  IQAssembler a(s.fake, s.built.id, testing::unique_name("unread"));
  const PortalBounds first = region(kT, kT + 1.0, 50000.0, 51000.0);
  const PortalBounds second = region(kT + 2.0, kT + 3.0, 52000.0, 53000.0);
  for (const PortalBounds& b : {first, second, first}) {
    a.request_assemble_bounds(b);
    ASSERT_TRUE(a.wait_until_settled(kLimit));
    ASSERT_EQ(a.get_state(), State::COMPLETE);
  }
  ExtractedIQ out;
  a.extract(first, out, 10000);
  EXPECT_TRUE(out.valid);
  a.extract(second, out, 10000);
  EXPECT_FALSE(out.valid);  // the second was taken back, as the latest assembly wins
}

// --- Planes and buffer ---

TEST(IqPlaneBuffer, TakesBackAnUnreadPlaneAndHonoursAnAbort) {
  viewer_logs();
  IQPlaneBuffer buffer(kTile, testing::unique_name("iqbuffer"));
  auto p1 = buffer.get_in_progress_plane();
  ASSERT_TRUE(p1);
  buffer.commit_in_progress_plane();
  // Unread: the writer gets the same plane back at once.
  auto p2 = buffer.get_in_progress_plane();
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p2->get_state(), IN_PROGRESS);
  buffer.commit_in_progress_plane();
  auto active = buffer.get_active_plane();
  EXPECT_EQ(active, p2);
  EXPECT_EQ(active->get_state(), ACTIVE);
  // The active plane is never taken: the writer gets the other one.
  auto p3 = buffer.get_in_progress_plane();
  EXPECT_NE(p3, active);
  buffer.commit_in_progress_plane();
  buffer.abort_in_progress_plane();
  EXPECT_FALSE(buffer.get_in_progress_plane());
}

TEST(IqPlaneContent, SlicesAreClearedAndAnEmptyListIsRefused) {
  viewer_logs();
  IQPlaneContent content(kTile, testing::unique_name("content"));
  TDCMetadata m({}, true, false, false, 0, 64, 32, kTile, 1000.0, 1.0);
  EXPECT_THROW(
      {
        try {
          content.set_slices({}, m);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "set_slices: slices is empty");
          throw;
        }
      },
      std::runtime_error);
  const IQSlice slice{.ti_min = 2,
                      .ti_max = 3,
                      .fi_min = 0,
                      .fi_max = 0,
                      .fes = 0,
                      .channel = 0,
                      .time_origin = 10.0,
                      .freq_origin = 500.0};
  content.set_slices({slice}, m);
  content.images[0][1].setTo(cv::Scalar(7.0, 7.0));
  content.masks[0].setTo(255);
  content.set_slices({slice}, m);
  EXPECT_EQ(cv::countNonZero(content.images[0][1].reshape(1)), 0);
  EXPECT_EQ(cv::countNonZero(content.masks[0]), 0);
  EXPECT_TRUE(content.contains(region(12.0, 14.0, 500.0, 1500.0)));
  EXPECT_FALSE(content.contains(region(11.9, 14.0, 500.0, 1500.0)));
  content.clear_slices();
  EXPECT_FALSE(content.contains(region(12.0, 14.0, 500.0, 1500.0)));
}

TEST(IqPlaneContent, PhaseCodesZeroAnd255PointTheSameWay) {
  cv::Mat image(kTile.height, kTile.width, CV_8UC4, cv::Scalar(128, 128, 0, 255));
  std::vector<uint8_t> iq_png, mask_png;
  cv::imencode(".png", image, iq_png);
  cv::imencode(".png", cv::Mat(kTile.height, kTile.width, CV_8UC1, cv::Scalar(255)), mask_png);
  flatbuffers::FlatBufferBuilder fbb;
  build_iqs_chunk(fbb, 0, 0, 0, 0, PrecTime(0.0), 0.0, 255.0f / 4.0f, 128.0f, iq_png, mask_png);
  auto chunk = verify_iqs_chunk(fbb.GetBufferPointer(), fbb.GetSize());
  ASSERT_TRUE(chunk.ok());
  viewer_logs();
  IQPlaneContent content(kTile, testing::unique_name("phase"));
  const TDCMetadata m({}, true, false, false, 0, 64, 32, kTile, 1000.0, 1.0);
  content.set_slices({IQSlice{}}, m);
  content.set_iq_data(*chunk.value(), 0);
  const cv::Vec2f a = content.images[0][0].at<cv::Vec2f>(0, 0);
  const cv::Vec2f b = content.images[0][1].at<cv::Vec2f>(0, 0);
  EXPECT_NEAR(a[0], 1.0, 1e-5);  // magnitude exp(0), phase 0
  EXPECT_NEAR(a[1], 0.0, 1e-5);
  EXPECT_NEAR(b[0], 1.0, 1e-5);  // phase 2 pi
  EXPECT_NEAR(b[1], 0.0, 1e-5);
}

TEST(IqBandColumns, WidenedToGroupsOfFourAndClipped) {
  struct Case {
    double lo, hi;  // in columns from the origin
    std::pair<int64_t, int64_t> expected;
  };
  const Case cases[] = {
      {5.0, 9.5, {4, 12}},     // outwards to multiples of 4
      {8.0, 12.0, {8, 16}},    // the column that holds the upper edge is taken
      {58.2, 70.0, {56, 64}},  // clipped to the width
      {-10.0, 2.0, {0, 4}},    // before the origin
      {-30.0, -5.0, {0, 0}},   // missing the slice
      {65.0, 70.0, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lo);
    EXPECT_EQ(iq_band_columns(1000.0 + c.lo * 62.5, 1000.0 + c.hi * 62.5, 1000.0, 62.5, 64),
              c.expected);
  }
}

TEST(IqSpanRows, TheRowsOfTheSpanAndTwoMoreClipped) {
  struct Case {
    double lo, hi;  // in rows from the origin
    std::pair<int64_t, int64_t> expected;
  };
  const Case cases[] = {
      {2.5, 5.5, {2, 7}},      // the row holding the end and one more
      {3.0, 3.0, {3, 5}},      // a point on a row's edge
      {-4.0, 1.2, {0, 3}},     // before the origin
      {60.1, 70.0, {60, 64}},  // clipped to the height
      {-9.0, -0.5, {0, 0}},    // missing the slice
      {64.0, 70.0, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lo);
    EXPECT_EQ(iq_span_rows(100.0 + c.lo * 0.25, 100.0 + c.hi * 0.25, 100.0, 0.25, 64), c.expected);
  }
}

// --- The rows' inverse transform ---

TEST(IqRowsToSeries, MatchesADoublePrecisionInverseTransform) {
  cv::RNG rng(47);
  // 52 columns: a length with a prime factor of 13, where no radix-2/3/5 transform applies.
  for (const auto path : {IQPath::FAST, IQPath::REFERENCE})
    for (const cv::Size size :
         {cv::Size(16, 5), cv::Size(20, 3), cv::Size(64, 9), cv::Size(52, 4)}) {
      SCOPED_TRACE(size.width);
      SCOPED_TRACE(path == IQPath::FAST ? "fast" : "reference");
      cv::Mat band(size, CV_32FC2);
      rng.fill(band, cv::RNG::NORMAL, 0.0, 100.0);
      cv::Mat series;
      iq_rows_to_series(band(cv::Rect(0, 0, size.width, size.height)), series, nullptr, path);
      const int cols = size.width, half = cols / 2, quarter = cols / 4;
      ASSERT_EQ(series.size(), cv::Size(size.height * half, 1));
      // By definition: x[n] = sum_k X[(k + half) mod 2 half] e^{+2 pi i k n / cols} / hann(n).
      double peak = 0.0, worst = 0.0;
      for (int r = 0; r < size.height; ++r) {
        for (int j = 0; j < half; ++j) {
          const int n = quarter + j;
          std::complex<double> x = 0.0;
          for (int k = 0; k < cols; ++k) {
            const int from = k < half ? k + half : (k < 2 * half ? k - half : k);
            const cv::Vec2f v = band.at<cv::Vec2f>(r, from);
            x += std::complex<double>(v[0], v[1]) * std::polar(1.0, 2.0 * M_PI * k * n / cols);
          }
          x /= 0.5 - 0.5 * std::cos(2.0 * M_PI * n / cols);
          const cv::Vec2f y = series.at<cv::Vec2f>(0, r * half + j);
          peak = std::max(peak, std::abs(x));
          worst = std::max(worst, std::abs(std::complex<double>(y[0], y[1]) - x));
        }
      }
      EXPECT_LE(worst, 1e-3 * peak);
    }
  cv::Mat series;
  EXPECT_THROW(iq_rows_to_series(cv::Mat(2, 3, CV_32FC2, cv::Scalar::all(1)), series),
               std::runtime_error);
}

// --- The fast path against the reference path ---

// The largest difference between two extractions' samples over the largest magnitude.
double relative_difference(const ExtractedIQ& a, const ExtractedIQ& b) {
  double peak = 0.0, worst = 0.0;
  for (size_t p = 0; p < 2; ++p) {
    EXPECT_EQ(a.samples[p].size(), b.samples[p].size());
    for (size_t i = 0; i < std::min(a.samples[p].size(), b.samples[p].size()); ++i) {
      peak = std::max(peak, static_cast<double>(std::abs(b.samples[p][i])));
      worst = std::max(worst, static_cast<double>(std::abs(a.samples[p][i] - b.samples[p][i])));
    }
  }
  EXPECT_GT(peak, 0.0);
  return worst / peak;
}

TEST(IqAssembler, TheFastPathGivesTheReferenceSamplesKeepingOnlyTheRowsItReads) {
  viewer_logs();
  Served s(two_recordings({}, false, /*tones=*/true));
  // One fast assembler for all regions, extracting into one record: its kept images and rows
  // serve requests of every size in turn, and the record's samples start from zero each time.
  IQAssembler fast(s.fake, s.built.id, testing::unique_name("fast"));
  ExtractedIQ out;
  const struct {
    const char* name;
    PortalBounds bounds;
  } cases[] = {
      {"both recordings and channels", region(kT + 0.3, kT + 3.7, 50300.0, 53900.0)},
      {"rows inside one tile", region(kT + 0.3, kT + 0.6, 50100.0, 50900.0)},
      {"across a tile row, off the columns' grid", region(kT + 0.7, kT + 1.4, 51130.0, 51870.0)},
      {"again the largest", region(kT + 0.35, kT + 3.6, 50300.0, 53900.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IQAssembler reference(s.fake, s.built.id, testing::unique_name("reference"));
    reference.set_path(IQPath::REFERENCE);
    reference.request_assemble_bounds(c.bounds);
    ASSERT_TRUE(reference.wait_until_settled(kLimit));
    ExtractedIQ want;
    reference.extract(c.bounds, want, 10000);
    ASSERT_TRUE(want.valid);

    fast.request_assemble_bounds(c.bounds);
    ASSERT_TRUE(fast.wait_until_settled(kLimit));
    fast.extract(c.bounds, out, 10000);
    ASSERT_TRUE(out.valid);
    EXPECT_LE(relative_difference(out, want), 1e-4);
  }
  // The last plane keeps the rows from 0.35 s on: from row 2 of its first tile (8 rows a second).
  read_plane(fast, [](const IQPlaneContent& c) {
    ASSERT_EQ(c.slices.size(), 4u);
    EXPECT_EQ(c.first_rows[0], 2);
    EXPECT_EQ(c.masks[0].rows, 2 * kTile.height - 2);
  });
}

// --- Memory and length ---

TEST(IqAssembler, MemoryEstimateCountsTilesByTheGridAndShortEnoughStopsAt60s) {
  // 2.5 s x 3.5 kHz on a 1 s x 1 kHz grid: 3 x 4 tiles of 16 x 8 pixels = 1536 pixels. With the
  // audible band 20..10020 Hz: (4.8 x 3.5 + 2.25) = 19.05 per pixel, 16 bytes each, x 5.
  const PortalBounds b = region(0.0, 2.5, 0.0, 3500.0);
  const double expected = 19.05 * 1536.0 * 16.0 / (1024.0 * 1024.0 * 1024.0) * 5.0;
  EXPECT_NEAR(iq_memory_required_gb(b, 1.0, 1000.0, kTile, 20.0f, 10020.0f), expected,
              1e-9 * expected);
  EXPECT_EQ(iq_memory_required_gb(region(1.0, 1.0, 0.0, 3500.0), 1.0, 1000.0, kTile, 20, 10020),
            0.0);
  EXPECT_EQ(iq_memory_required_gb(region(0.0, 2.5, 7.0, 7.0), 1.0, 1000.0, kTile, 20, 10020), 0.0);
  // A region of 10 min x 1 MHz on 1 s x 2.9 kHz tiles of 1024 x 2048 pixels is refused.
  EXPECT_GT(iq_memory_required_gb(region(0.0, 600.0, 0.0, 1.0e6), 1.0, 2929.6875, {1024, 2048},
                                  20.0f, 10000.0f),
            1.0e3);

  viewer_logs();
  Served s(two_recordings());
  IQAssembler a(s.fake, s.built.id, testing::unique_name("limits"));
  // Audible width 9980 Hz (the defaults): 6 s x 99.8 kHz lasts exactly 60 s stretched.
  EXPECT_FALSE(a.short_enough(region(0.0, 6.0, 0.0, 99800.0)));
  EXPECT_TRUE(a.short_enough(region(0.0, 5.99, 0.0, 99800.0)));
  EXPECT_TRUE(a.enough_memory(region(0.0, 0.0, 0.0, 0.0)));
  EXPECT_FALSE(a.enough_memory(region(0.0, 1.0e9, 0.0, 1.0e12)));
}

// --- Hostile input ---

std::vector<uint8_t> chunk_with(int64_t ti, int64_t fi, const cv::Mat& iq, const cv::Mat& mask,
                                float scale, float offset, int64_t ci = 0) {
  std::vector<uint8_t> iq_png, mask_png;
  cv::imencode(".png", iq, iq_png);
  cv::imencode(".png", mask, mask_png);
  flatbuffers::FlatBufferBuilder fbb;
  build_iqs_chunk(fbb, ti, fi, 0, ci, PrecTime(int64_t{100}, 0.25), ci == 0 ? 50000.0 : 52000.0,
                  scale, offset, iq_png, mask_png);
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

TEST(IqAssembler, HostileChunksAreSkippedAndReadAsZeros) {
  viewer_logs();
  const cv::Mat iq4(kTile.height, kTile.width, CV_8UC4, cv::Scalar(200, 200, 0, 0));
  const cv::Mat mask(kTile.height, kTile.width, CV_8UC1, cv::Scalar(255));
  struct Hostile {
    int64_t ti, fi;
    std::vector<uint8_t> bytes;
    const char* log;
  };
  std::vector<Hostile> hostile{
      {0, 1, std::vector<uint8_t>(64, 0xA5), "Invalid IQ buffer"},
      {1, 0,
       chunk_with(1, 0, cv::Mat(kTile.height, kTile.width, CV_8UC3, cv::Scalar(1, 2, 3)), mask,
                  10.0f, 0.0f),
       "3 channels"},
      {1, 1, chunk_with(1, 1, iq4, cv::Mat(kTile.height, kTile.width - 1, CV_8UC1), 10.0f, 0.0f),
       "Decoded mask has wrong width: 15 != 16"},
      {0, 0, chunk_with(0, 0, iq4, mask, 0.0f, 0.0f), "unusable scale 0"},
  };
  // Channel 1 of recording 0 keeps its first tile, so the pair still has an origin.
  std::vector<testing::IQTileContent> replaced;
  for (auto& h : hostile) {
    testing::IQTileContent t = iq_tile(h.ti, h.fi, 0, 0);
    t.raw_chunk = h.bytes;
    replaced.push_back(t);
  }
  testing::IQTileContent nan_offset = iq_tile(0, 1, 0, 1);
  nan_offset.raw_chunk =
      chunk_with(0, 1, iq4, mask, 10.0f, std::numeric_limits<float>::quiet_NaN(), 1);
  replaced.push_back(nan_offset);
  // The first entry of channel 0 is the scale-0 tile: its origin still reads, the tile not.
  Served s(two_recordings(replaced));
  IQAssembler a(s.fake, s.built.id, testing::unique_name("hostile"));
  viewer_logs().clear();
  const PortalBounds b = region(kT + 0.1, kT + 1.9, 50000.0, 54000.0);
  a.request_assemble_bounds(b);
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  ASSERT_EQ(a.get_state(), State::COMPLETE);
  for (const auto& h : hostile) EXPECT_TRUE(viewer_logs().contains(h.log)) << h.log;
  EXPECT_TRUE(viewer_logs().contains("unusable scale 10 or offset nan")) << viewer_logs().text();
  read_plane(a, [](const IQPlaneContent& c) {
    ASSERT_EQ(c.slices.size(), 2u);
    for (int p = 0; p < 2; ++p) {
      // Channel 0: every tile rejected; channel 1: only (0, 1).
      EXPECT_EQ(cv::countNonZero(c.images[0][p].reshape(1)), 0);
      EXPECT_EQ(tile_level(c.images[1][p], 0, 1), 0.0);
      EXPECT_NEAR(tile_level(c.images[1][p], 1, 1), level(1, 1, 0, 1) * (p + 1),
                  0.03 * level(1, 1, 0, 1) * (p + 1));
    }
    EXPECT_EQ(cv::countNonZero(c.masks[0]), 0);
  });
  ExtractedIQ out;
  a.extract(b, out, 10000);
  EXPECT_TRUE(out.valid);
  EXPECT_EQ(out.samples[0].size(), static_cast<size_t>(4000.0 * (b.time_max - b.time_min)));
}

// Scales and offsets whose magnitudes overflow a float (exp of huge exponents, which the inverse
// DFTs and the resampler would spread as NaN over the whole export), and finite ones the writer
// never stores (which would read as magnitudes near 1 or 0), are refused as a scale of 0 is: the
// tile is lost and counted, the rest of the region is placed and every extracted sample is finite.
TEST(IqAssembler, UnwritableScalesAndOffsetsAreRefusedAndTheExportStaysFinite) {
  const cv::Mat iq4(kTile.height, kTile.width, CV_8UC4, cv::Scalar(200, 200, 40, 90));
  const cv::Mat mask(kTile.height, kTile.width, CV_8UC1, cv::Scalar(255));
  struct Case {
    const char* name;
    float scale, offset;
    const char* log;
  };
  const char* overflow = "magnitudes beyond 2^64";
  const char* unwritable = "no IQ tile is written with them";
  const Case cases[] = {
      {"tiny scale", 1e-30f, 5.0f, overflow},
      {"tiny negative scale", -1e-30f, 5.0f, overflow},
      {"huge negative offset", 10.0f, -3.4e38f, overflow},
      {"offset of -10000", 5.0f, -10000.0f, overflow},
      {"absurd finite scale", 3e38f, 5.0f, unwritable},
      {"huge offset", 10.0f, 3.4e38f, unwritable},
      {"negative offset", 10.0f, -1.0f, unwritable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    viewer_logs();
    testing::IQTileContent hostile = iq_tile(1, 1, 0, 0);  // not the pair's first: origin reads
    hostile.raw_chunk = chunk_with(1, 1, iq4, mask, c.scale, c.offset);
    Served s(two_recordings({hostile}));
    IQAssembler a(s.fake, s.built.id, testing::unique_name("overflow"));
    viewer_logs().clear();
    const PortalBounds b = region(kT + 0.1, kT + 1.9, 50000.0, 52000.0);
    a.request_assemble_bounds(b);
    ASSERT_TRUE(a.wait_until_settled(kLimit));
    ASSERT_EQ(a.get_state(), State::COMPLETE);
    EXPECT_TRUE(viewer_logs().contains("tile ti(1) fi(1) fes(0) ci(0) skipped"))
        << viewer_logs().text();
    EXPECT_TRUE(viewer_logs().contains(c.log)) << viewer_logs().text();
    EXPECT_EQ(a.last_assembly().tiles_lost, 1);
    read_plane(a, [](const IQPlaneContent& content) {
      EXPECT_EQ(tile_level(content.images[0][0], 1, 1), 0.0);
      EXPECT_NEAR(tile_level(content.images[0][0], 1, 0), level(1, 0, 0, 0),
                  0.03 * level(1, 0, 0, 0));
    });
    ExtractedIQ out;
    a.extract(b, out, 10000);
    ASSERT_TRUE(out.valid);
    for (const auto& samples : out.samples) {
      EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](std::complex<float> v) {
        return std::isfinite(v.real()) && std::isfinite(v.imag());
      }));
    }
  }
}

// An assembly that could read no tile of its region fails with the reason in words (an export
// would be zeros only); one that lost part of the region completes and names the loss as what it
// is: a tile lost in time takes the band out of the samples of its time, one lost in frequency
// takes its part of the band out of every sample.
TEST(IqAssembler, NoTileReadFailsTheAssemblyAndALossIsCounted) {
  viewer_logs();
  // Every tile of channel 0 of recording 0 undecodable; its first still gives the pair's origin.
  std::vector<testing::IQTileContent> damaged;
  for (int64_t ti = 0; ti < 2; ++ti) {
    for (int64_t fi = 0; fi < 2; ++fi) {
      testing::IQTileContent t = iq_tile(ti, fi, 0, 0);
      std::vector<uint8_t> chunk =
          chunk_with(ti, fi, cv::Mat(kTile.height, kTile.width, CV_8UC4, cv::Scalar(1, 2, 3, 4)),
                     cv::Mat(kTile.height, kTile.width, CV_8UC1, cv::Scalar(255)), 10.0f, 0.0f);
      // The compressed rows of one of its images damaged behind an intact header: the last
      // bytes of the IDAT data and its CRC zeroed, and the IEND chunk with them.
      const std::string bytes(chunk.begin(), chunk.end());
      const size_t end = bytes.find("IEND");
      ASSERT_NE(end, std::string::npos);
      std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(end - 12),
                chunk.begin() + static_cast<std::ptrdiff_t>(end + 4), 0);
      t.raw_chunk = chunk;
      damaged.push_back(t);
    }
  }
  // And one tile of channel 1, and the upper half of channel 1 of recording 1.
  for (const auto& [ti, fi, fes] : {std::tuple{1, 0, 0}, {2, 1, 1}, {3, 1, 1}}) {
    testing::IQTileContent lost = iq_tile(ti, fi, fes, 1);
    lost.raw_chunk = std::vector<uint8_t>(64, 0xA5);
    damaged.push_back(lost);
  }
  Served s(two_recordings(damaged));
  IQAssembler a(s.fake, s.built.id, testing::unique_name("lost"));

  // Channel 0 alone: nothing readable.
  const PortalBounds dead = region(kT, kT + 1.99, 50000.0, 51999.0);
  viewer_logs().clear();
  a.request_assemble_bounds(dead);
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  EXPECT_EQ(a.get_state(), State::FAILED);
  auto stats = a.last_assembly();
  EXPECT_EQ(stats.failure, "none of the 4 IQ tiles of the region could be read");
  EXPECT_EQ(stats.tiles_lost, 4);
  ExtractedIQ out;
  a.extract(dead, out, 10000);
  EXPECT_FALSE(out.valid);

  // Channel 1 of recording 1: its upper half lost over the whole region.
  const PortalBounds upper = region(kT + 2.0, kT + 3.99, 52000.0, 53999.0);
  a.request_assemble_bounds(upper);
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  EXPECT_EQ(a.get_state(), State::COMPLETE);
  EXPECT_EQ(iq_loss_text(a.last_assembly()),
            "2 of 4 IQ tiles of the region could not be read: 50 % of its time-frequency plane "
            "is missing, and every sample carries the loss");

  // Channel 1 of recording 0: one tile of four lost, the second second's lower half (the region
  // ends 0.01 s before the tile).
  const PortalBounds part = region(kT, kT + 1.99, 52000.0, 53999.0);
  a.request_assemble_bounds(part);
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  EXPECT_EQ(a.get_state(), State::COMPLETE);
  stats = a.last_assembly();
  EXPECT_NEAR(iq_lost_duration(stats), 0.99, 1e-9);
  EXPECT_EQ(iq_loss_text(stats),
            "1 of 4 IQ tiles of the region could not be read: 25 % of its time-frequency plane is "
            "missing, carried by the samples of 50 % of its duration");
  a.extract(part, out, 10000);
  EXPECT_TRUE(out.valid);
  // A repeat does not take the partial plane for the region's: it reads the tiles again.
  const int reads = s.fake->call_count(Call::GET_IQ);
  a.request_assemble_bounds(part);
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  EXPECT_GT(s.fake->call_count(Call::GET_IQ), reads);
}

// The first chunk of a channel places all its tiles (its grid origin): without it the channel
// gives no slice. Its share of the region is lost whole and counted, not left out unsaid (an
// export of it alone read as zeros with no loss at all).
TEST(IqAssembler, APairWhoseFirstChunkIsDamagedIsLostWholeAndCounted) {
  viewer_logs();
  testing::IQTileContent damaged = iq_tile(0, 0, 0, 0);
  damaged.raw_chunk = std::vector<uint8_t>(40, 0x11);
  Served s(two_recordings({damaged}));
  IQAssembler a(s.fake, s.built.id, testing::unique_name("damaged"));
  viewer_logs().clear();
  std::vector<IQLostPart> unreadable;
  const auto slices = a.compute_slices(region(kT, kT + 1.0, 50000.0, 54000.0), &unreadable);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].channel, 1);
  EXPECT_TRUE(viewer_logs().contains("no slice for fes 0 channel 0: its first chunk is invalid"))
      << viewer_logs().text();
  // Recording 1 lies a tile away: within compute_slices' margin, outside the lost share.
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].ci, 0);
  EXPECT_TRUE(unreadable[0].whole_channel);
  EXPECT_DOUBLE_EQ(unreadable[0].freq_max, 52000.0);

  struct Case {
    const char* name;
    PortalBounds bounds;
    int state;
    std::string said;  // the loss text, or the failure
  };
  const Case cases[] = {
      {"both channels", region(kT + 0.5, kT + 1.5, 51000.0, 53000.0), State::COMPLETE,
       "1 of 2 channels of the region could not be read: 50 % of its time-frequency plane is "
       "missing, and every sample carries the loss"},
      {"into the next recording", region(kT + 1.0, kT + 3.0, 51000.0, 51900.0), State::COMPLETE,
       "1 of 2 channels of the region could not be read: 50 % of its time-frequency plane is "
       "missing, carried by the samples of 50 % of its duration"},
      {"the lost channel alone", region(kT + 0.5, kT + 1.5, 50500.0, 51500.0), State::FAILED,
       "none of the region's IQ could be read (1 of 1 channels could not be read)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.request_assemble_bounds(c.bounds);
    ASSERT_TRUE(a.wait_until_settled(kLimit));
    EXPECT_EQ(a.get_state(), c.state);
    const IQAssemblyStats stats = a.last_assembly();
    EXPECT_EQ(stats.channels_lost, 1);
    EXPECT_EQ(c.state == State::FAILED ? stats.failure : iq_loss_text(stats), c.said);
  }
}

// The writer lists every tile of a channel's rectangle: a tile under the region that the index
// does not list is a record gone, lost and counted (it was read as zeros with no loss).
TEST(IqAssembler, ATileMissingFromTheIndexInsideItsChannelIsLost) {
  viewer_logs();
  Served s(two_recordings({}, true));  // no entry for tile (0, 0) of channel 0 of recording 0
  IQAssembler a(s.fake, s.built.id, testing::unique_name("unlisted"));
  viewer_logs().clear();
  const PortalBounds b = region(kT, kT + 1.99, 50000.0, 51999.0);
  a.request_assemble_bounds(b);
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  ASSERT_EQ(a.get_state(), State::COMPLETE);
  EXPECT_TRUE(viewer_logs().contains("tile ti(0) fi(0) fes(0) ci(0) is missing from the index"))
      << viewer_logs().text();
  const IQAssemblyStats stats = a.last_assembly();
  EXPECT_EQ(stats.tiles_lost, 1);
  EXPECT_EQ(iq_loss_text(stats),
            "1 of 4 IQ tiles of the region could not be read: 25 % of its time-frequency plane is "
            "missing, carried by the samples of 50 % of its duration");
}

TEST(IqAssembler, AnIndexEntryFarOutsideTheRecordingIsSkipped) {
  // A hostile index entry at the largest tile index: folded into its pair's extent, ti_max + 1
  // overflowed and hid every tile of channel 1 of recording 1.
  viewer_logs();
  const testing::IQTileContent far = iq_tile(std::numeric_limits<int64_t>::max(), 0, 1, 1);
  Served s(two_recordings({far}));
  viewer_logs().clear();
  IQAssembler a(s.fake, s.built.id, testing::unique_name("far"));
  EXPECT_TRUE(viewer_logs().contains("tile index beyond 2^40")) << viewer_logs().text();
  const PortalBounds b = region(kT + 2.2, kT + 3.8, 52100.0, 53900.0);
  const auto slices = a.compute_slices(b);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].describe(), "Freq: 0-1 @ fes 1 channel 1. Time: 2-3");
  a.request_assemble_bounds(b);
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  ASSERT_EQ(a.get_state(), State::COMPLETE);
  ExtractedIQ out;
  a.extract(b, out, 10000);
  EXPECT_TRUE(out.valid);
}

// --- Extraction failures ---

TEST(IqAssembler, ExtractionErrorsAndWaitsEndWithValidFalse) {
  viewer_logs();
  Served s(two_recordings());
  IQAssembler a(s.fake, s.built.id, testing::unique_name("extract"));
  ExtractedIQ out;
  // No plane yet: a set cancel flag ends the wait at once.
  std::atomic<bool> cancel{true};
  a.extract(region(kT, kT + 1.0, 50000.0, 51000.0), out, 600000, &cancel);
  EXPECT_FALSE(out.valid);
  EXPECT_EQ(a.get_extraction_state(), State::FAILED);
  // A region under one output sample (0.2 s x 2 Hz) that spans a row.
  const PortalBounds tiny = region(kT + 0.5, kT + 0.7, 50000.0, 50002.0);
  a.request_assemble_bounds(tiny);
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  ASSERT_EQ(a.get_state(), State::COMPLETE);
  viewer_logs().clear();
  a.extract(tiny, out, 10000);
  EXPECT_FALSE(out.valid);
  EXPECT_EQ(a.get_extraction_state(), State::FAILED);
  EXPECT_TRUE(viewer_logs().contains("Resampling failed: 1")) << viewer_logs().text();
  // The content was released: the next extraction works. The plane holds only the columns of
  // the bounds assembled, so a wider band is requested first.
  const PortalBounds ok = region(kT + 0.5, kT + 0.9, 50000.0, 51000.0);
  a.extract(ok, out, 10000);
  EXPECT_FALSE(out.valid);
  a.request_assemble_bounds(ok);
  ASSERT_TRUE(a.wait_until_settled(kLimit));
  a.extract(ok, out, 10000);
  EXPECT_TRUE(out.valid);
  EXPECT_EQ(out.samples[1].size(), 400u);
}

}  // namespace
}  // namespace tolvane
