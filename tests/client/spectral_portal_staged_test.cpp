// Spectral portals over the run's real collection (a copy of the stage_collection fixture's, IQ on,
// two tones) through a real local backend, drawn in a headless ImGui context with an injected
// texture uploader: the frames before and after the first plane, closing during an IQ run, and
// view moves at a natural frame rate, whose last plane always reaches the screen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "common/ui/headless_imgui.hpp"
#include "explorer_test_support.hpp"
#include "staged_local_collection.hpp"
#include "support/fake_backend.hpp"
#include "support/local_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/staged_collection.hpp"
#include "support/viewer_logs.hpp"
#include "tolvane/client/backends/collection_roi.hpp"
#include "tolvane/client/frontend/iq/iq_proc_handler.hpp"
#include "tolvane/client/frontend/iq/iq_proc_iface.hpp"
#include "tolvane/client/frontend/iq_assembler.hpp"
#include "tolvane/client/frontend/spectral_portal.hpp"
#include "tolvane/client/frontend/tds_assembler.hpp"
#include "tolvane/common/collection/tol_collection.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using tolvane_plugins::PortalBounds;
using Clock = std::chrono::steady_clock;

class StagedSpectralPortal : public test::StagedLocalCollection {
 protected:
  void SetUp() override { StagedLocalCollection::SetUp(); }

  PortalTextureOps recording_ops() {
    return {.upload =
                [this](const cv::Mat& image, unsigned int& texture) {
                  uploads_.push_back(image.size());
                  texture = static_cast<unsigned int>(uploads_.size());
                },
            .remove = [](unsigned int) {}};
  }

  void frame(SpectralPortal& portal) {
    imgui_.begin(700);
    portal.draw(mouse_);
    imgui_.end();
  }

  std::vector<cv::Size> uploads_;
  HeadlessImGui imgui_;
  MouseState mouse_;
};

TEST_F(StagedSpectralPortal, FramesUploadPicturesOfThePanelSizesOnceThePlaneIsThere) {
  test::LoggerCapture log("Portal");
  get_logger("Portal")->set_level(spdlog::level::trace);
  SpectralPortal portal(collection_, local_->client, ImVec2(480, 400), ImVec2(480, 400), {},
                        recording_ops());
  ASSERT_NE(portal.iq_assembler(), nullptr);  // the collection has IQ data
  imgui_.begin(700);
  portal.draw(mouse_);
  imgui_.end();
  if (uploads_.empty()) {
    EXPECT_NE(log.text().find("debug No data to render"), std::string::npos);
  }
  ASSERT_TRUE(portal.assembler().wait_for_assembled(1, 120s));
  for (int frame = 0; frame < 30; ++frame) {
    imgui_.begin(700);
    portal.draw(mouse_);
    imgui_.end();
  }
  EXPECT_TRUE(portal.shows(collection_->metadata->bounds));
  EXPECT_TRUE(portal.display_area()->has_data);
  // The last pictures uploaded have the panels' sizes; frames that change nothing upload nothing.
  ASSERT_GE(uploads_.size(), 2u);
  EXPECT_EQ(uploads_[uploads_.size() - 2], portal.spec_size());
  EXPECT_EQ(uploads_.back(), portal.psd_size());
  const size_t settled = uploads_.size();
  for (int frame = 0; frame < 3; ++frame) {
    imgui_.begin(700);
    portal.draw(mouse_);
    imgui_.end();
  }
  EXPECT_EQ(uploads_.size(), settled);
  // The window is 700 wide: time vertical puts both panels across its content width.
  EXPECT_EQ(portal.spec_size().width, portal.psd_size().width);
  EXPECT_GT(portal.spec_size().height, 0);
}

