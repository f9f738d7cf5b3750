// The tag acceptance over the run's real collection (a copy of the stage_collection fixture's)
// through a real local backend: tags saved with their images, the shareable PNG, the thumbnail's
// fixed time direction, the candidates that fail (no data, a save that returns false or throws)
// while the next one is still saved; through a fake backend over it: the counts while a tile is
// held, closing while the assembly stalls or a save is held, and sharing without a public backend
// or through one that fails.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "explorer_test_support.hpp"
#include "staged_local_collection.hpp"
#include "support/fake_backend.hpp"
#include "support/local_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/staged_collection.hpp"
#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/frontend/accept_tag_handler.hpp"
#include "tolvane/client/frontend/candidate_tags_window.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using tolvane_plugins::PortalBounds;

class StagedAcceptTag : public test::StagedLocalCollection {
 protected:
  void SetUp() override { StagedLocalCollection::SetUp(); }

  // A candidate over the middle half of the collection's view, drawn in a `size` panel.
  std::shared_ptr<CandidateTag> candidate(cv::Size size = {320, 200}, int time_direction = 0) {
    auto c = std::make_shared<CandidateTag>();
    c->uuid = generate_uuid();
    c->primary_id = 1;
    c->secondary_id = 0;
    c->backend_name = local_->client->name;
    c->collect_id = staged_.id;
    c->view_bounds = collection_->metadata->bounds;
    const PortalBounds& v = c->view_bounds;
    c->tag_bounds = v;
    c->tag_bounds.time_min = v.time_min + (v.time_max - v.time_min) / 4;
    c->tag_bounds.time_max = v.time_max - (v.time_max - v.time_min) / 4;
    c->tag_bounds.freq_min = v.freq_min + (v.freq_max - v.freq_min) / 4;
    c->tag_bounds.freq_max = v.freq_max - (v.freq_max - v.freq_min) / 4;
    c->time_direction = time_direction;
    c->mask = cv::Mat::zeros(size, CV_8U);
    if (!c->mask.empty()) {
      cv::rectangle(c->mask,
                    cv::Rect(size.width / 4, size.height / 4, size.width / 2, size.height / 2),
                    cv::Scalar(255), cv::FILLED);
    }
    c->description = "a tone";
    c->username = "tester";
    return c;
  }

  std::unique_ptr<AcceptTagHandler> make_handler() {
    return std::make_unique<AcceptTagHandler>(local_->client, collection_,
                                              std::chrono::seconds(120));
  }

  // Waits until nothing is left (a time-out only guards against a hang).
  static void wait_done(AcceptTagHandler& handler) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (handler.get_num_left() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(handler.get_num_left(), 0u);
  }

  // A fake backend forwarding to the local one, with the collection loaded.
  std::shared_ptr<testing::FakeBackend> forwarding() {
    auto fake = testing::FakeBackend::create_forwarding(local_->client);
    fake->query_tdcs();
    fake->wait_for_query();
    EXPECT_TRUE(fake->load_collection(std::make_shared<CollectionROI>(staged_.id, PortalBounds())));
    fake->wait_for_load();
    return fake;
  }

  // The same, with its first tile fetch held at `first_tile` until that is released.
  std::shared_ptr<testing::FakeBackend> forwarding_holding_first_tile(
      testing::CallHold& first_tile) {
    auto fake = forwarding();
    first_tile.hold();
    auto first = std::make_shared<std::atomic<bool>>(true);
    fake->set_call_hook([&first_tile, first](testing::FakeBackend::Call call, const std::string&) {
      if (call == testing::FakeBackend::Call::GET_TDS && first->exchange(false)) first_tile.pass();
    });
    return fake;
  }

  std::string handler_logger(const BaseBackendClient& backend) const {
    return "OverlayRenderer_" + backend.name + staged_.id + "tagger";
  }

  fs::path tdt(const CandidateTag& c) const {
    return data_->path() / "public" / staged_.id / (c.uuid + ".tdt");
  }
};

