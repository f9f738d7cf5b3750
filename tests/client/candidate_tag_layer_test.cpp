// The candidate tag layers: the corner mapping both ways, deselection of candidates that leave the
// view, the edit handles and the bounds a drag writes back, the settings files, and the single
// candidate layer of the tag acceptance.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "common/ui/headless_imgui.hpp"
#include "explorer_test_support.hpp"
#include "tolvane/client/frontend/overlays/candidate_tag_layer.hpp"
#include "tolvane/client/frontend/overlays/single_candidate_tag_layer.hpp"
#include "tolvane/client/frontend/pixel_corners.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using tolvane_plugins::PortalBounds;

// Time 0..500 s along the rows, 1000..3000 Hz along the columns of a 500 x 1000 canvas (time
// direction 0): one pixel per second and two hertz per pixel.
const PortalBounds kView(0, 500, 1000, 3000, -10, 30);
// The exact pixel that make_layer's highlight (red 1, green 0, blue 1) leaves on the canvas, with
// alpha 0; count_colour matches it channel for channel.
const cv::Vec4b kHighlight(255, 0, 255, 0);

// Builds a candidate; tests pass it to add() rather than pushing it directly, so the queue's
// selected_count matches the flag.
std::shared_ptr<CandidateTag> make_candidate(const PortalBounds& bounds, bool selected,
                                             int64_t primary = 0) {
  auto c = std::make_shared<CandidateTag>();
  c->tag_bounds = bounds;
  c->selected = selected;
  c->primary_id = primary;
  return c;
}

// Counts only pixels exactly equal to `colour`, so partly blended pixels at a line's edge are not
// counted.
int count_colour(const cv::Mat& canvas, const cv::Vec4b& colour) {
  int n = 0;
  for (int y = 0; y < canvas.rows; ++y) {
    for (int x = 0; x < canvas.cols; ++x) n += canvas.at<cv::Vec4b>(y, x) == colour ? 1 : 0;
  }
  return n;
}