// The renderer's IQ processing handler fetches IQ chunks: closing the portal cancels the run and
// returns after the fetch in progress.
TEST_F(StagedSpectralPortal, ClosingDuringAnIqRunReturnsAfterOneChunkFetch) {
  // The first chunk fetch is held until the closing has asked the handler's assembler ("proc") to
  // stop (its plane buffer's abort is logged after the stop flag is raised): the stop always lands
  // while a fetch is in progress, however slowly the closing thread runs.
  test::ChildLogCapture plane_buffers("IQPlaneBuffer");
  auto fake = testing::FakeBackend::create_forwarding(local_->client);
  testing::CallHold reached;
  reached.hold();
  std::atomic<bool> first{true};
  std::atomic<bool> closing{false};
  std::atomic<int> fetched_while_closing{0};
  fake->set_call_hook([&](testing::FakeBackend::Call call, const std::string&) {
    if (call != testing::FakeBackend::Call::GET_IQ) return;
    if (closing.load()) ++fetched_while_closing;
    if (first.exchange(false)) reached.pass();
  });
  fake->query_tdcs();
  fake->wait_for_query();
  ASSERT_TRUE(fake->load_collection(std::make_shared<CollectionROI>(staged_.id, PortalBounds())));
  fake->wait_for_load();
  auto portal =
      std::make_unique<SpectralPortal>(fake->get_collection(staged_.id), fake, ImVec2(480, 400),
                                       ImVec2(480, 400), PortalBounds(), recording_ops());
  auto handler = portal->renderer().iq_handler();
  ASSERT_NE(handler, nullptr);
  const auto& fes = collection_->metadata->frontEndSettings.at(0);
  const auto& channel = fes.channelsHz.at(1);
  const double centre = (channel.min + channel.max) * 0.5;
  const double t0 = fes.timeSec.min + 0.15 * (fes.timeSec.max - fes.timeSec.min);
  handler->request_proc(PortalBounds(t0, t0 + 0.05, centre - 50e3, centre + 50e3,
                                     collection_->metadata->bounds.power_min,
                                     collection_->metadata->bounds.power_max),
                        kNoopFileProcId);
  ASSERT_TRUE(reached.wait_reached(1));
  handler.reset();
  std::thread releaser([&] {
    plane_buffers.wait_for("IQPlaneBuffer_proc abort_in_progress_plane");
    reached.release();
  });
  closing.store(true);
  portal.reset();
  releaser.join();
  // The fetch in progress ends the run: at most one more began before the stop landed, out of the
  // run's seven.
  EXPECT_LE(fetched_while_closing.load(), 1);
}

// Closing asks every worker of the portal to stop before it waits for any: while the close waits
// for the spectrogram assembler's fetch in progress, the processing handler's assembler ("proc"),
// released from its own fetch, begins no other. Without that order it fetched on until the
// spectrogram assembler had been joined.
TEST_F(StagedSpectralPortal, ClosingStopsEveryWorkerBeforeItWaitsForOne) {
  // A backend name of its own: the assembler's logger (and so its "join" line) is new.
  const std::string name = testing::unique_name("closing");
  test::ChildLogCapture assemblers("TDSAssembler");
  auto fake = testing::FakeBackend::create_forwarding(local_->client, {.name = name});
  testing::CallHold tds, iq;
  std::atomic<bool> hold_tds{false}, hold_iq{true}, closing{false};
  std::atomic<int> fetched_while_closing{0};
  fake->set_call_hook([&](testing::FakeBackend::Call call, const std::string&) {
    if (closing.load()) ++fetched_while_closing;
    if (call == testing::FakeBackend::Call::GET_TDS && hold_tds.exchange(false)) tds.pass();
    if (call == testing::FakeBackend::Call::GET_IQ && hold_iq.exchange(false)) iq.pass();
  });
  fake->query_tdcs();
  fake->wait_for_query();
  ASSERT_TRUE(fake->load_collection(std::make_shared<CollectionROI>(staged_.id, PortalBounds())));
  fake->wait_for_load();
  const PortalBounds whole = collection_->metadata->bounds;
  auto portal =
      std::make_unique<SpectralPortal>(fake->get_collection(staged_.id), fake, ImVec2(480, 400),
                                       ImVec2(480, 400), whole, recording_ops());
  // The first plane is drawn, so the spectrogram worker has a free plane for the next one.
  for (int i = 0; i < 600 && !portal->shows(whole); ++i) {
    frame(*portal);
    portal->assembler().wait_for_assembled(portal->assembler().assembled_count() + 1, 1s);
  }
  ASSERT_TRUE(portal->shows(whole));
  // A processing run held in its first chunk fetch, with more to come.
  IQProcHandler* handler = portal->renderer().iq_handler().get();
  ASSERT_NE(handler, nullptr);
  iq.hold();
  const auto& fes = collection_->metadata->frontEndSettings.at(0);
  const auto& channel = fes.channelsHz.at(1);
  const double centre = (channel.min + channel.max) * 0.5;
  const double t0 = fes.timeSec.min + 0.15 * (fes.timeSec.max - fes.timeSec.min);
  handler->request_proc(
      PortalBounds(t0, t0 + 0.05, centre - 50e3, centre + 50e3, whole.power_min, whole.power_max),
      kNoopFileProcId);
  ASSERT_TRUE(iq.wait_reached(1));
  // A new view, its first tile fetch held: one at a finer zoom, whose tiles the first plane's
  // did not hold (the assembler keeps the tiles it decoded).
  tds.hold();
  hold_tds.store(true);
  PortalBounds finer = whole;
  finer.time_max = whole.time_min + 0.1 * (whole.time_max - whole.time_min);
  portal->request_bounds(finer);
  ASSERT_TRUE(tds.wait_reached(1));
  const uint64_t runs_ended = handler->progress().runs_ended;

  closing.store(true);
  std::thread closer([&] { portal.reset(); });
  // Once the close joins the spectrogram assembler (held in its fetch) the processing run's fetch
  // is let go: it either stops there or fetches on. The handler lives until that join returns.
  const bool joining = assemblers.wait_for(
      fmt::format("TDSAssembler_Spec: {} - {} join", name, staged_.id), std::chrono::minutes(2));
  iq.release();
  const auto guard = Clock::now() + std::chrono::minutes(2);  // only against a hang
  while (fetched_while_closing.load() == 0 && handler->progress().runs_ended == runs_ended &&
         Clock::now() < guard) {
    std::this_thread::yield();
  }
  tds.release();
  closer.join();
  EXPECT_TRUE(joining);
  EXPECT_EQ(fetched_while_closing.load(), 0);
}