TEST_F(StagedAcceptTag, SavesTagFilesWithTheirImagesAndAFixedThumbnailDirection) {
  auto handler = make_handler();
  EXPECT_EQ(handler->get_num_left(), 0u);
  EXPECT_EQ(handler->pop_saved(), nullptr);
  EXPECT_EQ(handler->pop_failed(), nullptr);
  const std::vector<std::shared_ptr<CandidateTag>> cs = {
      candidate({320, 200}, 0), candidate({320, 200}, 1), candidate({200, 320}, 3)};
  for (const auto& c : cs) handler->accept(c);
  EXPECT_GE(handler->get_num_left(), 1u);
  wait_done(*handler);
  ASSERT_EQ(handler->get_num_saved(), 3u);
  EXPECT_EQ(handler->get_num_failed(), 0u);

  std::vector<std::shared_ptr<Tag>> tags;
  for (const auto& c : cs) {
    ASSERT_TRUE(fs::is_regular_file(tdt(*c))) << tdt(*c);
    auto tag = load_tag_file(tdt(*c).string(), true, nullptr, nullptr);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->uuid, c->uuid);
    EXPECT_EQ(tag->collect_id, staged_.id);
    EXPECT_EQ(tag->tag_bounds, c->tag_bounds);
    EXPECT_EQ(tag->view_bounds, c->view_bounds);
    EXPECT_EQ(tag->primary_id, 1);
    EXPECT_EQ(tag->description, "a tone");
    EXPECT_EQ(tag->username, "tester");
    EXPECT_EQ(tag->time_direction, c->time_direction);
    EXPECT_EQ(tag->power_image.size(), c->mask.size());
    EXPECT_EQ(tag->data_mask.size(), c->mask.size());
    EXPECT_GT(cv::countNonZero(tag->data_mask), 0);
    EXPECT_EQ(tag->thumbnail.size(), cv::Size(256, 256));
    EXPECT_EQ(tag->thumbnail.type(), CV_8UC4);
    tags.push_back(tag);
  }
  // Drawn with time horizontal over the same view: the same thumbnail.
  EXPECT_EQ(cv::norm(tags[0]->thumbnail, tags[1]->thumbnail, cv::NORM_INF), 0);
  // The time direction reaches the tag render: a transposed view differs.
  EXPECT_NE(tags[0]->power_image.size(), tags[2]->power_image.size());

  for (const auto& c : cs) EXPECT_EQ(handler->pop_saved(), c);
  EXPECT_EQ(handler->pop_saved(), nullptr);

  // A fresh backend over the same folder lists them.
  testing::RealLocalBackend fresh(data_->path(), false);
  ASSERT_EQ(fresh.query(), BackendStatus::FINISHED);
  EXPECT_EQ(fresh.client->get_tags(staged_.id).size(), 3u);
}

