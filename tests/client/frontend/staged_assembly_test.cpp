// The assembler over the run's real collection (the stage_collection fixture) through a real
// local backend, and through the fake backend forwarding to it.
#include <gtest/gtest.h>

#include "client/frontend/staged_views.hpp"
#include "support/fake_backend.hpp"
#include "support/local_backend.hpp"
#include "support/staged_collection.hpp"

namespace tolvane {
namespace {

using testing::viewer_logs;

TEST(StagedTdsAssembler, FullAndZoomedViewsPlaceEveryListedTile) {
  const auto staged = testing::staged_collection();
  testing::RealLocalBackend local(staged.public_dir.parent_path(), false);
  ASSERT_EQ(local.query(), BackendStatus::FINISHED);
  local.load(staged.id);
  ASSERT_EQ(local->get_load_status(), BackendStatus::FINISHED);
  const auto metadata = local->get_collection(staged.id)->metadata;
  viewer_logs().clear();
  std::vector<testing::PlaneCopy> planes;
  for (const auto& view : testing::staged_views(*metadata)) {
    SCOPED_TRACE(view.to_string());
    planes.push_back(testing::assemble_view(local.client, staged.id, view));
    EXPECT_GT(testing::expect_listed_tiles_placed(local.client, staged.id, planes.back()), 0);
  }
  EXPECT_FALSE(viewer_logs().contains("error ")) << viewer_logs().text();
  EXPECT_NE(planes[0].slice.describe(), planes[1].slice.describe());

  // The fake backend forwarding to the same backend gives the same planes.
  auto fake = testing::FakeBackend::create_forwarding(local.client);
  fake->query_tdcs();
  fake->wait_for_query();
  ASSERT_TRUE(fake->load_collection(std::make_shared<CollectionROI>(staged.id, metadata->bounds)));
  fake->wait_for_load();
  const auto views = testing::staged_views(*metadata);
  for (size_t i = 0; i < views.size(); ++i) {
    const auto again = testing::assemble_view(fake, staged.id, views[i]);
    EXPECT_TRUE(testing::same_bytes(again.power, planes[i].power));
    EXPECT_TRUE(testing::same_bytes(again.mask, planes[i].mask));
  }
  EXPECT_GT(fake->call_count(testing::FakeBackend::Call::GET_TDS), 0);
}

}  // namespace
}  // namespace tolvane