// Each direction maps the region to pixel corners and back. For direction 0, time runs down 400
// rows for 100 s (4 px/s), so 190..200 s gives rows 360..400; frequency runs across 800 columns
// for 400 Hz (2 px/Hz), so 1000..1100 Hz gives columns 0..200.
TEST(PixelCorners, EveryDirectionMapsAndInvertsTheRegion) {
  const cv::Mat canvas(400, 800, CV_8UC4);
  const PortalBounds view(100, 200, 1000, 1400, 0, 1);
  const PortalBounds region(190, 200, 1000, 1100, 5, 6);  // the end of time, the start of freq
  struct Case {
    int direction;
    cv::Point2f p1, p2;
  };
  // Time along the rows (400 px for 100 s) or the columns (800 px), reversed or not.
  const Case cases[] = {
      {0, {0, 360}, {200, 400}}, {1, {720, 0}, {800, 100}},   {2, {0, 0}, {200, 40}},
      {3, {0, 0}, {80, 100}},    {4, {600, 360}, {800, 400}}, {5, {720, 300}, {800, 400}},
      {6, {600, 0}, {800, 40}},  {7, {0, 300}, {80, 400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    cv::Point2f p1, p2;
    to_pixel_corners(region, c.direction, view, canvas, p1, p2);
    EXPECT_NEAR(p1.x, c.p1.x, 1e-3);
    EXPECT_NEAR(p1.y, c.p1.y, 1e-3);
    EXPECT_NEAR(p2.x, c.p2.x, 1e-3);
    EXPECT_NEAR(p2.y, c.p2.y, 1e-3);
    // Power is seeded as 5..6 because pixel_rect_to_region rewrites only time and frequency; the
    // check on power_min below relies on that.
    PortalBounds back(0, 0, 0, 0, 5, 6);
    // The rectangle is built from the two mapped corners, so the inverse must work whichever
    // corner is smaller.
    pixel_rect_to_region(cv::Rect2f(p1, p2), c.direction, view, canvas, back);
    EXPECT_NEAR(back.time_min, 190, 1e-3);
    EXPECT_NEAR(back.time_max, 200, 1e-3);
    EXPECT_NEAR(back.freq_min, 1000, 1e-3);
    EXPECT_NEAR(back.freq_max, 1100, 1e-3);
    EXPECT_EQ(back.power_min, 5);
  }
}

// The handle reach is 5 px inclusive: (97, 96) is a 3-4-5 triangle from the corner (100, 100) and
// is picked, while 5.01 px is not.
TEST(EditHandles, PickAndMove) {
  const cv::Rect2f rect(100, 100, 200, 100);  // left 100, top 100, right 300, bottom 200
  struct Case {
    cv::Point2f at;
    EditHandle handle;
  };
  // An edge counts only when the point lies within that edge's span, so points on an edge's
  // extension pick nothing.
  const Case cases[] = {
      {{97, 96}, EditHandle::top_left},                  // exactly 5 px away
      {{100 - 3.006f, 100 - 4.008f}, EditHandle::none},  // 5.01 px, no edge in span
      {{302, 203}, EditHandle::bottom_right},
      {{98, 201}, EditHandle::bottom_left},
      {{303, 99}, EditHandle::top_right},
      {{200, 103}, EditHandle::top},
      {{200, 195}, EditHandle::bottom},
      {{104, 150}, EditHandle::left},
      {{296, 150}, EditHandle::right},
      {{310, 100}, EditHandle::none},  // on the top edge's extension, outside its span
      {{300, 90}, EditHandle::none},   // on the right edge's extension
      {{200, 150}, EditHandle::none},
  };
  // SCOPED_TRACE prints the point, so a failing case can be told apart in the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.at);
    EXPECT_EQ(pick_edit_handle(rect, c.at), c.handle);
  }
  // Ties go to the earlier handle: corners in the order TL, BR, BL, TR, then edges T, B, L, R.
  EXPECT_EQ(pick_edit_handle(cv::Rect2f(0, 0, 4, 4), {2, 2}), EditHandle::top_left);
  // Both BR (4, 100) and BL (0, 100) are 2 px from (2, 100); BR wins because it comes first in the
  // order.
  EXPECT_EQ(pick_edit_handle(cv::Rect2f(0, 0, 4, 100), {2, 100}), EditHandle::bottom_right);
  // Top (y 0) and bottom (y 8) are both 4 px from y 4, and top wins.
  EXPECT_EQ(pick_edit_handle(cv::Rect2f(0, 0, 100, 8), {50, 4}), EditHandle::top);
  // Left (x 0) and right (x 8) are both 4 px from x 4, and left wins.
  EXPECT_EQ(pick_edit_handle(cv::Rect2f(0, 0, 8, 100), {4, 50}), EditHandle::left);

  // Moves, and a right edge dragged 30 px past the left one turned round.
  EXPECT_EQ(move_edit_rect(rect, EditHandle::top_left, 10, 5), cv::Rect2f(110, 105, 190, 95));
  // bottom_left takes dx on the left edge (100 to 110) and dy on the bottom (200 to 205); the top
  // and right stay put.
  EXPECT_EQ(move_edit_rect(rect, EditHandle::bottom_left, 10, 5), cv::Rect2f(110, 100, 190, 105));
  // top_right moves the right edge to 310 and the top to 105, so the width becomes 210 and the
  // height 95.
  EXPECT_EQ(move_edit_rect(rect, EditHandle::top_right, 10, 5), cv::Rect2f(100, 105, 210, 95));
  // An edge handle ignores the other axis: the bottom takes dy 5 and dx 10 is dropped.
  EXPECT_EQ(move_edit_rect(rect, EditHandle::bottom, 10, 5), cv::Rect2f(100, 100, 200, 105));
  // The right edge goes from 300 to 70, left of the left edge at 100, and the result is normalised
  // to x 70, width 30.
  EXPECT_EQ(move_edit_rect(rect, EditHandle::right, -230, 0), cv::Rect2f(70, 100, 30, 100));
  // The top goes from 100 to 220, past the bottom at 200, and is normalised to y 200, height 20.
  EXPECT_EQ(move_edit_rect(rect, EditHandle::top, 0, 120), cv::Rect2f(100, 200, 200, 20));
}

// Each test gets a fresh settings root from ExplorerSettings plus its own candidate queue.
class CandidateTagLayerTest : public test::ExplorerSettings {
 protected:
  void SetUp() override {
    ExplorerSettings::SetUp();
    // A new queue per test, so no candidates or counts carry over.
    queue_ = std::make_unique<CandidateTagQueue>();
  }

  // The layer's own settings file, named after its id.
  std::string own_file() const { return (root_ / "com.tolvane.candidate_tags.yaml").string(); }
  // The shared tag-box colour file, which the layer also reads during reload_config.
  std::string colours_file() const { return (root_ / "com.tolvane.tag_bbox.yaml").string(); }
  static void write(const std::string& path, const std::string& text) {
    // The ofstream truncates any earlier content and closes at the end of the statement, so the
    // file is complete before the next reload.
    std::ofstream(path) << text;
  }

  // A layer on queue_, with a magenta highlight.
  std::unique_ptr<CandidateTagLayer> make_layer() {
    // The file is written before init and reload so the layer starts with widths 1 and 2 and a
    // magenta highlight, not the defaults.
    write(own_file(),
          "linewidth: 1\nselected_linewidth: 2\nhighlight_color: {red: 1, green: 0, blue: 1}\n");
    auto layer = std::make_unique<CandidateTagLayer>();
    // The layer reaches the queue through this field; the fixture keeps ownership of queue_.
    layer->set_extra_field("candidate_tag_queue", queue_.get());
    layer->init();
    layer->reload_config(own_file());
    return layer;
  }

  // Increments selected_count for selected candidates, as the layer expects; its deselection later
  // decrements it.
  void add(const std::shared_ptr<CandidateTag>& c) {
    queue_->push(c);
    if (c->selected) ++queue_->selected_count;
  }

  // A zeroed 500 x 1000 canvas on every call, so each result reflects one render only; direction 0
  // gives kView's one-second rows and two-hertz columns.
  cv::Mat draw(CandidateTagLayer& layer, MouseState* mouse = nullptr, int direction = 0) {
    cv::Mat canvas = cv::Mat::zeros(500, 1000, CV_8UC4);
    layer.render_spec(direction, kView, mouse, canvas, nullptr);
    return canvas;
  }

  // An origin of (0, 0) makes mouse positions equal canvas pixels.
  static void hover(MouseState& mouse, ImVec2 at) {
    mouse.set_origin(ImVec2(0, 0));
    mouse.set_mouse_pos(at);
  }
  // The up position is set only on release, so an unreleased drag is seen as still in progress.
  static void drag(MouseState& mouse, ImVec2 from, ImVec2 to, bool released) {
    mouse.set_origin(ImVec2(0, 0));
    mouse.set_down_pos(from);
    mouse.set_drag_pos(to);
    mouse.set_mouse_pos(to);
    mouse.set_released(released);
    if (released) mouse.set_up_pos(to);
  }

  std::unique_ptr<CandidateTagQueue> queue_;
};

// An empty queue draws nothing even in edit mode with a hover, and a layer never given a queue
// draws nothing either.
TEST_F(CandidateTagLayerTest, IdentityAndAnEmptyQueue) {
  auto layer = make_layer();
  EXPECT_STREQ(layer->get_id(), "com.tolvane.candidate_tags");
  EXPECT_STREQ(layer->get_name(), "Candidate Tags Bbox");
  EXPECT_STREQ(layer->get_description(), "Show bounding boxes around candidate tags");
  EXPECT_TRUE(layer->has_popup());
  EXPECT_EQ(layer->get_extra_fields(), std::vector<std::string>{"candidate_tag_queue"});
  MouseState mouse;
  hover(mouse, ImVec2(10, 10));
  queue_->edit_mode = true;
  EXPECT_EQ(cv::countNonZero(draw(*layer, &mouse).reshape(1)), 0);
  CandidateTagLayer without_queue;
  EXPECT_EQ(cv::countNonZero(draw(without_queue, &mouse).reshape(1)), 0);
}

TEST_F(CandidateTagLayerTest, SelectedCandidatesLeavingTheViewAreDeselected) {
  auto layer = make_layer();
  // 600..700 s lies past kView's 500 s end.
  auto gone_selected = make_candidate(PortalBounds(600, 700, 1200, 1400, 0, 1), true);
  auto gone_unselected = make_candidate(PortalBounds(600, 700, 1600, 1800, 0, 1), false);
  auto shown = make_candidate(PortalBounds(100, 200, 1200, 1400, 0, 1), true);
  add(gone_selected);
  add(gone_unselected);
  add(shown);
  // Two of the three candidates start out selected.
  ASSERT_EQ(queue_->selected_count, 2u);
  const cv::Mat canvas = draw(*layer);
  EXPECT_FALSE(gone_selected->selected);
  EXPECT_FALSE(gone_unselected->selected);
  EXPECT_TRUE(shown->selected);
  // One render deselects the off-view candidate and decrements the count to match.
  EXPECT_EQ(queue_->selected_count, 1u);
  // The one selected candidate still in view becomes the one being edited.
  EXPECT_EQ(layer->edited_candidate(), shown);
  // 100..200 s maps to rows 100..200, and 1200..1400 Hz to columns (1200 − 1000) / 2 = 100 through
  // 200.
  EXPECT_EQ(layer->edit_rect(), cv::Rect2f(100, 100, 100, 100));
  EXPECT_GT(cv::countNonZero(canvas.reshape(1)), 0);
}

TEST_F(CandidateTagLayerTest, ColoursWidthsAndLines) {
  // The colour file's width of 7 is written here, yet the width checks below see the own file's 1
  // and 2.
  write(colours_file(),
        "linewidth: 7\ncolors:\n  - {id: -1, red: 0, green: 0, blue: 1}\n"
        "  - {id: 0, red: 1, green: 0, blue: 0}\n  - {id: 9, red: 1, green: 1, blue: 1}\n");
  auto layer = make_layer();
  // Primary id 5 has no entry in the colour list; the pixel check at row 150 shows it drawn in the
  // id −1 colour.
  add(make_candidate(PortalBounds(100, 200, 1200, 1400, 0, 1), false, 5));  // last label: -1
  add(make_candidate(PortalBounds(300, 400, 1200, 1400, 0, 1), true, 0));
  // It would occupy columns 500..700 and rows 100..200; the empty region checked below shows
  // nothing is drawn for it.
  add(make_candidate(PortalBounds(100, 200, 2000, 2400, 0, 1), false, 9));    // no colour
  // 300..300.5 s spans half a row; it is drawn as a single line along row 300, with nothing in the
  // rows just above or below it.
  add(make_candidate(PortalBounds(300, 300.5, 2000, 2400, 0, 1), false, 0));  // under 1 px high
  const cv::Mat canvas = draw(*layer);
  // Anti-aliased one-pixel lines do not reach full strength: compare the channels' shares.
  auto is_blue = [&](int y, int x) {
    const cv::Vec4b p = canvas.at<cv::Vec4b>(y, x);
    // The colour file's blue value shows up in channel 2, which is why this check reads index 2.
    return p[0] == 0 && p[1] == 0 && p[2] > 100 && p[3] == 0;
  };
  auto is_red = [&](int y, int x) {
    const cv::Vec4b p = canvas.at<cv::Vec4b>(y, x);
    return p[0] > 100 && p[1] == 0 && p[2] == 0 && p[3] == 0;
  };
  // Row 150, column 100 lies on the left edge of the first candidate.
  EXPECT_TRUE(is_blue(150, 100));
  // Row 350, column 100 lies on the left edge of the selected candidate at 300..400 s, which is
  // drawn in the id 0 colour.
  EXPECT_TRUE(is_red(350, 100));
  EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(450, 50, 300, 200)).reshape(1)), 0);
  EXPECT_TRUE(is_red(300, 600));  // the line along row 300 from column 500 to 700
  EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(510, 290, 180, 8)).reshape(1)), 0);
  EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(510, 302, 180, 8)).reshape(1)), 0);
  // Widths: 1 for the unselected, 2 for the selected (anti-aliasing adds up to two more).
  int thin = 0, wide = 0;
  // Columns 90..109 straddle both left edges at column 100.
  for (int x = 90; x < 110; ++x) {
    thin += is_blue(150, x) ? 1 : 0;
    wide += is_red(350, x) ? 1 : 0;
  }
  EXPECT_GE(thin, 1);
  EXPECT_LE(thin, 3);
  EXPECT_GE(wide, 2);
  EXPECT_LE(wide, 4);
  EXPECT_GT(wide, thin);
}