TEST_F(StagedAcceptTag, WritesTheShareablePngSpectrogramAbovePowerSpectrum) {
  auto handler = make_handler();
  const auto c = candidate({600, 400});
  handler->accept(c);
  wait_done(*handler);
  ASSERT_EQ(handler->get_num_saved(), 1u);
  const fs::path png =
      fs::path(Config::config_struct()->share_path) / "shareable_tags" / (c->uuid + ".png");
  ASSERT_TRUE(fs::is_regular_file(png)) << png;
  const cv::Mat read = cv::imread(png.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(read.cols, 600);
  ASSERT_EQ(read.rows, 800);
  ASSERT_EQ(read.channels(), 3);
  EXPECT_EQ(cv::norm(read, handler->tag_image(), cv::NORM_INF), 0);
  EXPECT_GT(cv::countNonZero(read(cv::Rect(0, 0, 600, 400)).reshape(1)), 0);
}

TEST_F(StagedAcceptTag, FailedCandidatesStayAndTheNextIsSaved) {
  auto handler = make_handler();
  // No data: the view lies outside the collection.
  auto outside = candidate();
  const double span = outside->view_bounds.time_max - outside->view_bounds.time_min;
  outside->view_bounds.time_min += 1000 * span;
  outside->view_bounds.time_max += 1000 * span;
  // A save that returns false: a directory where the tag file goes, so the rename fails.
  auto blocked = candidate();
  fs::create_directories(tdt(*blocked) / "x");
  auto good = candidate();
  for (const auto& c : {outside, blocked, good}) handler->accept(c);
  wait_done(*handler);
  EXPECT_EQ(handler->get_num_saved(), 1u);
  EXPECT_EQ(handler->get_num_failed(), 2u);
  EXPECT_TRUE(fs::is_regular_file(tdt(*good)));

  // A save that throws: a regular file where the collection's tag folder should be.
  const fs::path folder = data_->path() / "public" / staged_.id;
  fs::remove_all(folder);
  { std::ofstream(folder.string()) << "not a folder"; }
  auto thrown = candidate();
  handler->accept(thrown);
  wait_done(*handler);
  EXPECT_EQ(handler->get_num_failed(), 3u);
  fs::remove(folder);

  // The window keeps the failed ones, selected, and drops the saved one.
  CandidateTagQueue queue;
  for (const auto& c : {outside, blocked, good, thrown}) queue.candidates.push_back(c);
  collect_outcomes(queue, *handler);
  ASSERT_EQ(queue.candidates.size(), 3u);
  for (const auto& c : queue.candidates) {
    EXPECT_NE(c, good);
    EXPECT_TRUE(c->selected);
  }
  EXPECT_EQ(handler->pop_failed(), nullptr);

  // After the worker ended, a new accept starts another.
  auto again = candidate();
  handler->accept(again);
  wait_done(*handler);
  EXPECT_TRUE(fs::is_regular_file(tdt(*again)));
}

using Call = testing::FakeBackend::Call;

TEST_F(StagedAcceptTag, CountsTheCandidateInWorkWhileItsFirstTileIsHeld) {
  testing::CallHold first_tile;
  auto fake = forwarding_holding_first_tile(first_tile);
  AcceptTagHandler handler(fake, fake->get_collection(staged_.id), std::chrono::seconds(120));
  for (int i = 0; i < 3; ++i) handler.accept(candidate());
  ASSERT_TRUE(first_tile.wait_reached(1));
  EXPECT_EQ(handler.get_num_left(), 3u);  // two pending and the one in work
  EXPECT_EQ(handler.get_num_saved(), 0u);
  first_tile.release();
  wait_done(handler);
  EXPECT_EQ(handler.get_num_saved(), 3u);
  EXPECT_EQ(fake->saved_tags().size(), 3u);
}

TEST_F(StagedAcceptTag, ClosingEndsAStalledAssemblyAndSavesNothing) {
  auto fake = forwarding();
  testing::CallHold tiles;
  tiles.hold();  // every tile fetch waits 2 s
  fake->set_call_hook([&](Call call, const std::string&) {
    if (call == Call::GET_TDS) tiles.pass(std::chrono::seconds(2));
  });
  auto handler = std::make_unique<AcceptTagHandler>(fake, fake->get_collection(staged_.id),
                                                    std::chrono::seconds(120));
  handler->accept(candidate());
  ASSERT_TRUE(tiles.wait_reached(1));
  const auto start = std::chrono::steady_clock::now();
  handler.reset();
  // Below the extraction's 120 s limit: the stop ended the wait; the tile fetch in progress (2 s)
  // bounds the assembler's join. The margin is for a loaded machine under a sanitizer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
  EXPECT_TRUE(fake->saved_tags().empty());
}

TEST_F(StagedAcceptTag, ClosingWaitsForARenderedCandidatesSave) {
  auto fake = forwarding();
  testing::CallHold save;
  save.hold();
  fake->set_call_hook([&](Call call, const std::string&) {
    if (call == Call::SAVE_TAG) save.pass();
  });
  auto handler = std::make_unique<AcceptTagHandler>(fake, fake->get_collection(staged_.id),
                                                    std::chrono::seconds(120));
  const auto c = candidate();
  handler->accept(c);
  ASSERT_TRUE(save.wait_reached(1));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    save.release();
  });
  handler.reset();
  const auto saved = fake->saved_tags();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]->uuid, c->uuid);
  EXPECT_TRUE(fs::is_regular_file(tdt(*c)));
  releaser.join();
}

