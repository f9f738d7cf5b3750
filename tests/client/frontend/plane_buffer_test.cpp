// Planes and the double buffer between an assembler's worker and its reader: the state machine,
// the swap, the writer's wait for a free plane (including a steady pan, where the reader swaps
// while the writer waits), aborts, and the content's decoding of tile chunks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/imgcodecs.hpp>

#include "support/viewer_logs.hpp"
#include "tolvane/client/frontend/plane.hpp"
#include "tolvane/client/frontend/plane_buffer.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::unique_name;
using testing::viewer_logs;

const TileSize kBufferTile{8, 4};

// A window far longer than any test: a writer that needs the window's end to see a freed plane
// hangs until the test's guard gives up.
struct HourWindow {
  static constexpr std::chrono::milliseconds duration() { return std::chrono::hours(1); }
};
struct ShortWindow {
  static constexpr std::chrono::milliseconds duration() { return std::chrono::milliseconds(5); }
};
template <class Window>
using Buffer = BasicPlaneBuffer<Plane, Window>;

template <class Window>
std::shared_ptr<Buffer<Window>> make_buffer() {
  viewer_logs();
  return std::make_shared<Buffer<Window>>(kBufferTile, unique_name("buf"), "PlaneBuffer");
}

// Writer side of one round: take the plane, lock its content, commit.
template <class B>
std::shared_ptr<Plane> fill_and_commit(B& buffer) {
  auto plane = buffer.get_in_progress_plane();
  if (!plane) return plane;
  EXPECT_NE(plane->lock_and_get_mutable_content(), nullptr);
  buffer.commit_in_progress_plane(COMPLETE);
  return plane;
}

// --- States ---

TEST(PlaneBuffer, StateNamesAndTransitionTable) {
  EXPECT_EQ(plane_state_name(NOT_READY), "NOT_READY");
  EXPECT_EQ(plane_state_name(COMPLETE), "COMPLETE");
  EXPECT_EQ(plane_state_name(4), "UNKNOWN");
  EXPECT_EQ(plane_state_name(-2), "UNKNOWN");
  viewer_logs();
  struct Case {
    int from, to;
    bool allowed;
  };
  const Case cases[] = {
      {NOT_READY, ACTIVE, true},    {NOT_READY, FREE, true},       {ACTIVE, FREE, true},
      {FREE, IN_PROGRESS, true},    {IN_PROGRESS, COMPLETE, true}, {COMPLETE, ACTIVE, true},
      {FREE, COMPLETE, false},      {ACTIVE, IN_PROGRESS, false},  {COMPLETE, FREE, false},
      {NOT_READY, COMPLETE, false}, {IN_PROGRESS, ACTIVE, false},  {FREE, FREE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plane_state_name(c.from) + " -> " + plane_state_name(c.to));
    viewer_logs().clear();
    Plane plane(c.from, kBufferTile, unique_name("p"));
    plane.set_state(c.to);
    EXPECT_EQ(plane.get_state(), c.allowed ? c.to : c.from);
    EXPECT_EQ(viewer_logs().contains("set_state: Can't set state to " + plane_state_name(c.to) +
                                     " from " + plane_state_name(c.from)),
              !c.allowed);
  }
}

TEST(PlaneBuffer, ContentOnlyInTheRightState) {
  viewer_logs();
  Plane plane(FREE, kBufferTile, unique_name("p"));
  EXPECT_EQ(plane.lock_and_get_mutable_content(), nullptr);
  EXPECT_EQ(plane.lock_and_get_immutable_content(), nullptr);
  EXPECT_TRUE(viewer_logs().contains(
      "lock_and_get_mutable_content: Can't get mutable content when not IN_PROGRESS"));
  plane.set_state(IN_PROGRESS);
  ASSERT_NE(plane.lock_and_get_mutable_content(), nullptr);
  plane.unlock_content();
  plane.set_state(COMPLETE);
  plane.set_state(ACTIVE);
  ASSERT_NE(plane.lock_and_get_immutable_content(), nullptr);
  plane.unlock_content();
}

// --- The swap ---