TEST_F(CandidateTagLayerTest, HandleRingWithinFivePixels) {
  auto layer = make_layer();
  // 1200..1600 Hz spans 200 columns at 2 Hz per pixel.
  add(make_candidate(PortalBounds(100, 200, 1200, 1600, 0, 1), true));  // x 100..300, y 100..200
  queue_->edit_mode = true;
  MouseState mouse;
  hover(mouse, ImVec2(97, 96));  // 5.00 px from the top-left corner
  EXPECT_GT(count_colour(draw(*layer, &mouse), kHighlight), 0);
  // sqrt(3.006² + 4.008²) = sqrt(25.1) ≈ 5.01 px, just past the reach.
  hover(mouse, ImVec2(100 - 3.006f, 100 - 4.008f));  // 5.01 px
  EXPECT_EQ(count_colour(draw(*layer, &mouse), kHighlight), 0);
  // 20 px beyond the right end, yet only 2 px below the top edge's line.
  hover(mouse, ImVec2(320, 102));  // near the top edge's extension only
  EXPECT_EQ(count_colour(draw(*layer, &mouse), kHighlight), 0);
  hover(mouse, ImVec2(97, 96));
  // With edit mode off, even a point exactly 5 px away shows no ring.
  queue_->edit_mode = false;
  EXPECT_EQ(count_colour(draw(*layer, &mouse), kHighlight), 0);
}