// --- The display after view moves at a natural frame rate ---

class StagedPortalRedraw : public StagedSpectralPortal {
 protected:
  // The picture the portal should show for its current bounds: the plane of those bounds,
  // assembled and warped by an assembler of its own at the spectrogram panel's size.
  std::shared_ptr<DisplayArea> reference_picture(const SpectralPortal& portal) {
    TDSAssembler reference(local_->client, staged_.id, pixel_size(portal.spec_size()),
                           testing::unique_name("reference"));
    reference.set_time_direction(portal.time_direction());
    auto area = std::make_shared<DisplayArea>(portal.spec_size(), portal.spec_size());
    reference.extract_when_available(portal.current_bounds(), area, 120s);
    return area;
  }
};

// Rounds of three view moves and 30 idle frames, a frame every 16 ms as on screen: once the
// worker has committed the last plane, the next frame has it on screen (the same pixels as a
// fresh rendering of the same bounds), whenever the commits fell relative to the renderings.
TEST_F(StagedPortalRedraw, EveryRoundEndsWithItsLastPlaneOnScreen) {
  SpectralPortal portal(collection_, local_->client, ImVec2(480, 400), ImVec2(480, 400), {},
                        recording_ops());
  const PortalBounds whole = collection_->metadata->bounds;
  std::mt19937 random(63);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // A view of 5 to 100 % of the collection on each axis, anywhere inside it.
  const auto some_view = [&] {
    PortalBounds v = whole;
    const double dt = (whole.time_max - whole.time_min) * (0.05 + 0.95 * unit(random));
    const double df = (whole.freq_max - whole.freq_min) * (0.05 + 0.95 * unit(random));
    v.time_min = whole.time_min + (whole.time_max - whole.time_min - dt) * unit(random);
    v.time_max = v.time_min + dt;
    v.freq_min = whole.freq_min + (whole.freq_max - whole.freq_min - df) * unit(random);
    v.freq_max = v.freq_min + df;
    return v;
  };
  constexpr int kRounds = 60;
  int stale = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto next_frame = Clock::now();
    const auto paced_frame = [&] {
      frame(portal);
      next_frame += 16ms;
      std::this_thread::sleep_until(next_frame);  // pacing only: nothing is decided by it
    };
    for (int move = 0; move < 3; ++move) {
      portal.request_bounds(some_view());
      paced_frame();
    }
    for (int idle = 0; idle < 30; ++idle) paced_frame();
    // On a slow machine the worker may still be at work: frames go on until it has committed the
    // last plane (the count only guards against a hang), then one more draws it.
    for (int more = 0; more < 7500 && !portal.assembler().is_idle(); ++more) paced_frame();
    ASSERT_TRUE(portal.assembler().is_idle()) << "round " << round;
    frame(portal);
    const auto expected = reference_picture(portal);
    ASSERT_TRUE(expected->has_data) << "round " << round;
    const DisplayArea& shown = *portal.display_area();
    const bool same = shown.has_data && shown.bounds == portal.current_bounds() &&
                      shown.mask.size() == expected->mask.size() &&
                      cv::countNonZero(shown.mask != expected->mask) == 0 &&
                      cv::norm(shown.power, expected->power, cv::NORM_INF) == 0.0;
    if (!same) ++stale;
    EXPECT_EQ(same, portal.shows(portal.current_bounds())) << "round " << round;
  }
  std::printf("stale rounds: %d of %d\n", stale, kRounds);
  EXPECT_EQ(stale, 0);
}

}  // namespace
}  // namespace tolvane