TEST(PlaneBuffer, EmptyUntilTheFirstCommitThenBActiveAndAFree) {
  auto buffer = make_buffer<HourWindow>();
  EXPECT_EQ(buffer->get_active_plane(), nullptr);
  auto written = fill_and_commit(*buffer);
  ASSERT_EQ(written, buffer->plane(1));
  EXPECT_EQ(buffer->plane(1)->get_state(), COMPLETE);
  auto active = buffer->get_active_plane();
  EXPECT_EQ(active, buffer->plane(1));
  EXPECT_EQ(buffer->plane(1)->get_state(), ACTIVE);
  EXPECT_EQ(buffer->plane(0)->get_state(), FREE);
  // Without a new commit the reader keeps its plane.
  EXPECT_EQ(buffer->get_active_plane(), buffer->plane(1));
  // The next round fills A.
  EXPECT_EQ(fill_and_commit(*buffer), buffer->plane(0));
  EXPECT_EQ(buffer->get_active_plane(), buffer->plane(0));
  EXPECT_EQ(buffer->plane(1)->get_state(), FREE);
}

// A steady pan: the writer commits again before the reader has swapped. Its wait must end with
// the swap's own notification and hand out the plane the swap freed; a writer that re-examined the
// plane that was inactive before its wait would sit out the (here one-hour) window.
TEST(PlaneBuffer, SecondCommitWaitsForTheSwapAndTakesTheFreedPlane) {
  auto buffer = make_buffer<HourWindow>();
  fill_and_commit(*buffer);  // B complete, A still NOT_READY and active
  viewer_logs().clear();
  auto second = std::async(std::launch::async, [&] { return buffer->get_in_progress_plane(); });
  ASSERT_TRUE(testing::wait_for_log("get_in_progress_plane")) << viewer_logs().text();
  // The writer cannot have a plane before the swap: the inactive plane is COMPLETE.
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(buffer->get_active_plane(), buffer->plane(1));
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready) << "writer missed the swap";
  auto plane = second.get();
  EXPECT_EQ(plane, buffer->plane(0));
  EXPECT_EQ(plane->get_state(), IN_PROGRESS);
  EXPECT_FALSE(viewer_logs().contains("Timed out waiting"));
}

TEST(PlaneBuffer, AReaderThatNeverSwapsIsWarnedAboutOncePerWindow) {
  auto buffer = make_buffer<ShortWindow>();
  fill_and_commit(*buffer);
  auto second = std::async(std::launch::async, [&] { return buffer->get_in_progress_plane(); });
  ASSERT_TRUE(testing::wait_for_log(
      "get_in_progress_plane: Timed out waiting for inactive plane to be free: COMPLETE"));
  buffer->abort_in_progress_plane();
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(second.get(), nullptr);
}

// A stop must not wait for the window: the abort notifies the writer, and an abort raised before
// the writer started waiting is honoured too; either way the flag is consumed.
TEST(PlaneBuffer, AbortReturnsTheWriterAtOnce) {
  for (bool before_wait : {false, true}) {
    SCOPED_TRACE(before_wait ? "abort before the wait" : "abort during the wait");
    auto buffer = make_buffer<HourWindow>();
    fill_and_commit(*buffer);
    viewer_logs().clear();
    if (before_wait) buffer->abort_in_progress_plane();
    auto writer = std::async(std::launch::async, [&] { return buffer->get_in_progress_plane(); });
    if (!before_wait) {
      ASSERT_TRUE(testing::wait_for_log("get_in_progress_plane"));
      buffer->abort_in_progress_plane();
    }
    // The window is an hour: a writer back within the guard was returned by the abort.
    ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(writer.get(), nullptr);
    EXPECT_TRUE(viewer_logs().contains("get_in_progress_plane: Aborting in progress plane"));
    // Consumed: after a swap the writer gets its plane.
    buffer->get_active_plane();
    EXPECT_EQ(buffer->get_in_progress_plane(), buffer->plane(0));
  }
}