TEST_F(CandidateTagLayerTest, DragsWriteTheMovedBoundsBack) {
  auto layer = make_layer();
  const PortalBounds start(100, 200, 1200, 1600, -5, 5);  // x 100..300, y 100..200
  auto c = make_candidate(start, true);
  add(c);
  queue_->edit_mode = true;
  MouseState mouse;

  // Under one pixel: no preview (the canvas is that of no drag at all) and no change.
  drag(mouse, ImVec2(300, 150), ImVec2(300, 150), false);
  // The reference render for a drag of zero length.
  const cv::Mat still = draw(*layer, &mouse);
  // A move of (0.9, 0.5) px stays under one pixel, so the render must match the reference exactly
  // (maximum difference 0).
  drag(mouse, ImVec2(300, 150), ImVec2(300.9f, 150.5f), false);
  EXPECT_EQ(cv::norm(draw(*layer, &mouse), still, cv::NORM_INF), 0.0);
  // Releasing such a short drag leaves the bounds unchanged.
  drag(mouse, ImVec2(300, 150), ImVec2(300.9f, 150.5f), true);
  draw(*layer, &mouse);
  EXPECT_EQ(c->tag_bounds, start);

  // A drag in progress previews in the highlight colour without changing the candidate.
  drag(mouse, ImVec2(300, 150), ImVec2(340, 150), false);
  const cv::Mat preview = draw(*layer, &mouse);
  // Row 170, column 340 is on the right edge after it has been dragged 40 px right.
  EXPECT_EQ(preview.at<cv::Vec4b>(170, 340), kHighlight);
  EXPECT_EQ(c->tag_bounds, start);

  // Released 10 px right: freq_max grows by a hundredth of the 2000 Hz span.
  drag(mouse, ImVec2(300, 150), ImVec2(310, 150), true);
  draw(*layer, &mouse);
  // 10 px × 2 Hz per pixel = 20 Hz, so freq_max goes from 1600 to 1620.
  EXPECT_NEAR(c->tag_bounds.freq_max, 1620, 1e-3);
  EXPECT_NEAR(c->tag_bounds.freq_min, 1200, 1e-3);
  EXPECT_NEAR(c->tag_bounds.time_min, 100, 1e-3);
  EXPECT_NEAR(c->tag_bounds.time_max, 200, 1e-3);
  // Power is not on the canvas, so the write-back keeps the candidate's −5..5.
  EXPECT_EQ(c->tag_bounds.power_min, -5);
  EXPECT_EQ(c->tag_bounds.power_max, 5);

  // The right edge (now x 310) dragged 30 px past the left one (x 100): normalised.
  draw(*layer);
  // The right edge moves 240 px, from 310 to 70, crossing the left edge at 100. After normalising,
  // 70..100 px maps to 1000 + 70 × 2 = 1140 through 1200 Hz.
  drag(mouse, ImVec2(310, 150), ImVec2(70, 150), true);
  draw(*layer, &mouse);
  EXPECT_NEAR(c->tag_bounds.freq_min, 1140, 1e-3);
  EXPECT_NEAR(c->tag_bounds.freq_max, 1200, 1e-3);
}

