// Spectral portals over the run's real collection (a copy of the stage_collection fixture's, IQ on,
// two tones) through a real local backend, drawn in a headless ImGui context with an injected
// texture uploader: the frames before and after the first plane, and closing during an IQ run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/ui/headless_imgui.hpp"
#include "explorer_test_support.hpp"
#include "staged_local_collection.hpp"
#include "support/fake_backend.hpp"
#include "support/local_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/staged_collection.hpp"
#include "tolvane/client/frontend/iq/iq_proc_handler.hpp"
#include "tolvane/client/frontend/iq/iq_proc_iface.hpp"
#include "tolvane/client/frontend/iq_assembler.hpp"
#include "tolvane/client/frontend/spectral_portal.hpp"
#include "tolvane/common/collection/tol_collection.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using tolvane_plugins::PortalBounds;
using Clock = std::chrono::steady_clock;

class StagedSpectralPortal : public test::StagedLocalCollection {
 protected:
  PortalTextureOps recording_ops() {
    return {.upload =
                [this](const cv::Mat& image, unsigned int& texture) {
                  uploads_.push_back(image.size());
                  texture = static_cast<unsigned int>(uploads_.size());
                },
            .remove = [](unsigned int) {}};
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
  ASSERT_GE(uploads_.size(), 60u);
  for (size_t i = uploads_.size() - 60; i < uploads_.size(); i += 2) {
    EXPECT_EQ(uploads_[i], portal.spec_size());
    EXPECT_EQ(uploads_[i + 1], portal.psd_size());
  }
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

}  // namespace
}  // namespace tolvane