// The reader and writer run side by side for many rounds; every plane the writer gets is one the
// reader is not reading (the ThreadSanitizer build checks the locking).
TEST(PlaneBuffer, ReaderAndWriterNeverShareAPlane) {
  auto buffer = make_buffer<HourWindow>();
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto plane = buffer->get_in_progress_plane();
      ASSERT_NE(plane, nullptr);
      auto* content = plane->lock_and_get_mutable_content();
      ASSERT_NE(content, nullptr);
      content->slice.ti_min = i;
      buffer->commit_in_progress_plane(COMPLETE);
    }
    done = true;
  });
  int64_t last = -1;
  while (!done.load() || last < kRounds - 1) {
    auto plane = buffer->get_active_plane();
    if (!plane) continue;
    const auto* content = plane->lock_and_get_immutable_content();
    ASSERT_NE(content, nullptr);
    EXPECT_GE(content->slice.ti_min, last);
    last = content->slice.ti_min;
    plane->unlock_content();
  }
  writer.join();
  EXPECT_EQ(last, kRounds - 1);
}

// --- Content ---

std::vector<uint8_t> png_of(const cv::Mat& image) {
  std::vector<uint8_t> out;
  cv::imencode(".png", image, out);
  return out;
}

struct Chunk {
  flatbuffers::FlatBufferBuilder fbb;
  const fb::TdsChunk* table = nullptr;
};

void make_chunk(Chunk& c, int64_t ti, int64_t fi, const std::vector<uint8_t>& peak,
                const std::vector<uint8_t>& mask, float scale, float offset) {
  build_tds_chunk(c.fbb, ti, fi, 0, 0, scale, offset, peak, peak, mask);
  auto verified = verify_tds_chunk(c.fbb.GetBufferPointer(), c.fbb.GetSize());
  ASSERT_TRUE(verified.ok());
  c.table = verified.value();
}

TEST(PlaneContent, DecodesPowerAndMaskIntoTheTilesRectangle) {
  viewer_logs();
  const TileSize tile{4, 3};
  PlaneContent content(tile, unique_name("c"));
  content.set_slice({.ti_min = 10, .ti_max = 11, .fi_min = 20, .fi_max = 21});
  ASSERT_EQ(content.power.size(), cv::Size(8, 6));
  // Scale 255/60 and offset 20 * 255/60: byte 0 is -20 dB, 255 is 40 dB.
  const float scale = 255.0f / 60.0f;
  const float offset = 20.0f * 255.0f / 60.0f;
  cv::Mat peak(3, 4, CV_8UC1, cv::Scalar(0));
  peak.at<uint8_t>(1, 2) = 255;
  cv::Mat mask(3, 4, CV_8UC1, cv::Scalar(255));
  mask.at<uint8_t>(0, 0) = 7;
  Chunk c;
  make_chunk(c, 11, 21, png_of(peak), png_of(mask), scale, offset);
  content.set_tds_data(*c.table);
  EXPECT_NEAR(content.power.at<float>(3 + 0, 4 + 0), -20.0f, 1e-4);
  EXPECT_NEAR(content.power.at<float>(3 + 1, 4 + 2), 40.0f, 1e-4);
  EXPECT_EQ(content.mask.at<uint8_t>(3, 4), 7);
  EXPECT_EQ(content.mask.at<uint8_t>(5, 7), 255);
  // The other tiles stay cleared.
  EXPECT_EQ(cv::countNonZero(content.mask(cv::Rect(0, 0, 8, 3))), 0);
  EXPECT_EQ(cv::countNonZero(content.power(cv::Rect(0, 0, 4, 6))), 0);
}

// A new slice of the same size must not show the previous region's pixels where no tile comes.
TEST(PlaneContent, SetSliceClearsStalePixels) {
  viewer_logs();
  PlaneContent content(kBufferTile, unique_name("c"));
  content.set_slice({.ti_min = 0, .ti_max = 1, .fi_min = 0, .fi_max = 1});
  content.power.setTo(12.5);
  content.mask.setTo(255);
  const uchar* before = content.mask.data;
  content.set_slice({.ti_min = 5, .ti_max = 6, .fi_min = 3, .fi_max = 4});
  EXPECT_EQ(content.mask.data, before);  // same size: reused
  EXPECT_EQ(cv::countNonZero(content.mask), 0);
  EXPECT_EQ(cv::countNonZero(content.power), 0);
}