TEST_F(CandidateTagLayerTest, ReversedTimeWritesBackThroughTheFlip) {
  auto layer = make_layer();
  // Direction 2: time reversed along the rows, so the view's end (490..500 s) is at rows 0..10.
  auto c = make_candidate(PortalBounds(400, 490, 1200, 1600, 0, 1), true);
  add(c);
  queue_->edit_mode = true;
  MouseState mouse;
  // Moving up by 10 px in reversed time adds 10 s to time_max, giving 500.
  drag(mouse, ImVec2(200, 10), ImVec2(200, 0), true);  // the top edge up by 10 px
  draw(*layer, &mouse, 2);
  EXPECT_NEAR(c->tag_bounds.time_max, 500, 1e-3);
  EXPECT_NEAR(c->tag_bounds.time_min, 400, 1e-3);
}

TEST_F(CandidateTagLayerTest, NoHandlesForACandidateNoLongerInTheWalk) {
  auto layer = make_layer();
  auto c = make_candidate(PortalBounds(100, 200, 1200, 1600, 0, 1), true);
  add(c);
  queue_->edit_mode = true;
  MouseState mouse;
  hover(mouse, ImVec2(100, 100));
  EXPECT_GT(count_colour(draw(*layer, &mouse), kHighlight), 0);
  // Rejected: removed from the queue by the candidate window.
  queue_->candidates.clear();
  // selected_count is reset by hand to match the cleared queue.
  queue_->selected_count = 0;
  EXPECT_EQ(count_colour(draw(*layer, &mouse), kHighlight), 0);
  // A candidate no longer in the queue is not kept as the edited candidate.
  EXPECT_EQ(layer->edited_candidate(), nullptr);
  // A drag released there changes nothing.
  drag(mouse, ImVec2(100, 100), ImVec2(150, 150), true);
  draw(*layer, &mouse);
  EXPECT_EQ(c->tag_bounds, PortalBounds(100, 200, 1200, 1600, 0, 1));
  // Deselected: likewise.
  add(c);
  c->selected = false;
  hover(mouse, ImVec2(100, 100));
  EXPECT_EQ(count_colour(draw(*layer, &mouse), kHighlight), 0);
}

