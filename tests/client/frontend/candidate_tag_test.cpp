// Candidate tags and the renderer's queue of them: defaults, sending order, the logger, and
// pushes from several threads beside emptiness checks (run under ThreadSanitizer too).
#include "tolvane/client/frontend/candidate_tag.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "support/test_helpers.hpp"

namespace {

using tolvane::CandidateTag;

// The queue takes the registered logger "CandidateTagQueue": register a capturing one. (The
// fixture carries the suite's name, so the queue is named with its namespace below.)
class CandidateTagQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    spdlog::drop("CandidateTagQueue");
    spdlog::register_logger(capture_.get());
  }
  void TearDown() override { spdlog::drop("CandidateTagQueue"); }
  tolvane::testing::CapturingLogger capture_{"CandidateTagQueue"};
};

TEST(CandidateTag, StartsSelectedWithEverythingElseEmpty) {
  const auto c = std::make_shared<CandidateTag>();
  EXPECT_TRUE(c->selected);
  EXPECT_TRUE(c->uuid.empty() && c->backend_name.empty() && c->collect_id.empty());
  EXPECT_TRUE(c->description.empty() && c->username.empty());
  EXPECT_EQ(c->primary_id, 0);
  EXPECT_EQ(c->secondary_id, 0);
  EXPECT_EQ(c->time_direction, 0);
  EXPECT_EQ(c->tag_bounds, tolvane_plugins::PortalBounds());
  EXPECT_EQ(c->view_bounds, tolvane_plugins::PortalBounds());
  EXPECT_TRUE(c->mask.empty());
}

TEST_F(CandidateTagQueue, KeepsSendingOrderAndUsesItsNamedLogger) {
  tolvane::CandidateTagQueue queue;
  EXPECT_EQ(queue.logger->name(), "CandidateTagQueue");
  EXPECT_EQ(queue.logger, capture_.get());
  EXPECT_FALSE(queue.edit_mode);
  EXPECT_EQ(queue.selected_count, 0u);
  EXPECT_TRUE(queue.is_empty());
  for (const char* id : {"c", "a", "b"}) {
    auto c = std::make_shared<CandidateTag>();
    c->uuid = id;
    queue.push(c);
  }
  EXPECT_FALSE(queue.is_empty());
  std::string order;
  for (const auto& c : queue.candidates) order += c->uuid;
  EXPECT_EQ(order, "cab");
}

TEST_F(CandidateTagQueue, MissingLoggerIsAnError) {
  spdlog::drop("CandidateTagQueue");
  EXPECT_THROW(tolvane::CandidateTagQueue(), std::runtime_error);
}

// Tools push from the GUI thread while the candidate layer checks for entries; every push lands
// once, in each thread's own order.
TEST_F(CandidateTagQueue, PushesFromFourThreadsBesideEmptinessPolls) {
  tolvane::CandidateTagQueue queue;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::atomic<int> done{0};
  std::thread poller([&] {
    size_t polls = 0;
    while (done.load() < kThreads) polls += queue.is_empty() ? 1 : 0;
    EXPECT_FALSE(queue.is_empty()) << polls << " empty polls";
  });
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto c = std::make_shared<CandidateTag>();
        c->primary_id = t;
        c->secondary_id = i;
        queue.push(c);
      }
      done.fetch_add(1);
    });
  }
  for (auto& p : pushers) p.join();
  poller.join();
  ASSERT_EQ(queue.candidates.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int64_t> next(kThreads, 0);
  for (const auto& c : queue.candidates) {
    EXPECT_EQ(c->secondary_id, next[c->primary_id]);
    ++next[c->primary_id];
  }
}

}  // namespace