TEST(PlaneContent, ImagesOfTheWrongSizeNameBothSizes) {
  viewer_logs();
  const TileSize tile{16, 256};
  PlaneContent content(tile, unique_name("c"));
  content.set_slice({});
  const cv::Mat good(256, 16, CV_8UC1, cv::Scalar(1));
  struct Case {
    std::vector<uint8_t> peak, mask;
    std::string error;
  };
  const std::vector<uint8_t> garbage{0x89, 'P', 'N', 'G', 1, 2, 3};
  const Case cases[] = {
      {png_of(cv::Mat(255, 16, CV_8UC1, cv::Scalar(1))), png_of(good),
       "Decoded spectrum has wrong height: 255 != 256"},
      {garbage, png_of(good), "Decoded spectrum has wrong height: 0 != 256"},
      {{}, png_of(good), "Decoded spectrum has wrong height: 0 != 256"},
      {png_of(cv::Mat(256, 17, CV_8UC1, cv::Scalar(1))), png_of(good),
       "Decoded spectrum has wrong width: 17 != 16"},
      {png_of(good), png_of(cv::Mat(256, 15, CV_8UC1, cv::Scalar(1))),
       "Decoded mask has wrong width: 15 != 16"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    Chunk c;
    make_chunk(c, 0, 0, k.peak, k.mask, 1.0f, 0.0f);
    try {
      content.set_tds_data(*c.table);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "PlaneContent::set_tds_data: " + k.error);
    }
  }
}

// A plane's images grow with the largest slice and are reused for every smaller one (a pan would
// otherwise allocate and first-touch a fresh plane whenever the slice size changes); each
// re-slice still shows only zeros.
TEST(PlaneContent, ImagesGrowOnlyAndAreClearedOnEveryReSlice) {
  viewer_logs();
  PlaneContent content(kBufferTile, unique_name("grow"));
  auto slice = [](int64_t cols, int64_t rows) {
    return Slice{.ti_min = 10, .ti_max = 10 + rows - 1, .fi_min = 3, .fi_max = 3 + cols - 1};
  };
  content.set_slice(slice(4, 3));
  // Held here, the first images' memory cannot be handed out again by an allocator that a
  // re-created image would ask.
  const cv::Mat held[] = {content.power, content.dilated_power, content.mask};
  const uchar* power = content.power.datastart;
  const uchar* dilated = content.dilated_power.datastart;
  const uchar* mask = content.mask.datastart;
  content.power.setTo(7);
  content.mask.setTo(7);
  for (const auto& [cols, rows] : {std::pair{2, 3}, {1, 1}, {3, 4}, {4, 3}}) {
    SCOPED_TRACE(std::to_string(cols) + " x " + std::to_string(rows) + " tiles");
    content.set_slice(slice(cols, rows));
    EXPECT_EQ(content.power.size(), cv::Size(cols * 8, rows * 4));
    EXPECT_EQ(content.mask.size(), content.power.size());
    EXPECT_EQ(content.dilated_power.size(), content.power.size());
    EXPECT_TRUE(content.power.isContinuous() && content.mask.isContinuous());
    EXPECT_EQ(content.power.datastart, power);
    EXPECT_EQ(content.dilated_power.datastart, dilated);
    EXPECT_EQ(content.mask.datastart, mask);
    EXPECT_EQ(cv::countNonZero(content.power), 0);
    EXPECT_EQ(cv::countNonZero(content.mask), 0);
    content.power.setTo(7);
    content.mask.setTo(7);
  }
  content.set_slice(slice(5, 3));  // larger than any before: new memory, cleared
  EXPECT_EQ(content.power.size(), cv::Size(40, 12));
  EXPECT_EQ(cv::countNonZero(content.power), 0);
  EXPECT_EQ(cv::countNonZero(content.mask), 0);
}

}  // namespace
}  // namespace tolvane