// The worker reads the settings through snapshots: the GUI thread replacing their texts (as the
// language selector does, under the edit lock) while a tag is rendered and saved is no data race.
// The ThreadSanitizer build ("tsan") is what checks it; elsewhere the tag is saved either way.
TEST_F(StagedAcceptTag, ALanguageChangeWhileATagIsSavedIsNoRace) {
  testing::CallHold first_tile;
  auto fake = forwarding_holding_first_tile(first_tile);
  AcceptTagHandler handler(fake, fake->get_collection(staged_.id), std::chrono::seconds(120));
  handler.accept(candidate());
  ASSERT_TRUE(first_tile.wait_reached(1));  // the worker is inside the candidate
  first_tile.release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (handler.get_num_left() != 0 && std::chrono::steady_clock::now() < deadline) {
    auto lock = Config::edit_lock();
    config_->strings = make_strings(*config_);
  }
  wait_done(handler);
  EXPECT_EQ(handler.get_num_saved(), 1u);
}

TEST_F(StagedAcceptTag, SharingThroughAPublicBackendThatFailsOnlyWarns) {
  auto fake = forwarding();
  auto handler = std::make_unique<AcceptTagHandler>(fake, fake->get_collection(staged_.id),
                                                    std::chrono::seconds(120));
  {
    test::LoggerCapture log(handler_logger(*fake));
    handler->accept(candidate());
    wait_done(*handler);
    EXPECT_EQ(handler->get_num_saved(), 1u);
    EXPECT_NE(log.text().find("info Public backend not logged in; tag not shared"),
              std::string::npos)
        << log.text();
  }
  auto auth = std::make_shared<AnonAwsAuthenticator>(
      "Nobody", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"});
  {
    std::lock_guard lock(tol_backend_mutex);
    tol_backend = std::make_shared<AwsBackendClient>(auth);
  }
  {
    test::LoggerCapture log(handler_logger(*fake));
    const auto c = candidate();
    handler->accept(c);
    wait_done(*handler);
    EXPECT_EQ(handler->get_num_saved(), 2u);
    EXPECT_EQ(handler->get_num_failed(), 0u);
    EXPECT_TRUE(fs::is_regular_file(tdt(*c)));
    EXPECT_NE(log.text().find("warning Tag " + c->uuid + " not shared"), std::string::npos)
        << log.text();
  }
  handler.reset();
  std::lock_guard lock(tol_backend_mutex);
  tol_backend.reset();
}

// A GUI-like thread accepting candidates that fail at once (an empty mask gives no display size),
// so the worker starts and ends over and over while the counters are read. Run under
// ThreadSanitizer (label tsan) this must report nothing; no candidate is left without a worker.
using StagedAcceptTagStress = StagedAcceptTag;

TEST_F(StagedAcceptTagStress, ManyFailingCandidatesNeverStrandOne) {
  constexpr size_t kCandidates = 10000;
  AcceptTagHandler handler(local_->client, collection_, std::chrono::seconds(120));
  std::vector<std::shared_ptr<CandidateTag>> cs;
  for (size_t i = 0; i < kCandidates; ++i) cs.push_back(candidate(cv::Size(0, 0)));
  size_t observed = 0;
  for (const auto& c : cs) {
    handler.accept(c);
    observed += handler.get_num_left() + handler.get_num_saved() + handler.get_num_failed();
  }
  EXPECT_GT(observed, 0u);
  wait_done(handler);
  EXPECT_EQ(handler.get_num_failed(), kCandidates);
  EXPECT_EQ(handler.get_num_saved(), 0u);
  size_t popped = 0;
  while (handler.pop_failed()) ++popped;
  EXPECT_EQ(popped, kCandidates);
}

}  // namespace
}  // namespace tolvane