TEST_F(CandidateTagLayerTest, HostileBoundsAreSkipped) {
  auto layer = make_layer();
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  // NaN and infinite bounds in time or frequency, all marked selected.
  for (const PortalBounds& b :
       {PortalBounds(nan, 200, 1200, 1600, 0, 1), PortalBounds(100, inf, 1200, 1600, 0, 1),
        PortalBounds(-inf, 200, 1200, nan, 0, 1)}) {
    add(make_candidate(b, true));
  }
  queue_->edit_mode = true;
  MouseState mouse;
  hover(mouse, ImVec2(100, 100));
  cv::Mat canvas;
  // The render must not throw on these bounds.
  EXPECT_NO_THROW(canvas = draw(*layer, &mouse));
  // None of them reaches the canvas.
  EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);
  // None of them becomes the edited candidate.
  EXPECT_EQ(layer->edited_candidate(), nullptr);
}

TEST_F(CandidateTagLayerTest, SettingsFiles) {
  // A bare layer with no settings files yet in the fresh root.
  CandidateTagLayer layer;
  {
    test::LoggerCapture log("CandidateTagBbox");
    layer.reload_config(own_file());
    EXPECT_NE(log.text().find("info Tag bbox config file not found: " + colours_file()),
              std::string::npos);
    EXPECT_NE(log.text().find("info Candidate tag bbox config file not found: " + own_file()),
              std::string::npos);
    EXPECT_NE(log.text().find("debug reload_config: complete"), std::string::npos);
  }
  // Without files the defaults are widths 1 and 2, a green highlight and six built-in colours.
  EXPECT_EQ(layer.linewidth(), 1);
  EXPECT_EQ(layer.selected_linewidth(), 2);
  EXPECT_EQ(layer.highlight_draw_color(), cv::Scalar(0, 255, 0, 0));
  EXPECT_EQ(layer.colours().draw.size(), 6u);

  for (const std::string& bad :
       {std::string("red: .nan, green: 0, blue: 0"), std::string("red: 0, green: 1.5, blue: 0")}) {
    SCOPED_TRACE(bad);
    write(own_file(), "linewidth: 4\nselected_linewidth: 6\nhighlight_color: {" + bad + "}\n");
    test::LoggerCapture log("CandidateTagBbox");
    layer.reload_config(own_file());
    EXPECT_NE(log.text().find("debug Invalid highlight color"), std::string::npos);
    EXPECT_NE(log.text().find("error Failed to load candidate tag bbox config: Invalid highlight "
                              "color"),
              std::string::npos)
        << log.text();
    // The bad highlight rejects the whole file, so widths 4 and 6 in the same file are not applied
    // either.
    EXPECT_EQ(layer.linewidth(), 1);
    EXPECT_EQ(layer.selected_linewidth(), 2);
  }
  // A NaN channel in the shared colour file.
  write(colours_file(), "linewidth: 2\ncolors:\n  - {id: 0, red: 0, green: .nan, blue: 0}\n");
  test::LoggerCapture log("CandidateTagBbox");
  layer.reload_config(own_file());
  EXPECT_NE(log.text().find("error Failed to load tag bbox colors: Invalid color"),
            std::string::npos);
  // The failed colour load keeps the six built-in colours.
  EXPECT_EQ(layer.colours().draw.size(), 6u);
}

