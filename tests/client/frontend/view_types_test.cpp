// The view value types that the backends and the window pass around (regions, the mouse state),
// and the one-line texts of tile slices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

#include "tolvane/client/backends/collection_roi.hpp"
#include "tolvane/client/frontend/mouse_state.hpp"
#include "tolvane/client/frontend/tile_slices.hpp"
#include "tolvane/client/frontend/time_direction.hpp"

namespace tolvane {
namespace {

// describe() prints the frequency range and its zoom first, then the time range and its zoom. Zoom
// levels come out as numbers, so fz 255 reads "255", and a negative ti_min is joined by the same
// dash ("-1-0"). IQSlice puts fes and channel where the frequency zoom would be and gives time no
// zoom.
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
  // The arguments are time min and max, frequency min and max, then power min and max, as the
  // to_string test below also shows.
  tolvane_plugins::PortalBounds bounds(1.0, 2.0, 3.0, 4.0, -5.0, 6.0);
  std::unique_lock held(bounds.mutex);  // copying neither waits for nor takes the lock
  const CollectionROI region("35cadcdfa22ec8033b09de0e08158fc3", bounds);
  EXPECT_EQ(region.collection_id, "35cadcdfa22ec8033b09de0e08158fc3");
  EXPECT_EQ(region.bounds.time_min, 1.0);
  EXPECT_EQ(region.bounds.power_min, -5.0);
  EXPECT_EQ(region.bounds.power_max, 6.0);
  EXPECT_TRUE(region.label.empty());
  // The copy's mutex is its own and starts unlocked, so try_lock succeeds while the source's lock
  // is still held above.
  EXPECT_TRUE(region.bounds.mutex.try_lock());
  region.bounds.mutex.unlock();
}

// One instance is shared by every portal; a fresh one has no drag, no owner and every point at 0.
TEST(ViewTypes, MouseStateStartsWithoutDragOrOwner) {
  // Six ImVec2 points are checked, through the public fields rather than the getters.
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

using tolvane_plugins::PortalBounds;

// Plug-in libraries receive PortalBounds by reference: its size and the place of its first value
// must not move (x86-64 Linux: a 40-byte mutex, then six doubles).
TEST(ViewTypes, PortalBoundsLayoutIsPinned) {
  PortalBounds b;
  // The distance of time_min from the object's start shows whether padding sits before the first
  // double.
  const auto offset =
      reinterpret_cast<const char*>(&b.time_min) - reinterpret_cast<const char*>(&b);
  EXPECT_EQ(static_cast<std::size_t>(offset), sizeof(std::mutex));
  // Equal to the mutex plus six doubles only if there is no padding before, between or after the
  // values.
  EXPECT_EQ(sizeof(PortalBounds), sizeof(std::mutex) + 6 * sizeof(double));
#if defined(__x86_64__) && defined(__linux__)
  // 40 bytes of mutex plus 6 × 8 bytes of doubles gives 88.
  EXPECT_EQ(offset, 40);
  EXPECT_EQ(sizeof(PortalBounds), 88u);
#endif
}

TEST(ViewTypes, PortalBoundsComparisons) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The base spans time 0-10, frequency 100-200 and power -10 to 30.
  const PortalBounds base(0, 10, 100, 200, -10, 30);
  struct Case {
    const char* what;
    PortalBounds other;
    bool equal, same_region, contains, contained, intersects;
  };
  // "power only" and "NaN power" show that same_region, contains and intersects ignore power,
  // while == compares it. The touching cases show that sharing only an edge (time 10, frequency
  // 200) counts as intersecting but not as containing.
  const Case cases[] = {
      {"identical", PortalBounds(0, 10, 100, 200, -10, 30), true, true, true, true, true},
      {"power only", PortalBounds(0, 10, 100, 200, -20, 40), false, true, true, true, true},
      {"inside", PortalBounds(2, 8, 120, 180, -10, 30), false, false, true, false, true},
      {"touching in time", PortalBounds(10, 20, 100, 200, -10, 30), false, false, false, false,
       true},
      {"touching in frequency", PortalBounds(0, 10, 200, 300, -10, 30), false, false, false, false,
       true},
      {"apart in time", PortalBounds(10.5, 20, 100, 200, -10, 30), false, false, false, false,
       false},
      {"apart in frequency", PortalBounds(0, 10, 50, 99, -10, 30), false, false, false, false,
       false},
      {"NaN power", PortalBounds(0, 10, 100, 200, nan, 30), false, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base == c.other, c.equal);
    EXPECT_EQ(base != c.other, !c.equal);
    EXPECT_EQ(base.same_region(c.other), c.same_region);
    EXPECT_EQ(base.contains(c.other), c.contains);
    EXPECT_EQ(c.other.contains(base), c.contained);
    EXPECT_EQ(base.intersects(c.other), c.intersects);
    EXPECT_EQ(c.other.intersects(base), c.intersects);
  }
  // == compares the doubles directly, so a NaN makes a value unequal to itself. != stays its exact
  // negation.
  const PortalBounds with_nan(nan, 10, 100, 200, -10, 30);
  EXPECT_FALSE(with_nan == with_nan);
  EXPECT_TRUE(with_nan != with_nan);
}

// Any axis whose min equals its max, power included, makes the bounds empty. A default-constructed
// value counts as empty as well.
TEST(ViewTypes, PortalBoundsEmptyWhenAnyAxisHasNoExtent) {
  EXPECT_TRUE(PortalBounds().is_empty());
  EXPECT_TRUE(PortalBounds(5, 5, 100, 200, -10, 30).is_empty());
  EXPECT_TRUE(PortalBounds(0, 10, 100, 100, -10, 30).is_empty());
  EXPECT_TRUE(PortalBounds(0, 10, 100, 200, 7, 7).is_empty());
  EXPECT_FALSE(PortalBounds(0, 10, 100, 200, -10, 30).is_empty());
}

TEST(ViewTypes, PortalBoundsTextUsesDefaultStreamNotation) {
  EXPECT_EQ(PortalBounds(0.5, 2, 1000, 2500.25, -10, 30).to_string(),
            "1000-2500.25 Hz x 0.5-2 Sec x -10-30 dB");
  // Default notation keeps six significant digits, so 1700000000 and 1700000060.5 both print as
  // 1.7e+09. A one-minute span then reads as zero width in the text.
  EXPECT_EQ(PortalBounds(1700000000.0, 1700000060.5, 1.42e9, 1.4205e9, 0, 1).to_string(),
            "1.42e+09-1.4205e+09 Hz x 1.7e+09-1.7e+09 Sec x 0-1 dB");
  PortalBounds held(1, 2, 3, 4, 5, 6);
  std::unique_lock lock(held.mutex);  // takes no lock
  EXPECT_EQ(held.to_string(), "3-4 Hz x 1-2 Sec x 5-6 dB");
}

TEST(ViewTypes, TimeDirectionBits) {
  struct Case {
    int direction;
    bool vertical, time_unflipped, freq_unflipped;
  };
  // Bit 0 set means time runs horizontally, bit 1 flips time and bit 2 flips frequency. Higher
  // bits are ignored: 8 behaves as 0, and 14 (binary 1110) as 6.
  const Case cases[] = {{0, true, true, true},   {1, false, true, true},   {2, true, false, true},
                        {3, false, false, true}, {4, true, true, false},   {5, false, true, false},
                        {6, true, false, false}, {7, false, false, false}, {8, true, true, true},
                        {14, true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    EXPECT_EQ(is_time_vertical(c.direction), c.vertical);
    EXPECT_EQ(is_time_unflipped(c.direction), c.time_unflipped);
    EXPECT_EQ(is_freq_unflipped(c.direction), c.freq_unflipped);
  }
}

TEST(ViewTypes, InterpolateMapsPixelsOntoTheGivenPair) {
  // The pixel's share of the extent scales the pair linearly: 120 / 480 = 0.25, and 100 + 0.25 ×
  // 100 = 125.
  EXPECT_EQ(interpolate(0, 100, 200, 480.0f), 100.0);
  EXPECT_EQ(interpolate(480, 100, 200, 480.0f), 200.0);
  EXPECT_EQ(interpolate(120, 100, 200, 480.0f), 125.0);
  EXPECT_EQ(interpolate(0, 200, 100, 480.0f),
            200.0);  // a reversed pair starts from its first value
  EXPECT_EQ(interpolate(480, 200, 100, 480.0f), 100.0);
  // Only the extent is a float. Near 1.7e9 floats are 128 apart, so this +1 survives only because
  // the values stay double.
  EXPECT_DOUBLE_EQ(interpolate(1, 1.7e9, 1.7e9 + 3, 3.0f), 1.7e9 + 1);
}

// --- MouseState ---

TEST(MouseState, SelectionRectRoundsHalfToEvenFromTheFloatDifference) {
  struct Case {
    ImVec2 down, drag, origin;
    cv::Rect expected;
  };
  // Corner x is the smaller point minus the origin, and width is the absolute float difference,
  // each rounded half to even. Case 3 has corners 2.5→2 and 3.5→4, width 2 and height 1.0→1.
  // Rounding the two y corners separately would give 4 and 4, a height of 0. Case 1's height 30.5
  // rounds to 30.
  const Case cases[] = {
      {{110.6f, 50.0f}, {100.0f, 80.5f}, {100.0f, 40.0f}, {0, 10, 11, 30}},
      {{100.0f, 80.5f}, {110.6f, 50.0f}, {100.0f, 40.0f}, {0, 10, 11, 30}},
      {{102.5f, 43.5f}, {104.5f, 44.5f}, {100.0f, 40.0f}, {2, 4, 2, 1}},
      {{90.0f, 30.0f}, {95.0f, 35.0f}, {100.0f, 40.0f}, {-10, -10, 5, 5}},  // not clipped
  };
  for (const Case& c : cases) {
    MouseState mouse;
    mouse.set_origin(c.origin);
    mouse.set_down_pos(c.down);
    mouse.set_drag_pos(c.drag);
    EXPECT_EQ(mouse.get_selection_rect(), c.expected);
  }
}

TEST(MouseState, DragLifecycleAndPanelCoordinates) {
  MouseState mouse;
  mouse.set_origin({100.0f, 40.0f});
  mouse.set_size({200.0f, 100.0f});
  mouse.set_mouse_pos({150.0f, 60.0f});
  // Panel coordinates subtract the origin: 150 - 100 = 50 and 60 - 40 = 20.
  EXPECT_EQ(mouse.get_mouse_pos_in_panel().x, 50.0f);
  EXPECT_EQ(mouse.get_mouse_pos_in_panel().y, 20.0f);

  mouse.set_down_pos({110.0f, 50.0f});
  mouse.set_owner(42);
  // After set_down_pos and set_owner, is_dragging reports true without any drag position set.
  EXPECT_TRUE(mouse.is_dragging());
  EXPECT_EQ(mouse.get_owner(), 42u);
  EXPECT_EQ(mouse.get_down_pos_in_panel().x, 10.0f);
  EXPECT_EQ(mouse.get_down_pos_in_panel().y, 10.0f);
  mouse.set_drag_pos({130.5f, 45.0f});
  float dx = 0, dy = 0;
  // The delta is drag_pos minus down_pos: 130.5 - 110 = 20.5 and 45 - 50 = -5.
  mouse.get_drag_delta(dx, dy);
  EXPECT_EQ(dx, 20.5f);
  EXPECT_EQ(dy, -5.0f);
  mouse.set_released(true);
  mouse.set_up_pos({131.0f, 46.0f});
  // Setting released turns dragging off, and the up position is stored as given.
  EXPECT_FALSE(mouse.is_dragging());
  EXPECT_TRUE(mouse.is_released());
  EXPECT_EQ(mouse.up_pos.x, 131.0f);
  mouse.set_owner(0);
  mouse.set_released(false);
  EXPECT_FALSE(mouse.is_released());
  EXPECT_EQ(mouse.get_owner(), 0u);
  EXPECT_TRUE(mouse.mutex.try_lock());  // no setter leaves the lock held
  mouse.mutex.unlock();
}

TEST(MouseState, ContainsCountsTheEdgesAsInside) {
  MouseState mouse;
  mouse.set_origin({100.0f, 40.0f});
  mouse.set_size({200.0f, 100.0f});
  // The panel spans x 100 to 300 (origin plus width 200) and y 40 to 140. A point is inside on all
  // four edges, and outside even 0.1 beyond one.
  EXPECT_TRUE(mouse.contains({100.0f, 40.0f}));
  EXPECT_TRUE(mouse.contains({300.0f, 140.0f}));  // right and bottom edges
  EXPECT_TRUE(mouse.contains({300.0f, 90.0f}));
  EXPECT_FALSE(mouse.contains({300.1f, 90.0f}));
  EXPECT_FALSE(mouse.contains({150.0f, 140.1f}));
  EXPECT_FALSE(mouse.contains({99.9f, 90.0f}));
  EXPECT_FALSE(mouse.contains({150.0f, 39.9f}));
}

}  // namespace
}  // namespace tolvane
