// The view value types that the backends and the window pass around (regions, the mouse state),
// and the one-line texts of tile slices.
#include <gtest/gtest.h>

#include "tolvane/client/backends/collection_roi.hpp"
#include "tolvane/client/frontend/mouse_state.hpp"
#include "tolvane/client/frontend/tile_slices.hpp"

namespace tolvane {
namespace {

TEST(ViewTypes, SliceTextsNameRangesAndZoomLevelsAsNumbers) {
  EXPECT_EQ(
      (Slice{.ti_min = 10, .ti_max = 12, .fi_min = 0, .fi_max = 3, .tz = 2, .fz = 5}).describe(),
      "Freq: 0-3 @ 5. Time: 10-12 @ 2");
  EXPECT_EQ(
      (Slice{.ti_min = -1, .ti_max = 0, .fi_min = 7, .fi_max = 7, .tz = 0, .fz = 255}).describe(),
      "Freq: 7-7 @ 255. Time: -1-0 @ 0");
  EXPECT_EQ((IQSlice{.ti_min = 4, .ti_max = 4, .fi_min = 1, .fi_max = 2, .fes = 0, .channel = 17})
                .describe(),
            "Freq: 1-2 @ fes 0 channel 17. Time: 4-4");
}

TEST(ViewTypes, RegionCopiesItsBoundsAndStartsWithoutLabel) {
  tolvane_plugins::PortalBounds bounds(1.0, 2.0, 3.0, 4.0, -5.0, 6.0);
  std::unique_lock held(bounds.mutex);  // copying neither waits for nor takes the lock
  const CollectionROI region("35cadcdfa22ec8033b09de0e08158fc3", bounds);
  EXPECT_EQ(region.collection_id, "35cadcdfa22ec8033b09de0e08158fc3");
  EXPECT_EQ(region.bounds.time_min, 1.0);
  EXPECT_EQ(region.bounds.power_min, -5.0);
  EXPECT_EQ(region.bounds.power_max, 6.0);
  EXPECT_TRUE(region.label.empty());
  EXPECT_TRUE(region.bounds.mutex.try_lock());
  region.bounds.mutex.unlock();
}

// One instance is shared by every portal; a fresh one has no drag, no owner and every point at 0.
TEST(ViewTypes, MouseStateStartsWithoutDragOrOwner) {
  const MouseState mouse;
  for (const ImVec2& p :
       {mouse.down_pos, mouse.drag_pos, mouse.up_pos, mouse.origin, mouse.size, mouse.mouse_pos}) {
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(p.y, 0.0f);
  }
  EXPECT_FALSE(mouse.dragging.load());
  EXPECT_FALSE(mouse.released.load());
  EXPECT_EQ(mouse.owner, 0u);
}

}  // namespace
}  // namespace tolvane