TEST_F(CandidateTagLayerTest, LineWidthSliderSavesAllThreeSettings) {
  auto layer = make_layer();
  // The file is removed so that a later save can be detected.
  fs::remove(own_file());
  HeadlessImGui gui;
  gui.begin();
  layer->show_popup();
  const std::string text = gui.end();
  EXPECT_EQ(text.substr(0, text.find('\n')), "Candidate Tag Bounding Box Layer");
  // Only showing the popup does not write the file.
  EXPECT_FALSE(fs::exists(own_file()));
  // Find the "Line Width" slider: the first item after the title.
  gui.begin();
  // A copy of the popup's title and slider, drawn only to measure where the slider sits.
  ImGui::Text("Candidate Tag Bounding Box Layer");
  int width = 1;
  ImGui::SliderInt("Line Width", &width, 1, 10, "%d");
  const ImVec2 min = ImGui::GetItemRectMin();
  // The item rectangle includes the label and its spacing; subtracting them leaves the right end
  // of the slider frame.
  const float frame_right = ImGui::GetItemRectMax().x - ImGui::CalcTextSize("Line Width").x -
                            ImGui::GetStyle().ItemInnerSpacing.x;
  const ImVec2 max = ImGui::GetItemRectMax();
  gui.end();
  ImGuiIO& io = ImGui::GetIO();
  // Pressing 2 px inside the frame's right end selects the slider's maximum of 10.
  io.MousePos = ImVec2(frame_right - 2, (min.y + max.y) / 2);
  // One frame each for hover, press, hold and release, so the popup sees a complete click.
  for (const bool down : {false, true, true, false}) {
    io.MouseDown[0] = down;
    gui.begin();
    layer->show_popup();
    gui.end();
  }
  EXPECT_EQ(layer->linewidth(), 10);
  ASSERT_TRUE(fs::exists(own_file()));
  const YAML::Node saved = YAML::LoadFile(own_file());
  EXPECT_EQ(saved["linewidth"].as<int>(), 10);
  // The save writes all three settings, so the unchanged selected width and highlight go in
  // alongside the new width.
  EXPECT_EQ(saved["selected_linewidth"].as<int>(), 2);
  EXPECT_FLOAT_EQ(saved["highlight_color"]["red"].as<float>(), 1.0f);
  EXPECT_FLOAT_EQ(saved["highlight_color"]["green"].as<float>(), 0.0f);
  EXPECT_FLOAT_EQ(saved["highlight_color"]["blue"].as<float>(), 1.0f);
}

class SingleCandidateTagLayerTest : public test::ExplorerSettings {
 protected:
  std::string own_path() const {
    return (root_ / "com.tolvane.single_candidate_tag.yaml").string();
  }
  // Sets an unselected candidate with primary id 0, then renders in direction 0 with no mouse.
  cv::Mat draw(SingleCandidateTagLayer& layer, const PortalBounds& region) {
    layer.set_candidate(make_candidate(region, false, 0));
    cv::Mat canvas = cv::Mat::zeros(500, 1000, CV_8UC4);
    layer.render_spec(0, kView, nullptr, canvas, nullptr);
    return canvas;
  }
};

TEST_F(SingleCandidateTagLayerTest, ColoursAndWidthFromTheTagBoxFile) {
  SingleCandidateTagLayer layer;
  // Unlike the candidate layer, this one has no popup.
  EXPECT_FALSE(layer.has_popup());
  EXPECT_STREQ(layer.get_id(), "com.tolvane.single_candidate_tag");
  {
    test::LoggerCapture log("SingleCandidateTagBbox");
    layer.reload_config(own_path());
    EXPECT_NE(log.text().find("info Tag bbox config file not found: "), std::string::npos);
  }
  // The default width here is 2, not the candidate layer's 1.
  EXPECT_EQ(layer.linewidth(), 2);
  EXPECT_EQ(layer.colours().draw.size(), 6u);

  // Only the shared tag-box file is written; the layer takes its width and colours from there.
  std::ofstream((root_ / "com.tolvane.tag_bbox.yaml").string())
      << "linewidth: 6\ncolors:\n  - {id: 0, red: 0, green: 0, blue: 1}\n";
  layer.reload_config(own_path());
  EXPECT_EQ(layer.linewidth(), 6);
  const cv::Mat canvas = draw(layer, PortalBounds(100, 200, 1200, 1600, 0, 1));
  // Row 150, column 100 is on the left edge, drawn at full blue in channel 2.
  EXPECT_EQ(canvas.at<cv::Vec4b>(150, 100), cv::Vec4b(0, 0, 255, 0));
  int run = 0;
  // Counts full-strength pixels across column 100 for the width of 6.
  for (int x = 90; x < 112; ++x) run += canvas.at<cv::Vec4b>(150, x)[2] == 255 ? 1 : 0;
  EXPECT_GE(run, 6);
  EXPECT_LE(run, 8);

  test::LoggerCapture log("SingleCandidateTagBbox");
  // A region past the view's end draws nothing and logs a warning instead.
  EXPECT_EQ(cv::countNonZero(draw(layer, PortalBounds(600, 700, 1200, 1600, 0, 1)).reshape(1)), 0);
  EXPECT_NE(log.text().find("warning Tag is not in the bounds"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
