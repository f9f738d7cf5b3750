// The spectral portal without a window: the arithmetic of its frame (panel split, knobs, arrows,
// power sliders, the drag protocol between its two panels, the bounds update), and real portals
// over builder collections served by a FakeBackend, drawn in a headless ImGui context with an
// injected texture uploader (power-only changes, colour maps, failing passes, closing).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>

#include "client/frontend/assembly_fixture.hpp"
#include "common/ui/headless_imgui.hpp"
#include "explorer_test_support.hpp"
#include "support/hold_point.hpp"
#include "support/scratch_dir.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/client_views.hpp"
#include "tolvane/client/frontend/overlays/zoom_tools.hpp"
#include "tolvane/client/frontend/portal_controls.hpp"
#include "tolvane/client/frontend/spectral_portal.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/ui/sliders.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using tolvane_plugins::PortalBounds;
using Clock = std::chrono::steady_clock;

// --- The arithmetic of a frame ---

TEST(PortalPanels, SplitByTimeDirectionWithSpacingAndTruncation) {
  struct Case {
    ImVec2 region, spacing;
    int direction;
    cv::Size spec, psd;
  };
  const Case cases[] = {
      {{800, 601}, {8, 4}, 0, {800, 296}, {800, 305}},  // 0.5 x 601 - 4 = 296.5
      {{1000, 500}, {8, 4}, 1, {492, 500}, {508, 500}},
      {{1000, 500}, {8, 4}, 7, {492, 500}, {508, 500}},  // flips do not matter
      {{800.9f, 601}, {8, 4}, 6, {800, 296}, {800, 305}},
      {{10, 6}, {8, 4}, 0, {10, 0}, {10, 6}},  // too small: no pixels, never negative
  };
  for (const auto& c : cases) {
    const PanelSizes s = split_panels(c.region, c.spacing, c.direction);
    EXPECT_EQ(s.spec, c.spec) << c.region.x << "x" << c.region.y << " dir " << c.direction;
    EXPECT_EQ(s.psd, c.psd) << c.region.x << "x" << c.region.y << " dir " << c.direction;
  }
}

TEST(PortalKnobs, ValuesOfTheShownBoundsAndBackWithoutArrows) {
  const PortalBounds shown(1700000000.0, 1700000050.0, 1.42e9, 1.43e9, -10, 30);
  const Knobs k = knobs_of(shown);
  EXPECT_DOUBLE_EQ(k.bandwidth_mhz, 10.0);
  EXPECT_DOUBLE_EQ(k.centre_freq_mhz, 1425.0);
  EXPECT_DOUBLE_EQ(k.duration_s, 50.0);
  EXPECT_DOUBLE_EQ(k.centre_time_s, 1700000025.0);
  const PortalBounds back = knobs_to_bounds(k, arrow_shifts({}, k, 40.0));
  EXPECT_DOUBLE_EQ(back.freq_min, shown.freq_min);
  EXPECT_DOUBLE_EQ(back.freq_max, shown.freq_max);
  EXPECT_DOUBLE_EQ(back.time_min, shown.time_min);
  EXPECT_DOUBLE_EQ(back.time_max, shown.time_max);
  EXPECT_EQ(back.power_min, -10);
  EXPECT_EQ(back.power_max, 30);
  // A bandwidth change keeps the centre.
  Knobs wider = k;
  wider.bandwidth_mhz = 20.0;
  const PortalBounds w = knobs_to_bounds(wider, {});
  EXPECT_DOUBLE_EQ(w.freq_min, 1.415e9);
  EXPECT_DOUBLE_EQ(w.freq_max, 1.435e9);
}

// The duration and centre time read true at every zoom: the duration in the unit of its size,
// the centre time to a hundredth of the span (no finer than its double holds), and the duration's
// field takes seconds with four significant digits. "%0.2f s" read "0.00 s" below 5 ms, and the
// centre time stopped at milliseconds with the axis ticking in microseconds.
TEST(PortalKnobs, DurationAndCentreTimeTextsCarryTheDigitsOfTheSpan) {
  const auto strings = make_english_strings();
  struct Case {
    double span_s;
    double centre_s;
    std::string duration, duration_input, centre_time;
  };
  // The centre time's field holds as many decimals as it shows.
  const auto decimals = [](const std::string& text) {
    return "%." + std::to_string(text.size() - text.rfind('.') - 1) + "f";
  };
  const double t = 1418086800.05;  // stored as ...800.0499999
  const std::vector<Case> cases = {
      {1e-6, t, "Duration: 1.00 \u00b5s", "%.9f", "Center Time: 2014-12-09 01:00:00.050000"},
      {20e-6, t, "Duration: 20.00 \u00b5s", "%.8f", "Center Time: 2014-12-09 01:00:00.050000"},
      {500e-6, t, "Duration: 500.00 \u00b5s", "%.7f", "Center Time: 2014-12-09 01:00:00.050000"},
      {2e-3, t, "Duration: 2.00 ms", "%.6f", "Center Time: 2014-12-09 01:00:00.05000"},
      {20e-3, t, "Duration: 20.00 ms", "%.5f", "Center Time: 2014-12-09 01:00:00.0500"},
      {0.5, t, "Duration: 500.00 ms", "%.4f", "Center Time: 2014-12-09 01:00:00.050"},
      {1.5, t, "Duration: 1.50 s", "%.3f", "Center Time: 2014-12-09 01:00:00.050"},
      {60.0, t, "Duration: 60.00 s", "%.2f", "Center Time: 2014-12-09 01:00:00.050"},
      {86400.0, t, "Duration: 86400.00 s", "%.2f", "Center Time: 2014-12-09 01:00:00.050"},
      // Near 1970 a double holds finer fractions: the span alone sets the digits.
      {1e-6, 1.5, "Duration: 1.00 \u00b5s", "%.9f", "Center Time: 1970-01-01 00:00:01.50000000"},
  };
  for (const Case& c : cases) {
    Knobs k;
    k.duration_s = c.span_s;
    k.centre_time_s = c.centre_s;
    const KnobTexts texts = knob_texts(k, *strings);
    EXPECT_EQ(texts.duration, c.duration) << c.span_s;
    EXPECT_EQ(texts.duration_input, c.duration_input) << c.span_s;
    EXPECT_EQ(texts.centre_time, c.centre_time) << c.span_s;
    EXPECT_EQ(texts.centre_time_input, decimals(c.centre_time)) << c.span_s;
  }
}

// Holding an arrow for several frames, each frame's request fitted into the collection as the
// assembler does.
TEST(PortalKnobs, HeldArrowsMoveTwoPercentPerFrameAndTheFittingStopsThem) {
  const PortalBounds collection(1000.0, 1100.0, 1.40e9, 1.50e9, -20, 60);
  struct Case {
    const char* name;
    HeldArrows held;
    PortalBounds start;
    int frames;
    double time_step, freq_step, power_step;  // expected per-frame moves while inside
  };
  const Case cases[] = {
      {"dec-freq", {.dec_freq = true}, {1010, 1060, 1.42e9, 1.43e9, 0, 40}, 10, 0, 0.2e6, 0},
      {"inc-freq", {.inc_freq = true}, {1010, 1060, 1.42e9, 1.43e9, 0, 40}, 10, 0, -0.2e6, 0},
      {"inc-time", {.inc_time = true}, {1010, 1060, 1.42e9, 1.43e9, 0, 40}, 10, 1.0, 0, 0},
      {"dec-time", {.dec_time = true}, {1030, 1080, 1.42e9, 1.43e9, 0, 40}, 10, -1.0, 0, 0},
      {"inc-power", {.inc_power = true}, {1010, 1060, 1.42e9, 1.43e9, 0, 40}, 3, 0, 0, -0.8},
      {"dec-power", {.dec_power = true}, {1010, 1060, 1.42e9, 1.43e9, 0, 40}, 3, 0, 0, 0.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortalBounds view = c.start;
    for (int frame = 1; frame <= c.frames; ++frame) {
      const Knobs k = knobs_of(view);
      const PortalBounds r =
          knobs_to_bounds(k, arrow_shifts(c.held, k, k.power_max_db - k.power_min_db));
      view = adjust_bounds(r, collection);
      EXPECT_NEAR(view.time_min, c.start.time_min + frame * c.time_step, 1e-6);
      EXPECT_NEAR(view.freq_min, c.start.freq_min + frame * c.freq_step, 1e-3);
      EXPECT_NEAR(view.freq_max - view.freq_min, 10e6, 1e-3);  // the bandwidth stays
      EXPECT_NEAR(view.power_min, c.start.power_min + frame * c.power_step, 1e-9);
    }
  }
  // At the collection's end the fitting holds the view there, frame after frame.
  PortalBounds view(1045, 1095, 1.42e9, 1.43e9, 0, 40);
  for (int frame = 0; frame < 10; ++frame) {
    const Knobs k = knobs_of(view);
    view = adjust_bounds(knobs_to_bounds(k, arrow_shifts({.inc_time = true}, k, 40)), collection);
  }
  EXPECT_DOUBLE_EQ(view.time_max, 1100.0);
  EXPECT_DOUBLE_EQ(view.time_min, 1050.0);
}

TEST(PortalKnobs, PowerSlidersKeepTheMaximumOneDbAboveTheMinimum) {
  const SliderRange low = min_power_range(-20.0, 20.0);
  EXPECT_EQ(low.min, -20.0);
  EXPECT_EQ(low.max, 19.0);
  const SliderRange high = max_power_range(10.0, 60.0);
  EXPECT_EQ(high.min, 11.0);
  EXPECT_EQ(high.max, 60.0);
}

TEST(PortalKnobs, ArrowsPointAlongTheAxesOnScreen) {
  EXPECT_EQ(arrow_direction(KnobArrow::inc_freq, 0), ImGuiDir_Left);
  EXPECT_EQ(arrow_direction(KnobArrow::dec_freq, 0), ImGuiDir_Right);
  EXPECT_EQ(arrow_direction(KnobArrow::inc_time, 0), ImGuiDir_Up);
  EXPECT_EQ(arrow_direction(KnobArrow::dec_power, 0), ImGuiDir_Down);
  EXPECT_EQ(arrow_direction(KnobArrow::inc_freq, 1), ImGuiDir_Up);
  EXPECT_EQ(arrow_direction(KnobArrow::dec_freq, 3), ImGuiDir_Down);
  EXPECT_EQ(arrow_direction(KnobArrow::inc_time, 1), ImGuiDir_Left);
  EXPECT_EQ(arrow_direction(KnobArrow::dec_power, 5), ImGuiDir_Right);
}

TEST(PortalBoundsUpdate, TellsARegionChangeFromAPowerChange) {
  const PortalBounds base(0, 10, 100, 200, -10, 30);
  struct Case {
    PortalBounds fitted;
    bool region, power;
  };
  const Case cases[] = {
      {base, false, false},
      {{0, 10, 100, 200, -5, 30}, false, true},
      {{0, 10, 100, 200, -10, 31}, false, true},
      {{1, 11, 100, 200, -10, 30}, true, false},
      {{0, 10, 100, 250, 0, 20}, true, true},
  };
  for (const auto& c : cases) {
    PortalBounds current = base;
    const BoundsChange change = apply_fitted_bounds(current, c.fitted);
    EXPECT_EQ(change.region, c.region) << c.fitted.to_string();
    EXPECT_EQ(change.power, c.power) << c.fitted.to_string();
    EXPECT_EQ(current, c.fitted);
  }
}

TEST(PortalPanelIds, AreTheFnv1aHashesOfTheNames) {
  EXPECT_EQ(panel_id_of(""), 14695981039346656037ull);
  EXPECT_EQ(panel_id_of("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_NE(panel_id_of("Spec: disk - c1"), panel_id_of("PSD: disk - c1"));
}

// The two panels of one portal, one above the other, sharing the Explorer's mouse state.
TEST(PortalMouse, APanelIgnoresClicksWhileTheOtherOwnsTheDrag) {
  constexpr uint64_t kSpec = 11, kPsd = 22;
  const ImVec2 spec_origin(0, 100), psd_origin(0, 400), size(480, 296);
  MouseState mouse;
  // The frame's step 13: a released drag that reached the tools frees the mouse.
  const auto end_of_panel = [&](MouseState* m) {
    if (m != nullptr && m->is_released()) {
      m->set_owner(0);
      m->set_released(false);
    }
  };
  const auto frame = [&](ImVec2 pos, bool clicked, bool released) {
    MouseState* spec =
        handle_panel_mouse(mouse, kSpec, size, {pos, spec_origin, clicked, released});
    end_of_panel(spec);
    MouseState* psd = handle_panel_mouse(mouse, kPsd, size, {pos, psd_origin, clicked, released});
    end_of_panel(psd);
    return std::pair{spec != nullptr, psd != nullptr};
  };

  // No click: neither panel's tools get the mouse, but it is tracked.
  EXPECT_EQ(frame({10, 410}, false, false), std::pair(false, false));
  EXPECT_EQ(mouse.get_owner(), 0u);
  // A click in the PSD panel starts its drag.
  EXPECT_EQ(frame({10, 410}, true, false), std::pair(false, true));
  EXPECT_EQ(mouse.get_owner(), kPsd);
  EXPECT_TRUE(mouse.is_dragging());
  // A click in the spectrogram while the PSD owns the drag is ignored; the PSD keeps dragging.
  EXPECT_EQ(frame({20, 150}, true, false), std::pair(false, true));
  EXPECT_EQ(mouse.get_owner(), kPsd);
  EXPECT_EQ(mouse.get_drag_pos().x, 20);
  // The release ends the drag and frees the mouse in the same frame.
  EXPECT_EQ(frame({30, 420}, false, true), std::pair(false, true));
  EXPECT_EQ(mouse.get_owner(), 0u);
  EXPECT_FALSE(mouse.is_dragging());
  EXPECT_EQ(mouse.up_pos.x, 30);
  // The next click may start in the spectrogram, and a click outside both starts nothing.
  EXPECT_EQ(frame({40, 150}, true, false), std::pair(true, false));
  EXPECT_EQ(mouse.get_owner(), kSpec);
  EXPECT_EQ(frame({40, 160}, false, true), std::pair(true, false));
  EXPECT_EQ(frame({900, 900}, true, false), std::pair(false, false));
  EXPECT_EQ(mouse.get_owner(), 0u);
  // A press and release seen in one frame: a click, over in that frame, whose drag is empty at
  // its own point (not from the last drag's end).
  EXPECT_EQ(frame({50, 170}, true, true), std::pair(true, false));
  EXPECT_EQ(mouse.get_owner(), 0u);
  EXPECT_FALSE(mouse.is_dragging());
  EXPECT_EQ(mouse.get_drag_pos().x, 50);
  EXPECT_EQ(mouse.get_selection_rect().area(), 0);
}

// --- Real portals over a builder collection ---

// The "Portal" logger's lines (its children, one per portal, copy its sinks when made).
testing::CapturingLogger& portal_logs() {
  static testing::CapturingLogger* capture = [] {
    test::ensure_explorer_loggers();
    auto* c = new testing::CapturingLogger("portal_capture");
    auto parent = get_logger("Portal");
    parent->sinks().push_back(c->get()->sinks().front());
    parent->set_level(spdlog::level::trace);
    return c;
  }();
  return *capture;
}

// An uploader that records what it was handed and names each upload a new texture.
struct RecordedUploads {
  std::vector<cv::Size> sizes;
  std::vector<unsigned int> removed;
  unsigned int next = 1;
  PortalTextureOps ops() {
    return {.upload =
                [this](const cv::Mat& image, unsigned int& texture) {
                  sizes.push_back(image.size());
                  texture = next++;
                },
            .remove = [this](unsigned int texture) { removed.push_back(texture); }};
  }
};

class SpectralPortalFake : public test::ExplorerSettings {
 protected:
  void SetUp() override {
    ExplorerSettings::SetUp();
    portal_logs().clear();
    const auto pattern = testing::pattern_collection(TileSize{16, 8});
    built_ = testing::build_collection(scratch_.path() / "public", pattern.spec);
    fake_ = testing::serve(built_);
    collection_ = fake_->get_collection(built_.id);
  }
  std::unique_ptr<SpectralPortal> make(const PortalBounds& bounds = {}) {
    return std::make_unique<SpectralPortal>(collection_, fake_, ImVec2(320, 200), ImVec2(320, 200),
                                            bounds, uploads_.ops());
  }
  // One frame of `portal` in the headless window.
  void frame(SpectralPortal& portal) {
    imgui_.begin(800);
    portal.draw(mouse_);
    imgui_.end();
  }
  // Frames until the portal shows `b` (an assembly is awaited between frames), and two more: the
  // knob table takes its columns from the room the frame before measured, so the panels of a
  // portal whose first frames showed the plane still move; tests take the panels' places from
  // the last frame.
  bool draw_until_shown(SpectralPortal& portal, const PortalBounds& b) {
    for (int i = 0; i < 50; ++i) {
      frame(portal);
      if (portal.shows(b)) {
        frame(portal);
        frame(portal);
        if (portal.shows(b)) return true;
      }
      portal.assembler().wait_for_assembled(portal.assembler().assembled_count() + 1, 2s);
    }
    return false;
  }

  testing::ScratchDir scratch_{"portal"};
  testing::BuiltCollection built_;
  std::shared_ptr<testing::FakeBackend> fake_;
  std::shared_ptr<TolCollection> collection_;
  RecordedUploads uploads_;
  HeadlessImGui imgui_;
  MouseState mouse_;
};

TEST_F(SpectralPortalFake, BuildsItsNamesAndShowsTheWholeCollectionForEmptyBounds) {
  testing::CallHold tiles;  // no plane before the first frame
  tiles.hold();
  fake_->set_call_hook([&](testing::FakeBackend::Call, const std::string&) { tiles.pass(); });
  auto portal = make();
  const auto& m = *collection_->metadata;
  EXPECT_EQ(portal->get_title(), "fake - " + m.description + " - " + m.basename);
  EXPECT_EQ(portal->get_backend_client(), fake_);
  EXPECT_FALSE(portal->is_popout());
  EXPECT_EQ(portal->current_bounds(), m.bounds);
  EXPECT_EQ(portal->display_area()->colormap, config_->colormap);
  EXPECT_EQ(portal->iq_assembler(), nullptr);  // no IQ data
  EXPECT_TRUE(portal->bounds_changed());

  // The first frame has no plane yet; then the assembled view is shown and uploaded at the
  // panels' sizes.
  frame(*portal);
  EXPECT_TRUE(portal_logs().contains("debug No data to render"));
  EXPECT_TRUE(uploads_.sizes.empty());
  tiles.release();
  ASSERT_TRUE(draw_until_shown(*portal, m.bounds));
  EXPECT_FALSE(portal->bounds_changed());
  ASSERT_GE(uploads_.sizes.size(), 2u);
  EXPECT_EQ(uploads_.sizes.back(), portal->psd_size());
  EXPECT_EQ(uploads_.sizes[uploads_.sizes.size() - 2], portal->spec_size());
  EXPECT_GT(portal->spec_size().area(), 0);

  // Closing deletes the two textures it made.
  const unsigned int last = uploads_.next - 1;
  portal.reset();
  ASSERT_EQ(uploads_.removed.size(), 2u);
  EXPECT_EQ(uploads_.removed[0], last - 1);
  EXPECT_EQ(uploads_.removed[1], last);
}

// Time horizontal puts the power spectrum to the right of the spectrogram; a reload with time
// vertical puts it below, with the pictures made again at the new sizes.
TEST_F(SpectralPortalFake, TheTimeDirectionFromTheSettingsLaysThePanelsOut) {
  config_->time_direction = 1;
  auto portal = make();
  EXPECT_EQ(portal->time_direction(), 1);
  ASSERT_TRUE(draw_until_shown(*portal, collection_->metadata->bounds));
  const cv::Size spec = portal->spec_size(), psd = portal->psd_size();
  EXPECT_EQ(spec.height, psd.height);
  EXPECT_EQ(psd.width - spec.width, static_cast<int>(ImGui::GetStyle().ItemSpacing.x) * 2);
  EXPECT_EQ(portal->display_area()->psd_gradient.size(), psd);
  EXPECT_EQ(uploads_.sizes.back(), psd);

  config_->time_direction = 0;
  portal->reload_config();
  EXPECT_EQ(portal->time_direction(), 0);
  frame(*portal);
  frame(*portal);
  EXPECT_EQ(portal->spec_size().width, portal->psd_size().width);
  EXPECT_EQ(portal->display_area()->psd_gradient.size(), portal->psd_size());
  EXPECT_EQ(uploads_.sizes[uploads_.sizes.size() - 2], portal->spec_size());
  EXPECT_EQ(uploads_.sizes.back(), portal->psd_size());
}

// A direction change that keeps the panels' layout (time reversed: 0 to 2) draws the plane again
// in the new direction at the next frame, as a portal opened in it draws it, and assembles it
// again; without it the layers would be drawn in the new direction over the old picture until the
// next pan.
TEST_F(SpectralPortalFake, ADirectionChangeDrawsThePlaneAgainInTheNewDirection) {
  const PortalBounds view(100.0, 110.0, 50000.0, 56000.0, -20, 40);
  config_->time_direction = 2;
  auto reference = make(view);
  ASSERT_TRUE(draw_until_shown(*reference, view));
  const cv::Mat expected = reference->display_area()->power.clone();
  reference.reset();

  config_->time_direction = 0;
  auto portal = make(view);
  ASSERT_TRUE(draw_until_shown(*portal, view));
  ASSERT_GT(cv::norm(portal->display_area()->power, expected, cv::NORM_INF), 0.0);
  const uint64_t assembled = portal->assembler().assembled_count();
  config_->time_direction = 2;
  portal->reload_config();
  frame(*portal);
  EXPECT_EQ(cv::norm(portal->display_area()->power, expected, cv::NORM_INF), 0.0);
  EXPECT_TRUE(portal->assembler().wait_for_assembled(assembled + 1, 60s));
}

TEST_F(SpectralPortalFake, APowerOnlyChangeRecoloursWithoutReadingTiles) {
  auto portal = make();
  const PortalBounds whole = collection_->metadata->bounds;
  ASSERT_TRUE(draw_until_shown(*portal, whole));
  const int reads = fake_->call_count(testing::FakeBackend::Call::GET_TDS);
  const uint64_t assemblies = portal->assembler().assembled_count();
  ASSERT_FALSE(portal->display_area()->power_changed);

  PortalBounds brighter = whole;
  brighter.power_min += 5;
  brighter.power_max -= 5;
  portal->request_bounds(brighter);
  EXPECT_TRUE(portal->display_area()->power_changed);
  EXPECT_FALSE(portal->bounds_changed());
  EXPECT_EQ(portal->current_bounds(), brighter);
  frame(*portal);
  EXPECT_EQ(portal->display_area()->bounds.power_min, brighter.power_min);
  EXPECT_EQ(portal->display_area()->bounds.power_max, brighter.power_max);
  EXPECT_FALSE(portal->display_area()->power_changed);  // coloured
  EXPECT_EQ(fake_->call_count(testing::FakeBackend::Call::GET_TDS), reads);

  // A region change after it is the next assembly (the power change posted none); its tiles may
  // all be decoded already (the assembler's tile cache), so it need not read any.
  PortalBounds later = whole;
  later.time_min += 4;
  later.time_max -= 4;
  portal->request_bounds(later);
  EXPECT_TRUE(portal->bounds_changed());
  ASSERT_TRUE(portal->assembler().wait_for_assembled(assemblies + 1, 60s));
  EXPECT_EQ(portal->assembler().assembled_count(), assemblies + 1);
}

// A plane committed while the GUI thread renders the previous one is drawn by a later frame
// without any input, and shows() answers only for what a frame drew. The GUI thread is held inside
// the rendering (hook point "tds_assembler.render") while the worker commits.
TEST_F(SpectralPortalFake, APlaneCommittedDuringARenderingIsDrawnByALaterFrame) {
  // Tiles apart: the first view's plane, warped to the second view, covers none of it.
  const PortalBounds first(100.0, 102.0, 50000.0, 52000.0, -20, 40);
  const PortalBounds second(112.0, 114.0, 56000.0, 58000.0, -20, 40);
  testing::CallHold tiles;
  fake_->set_call_hook([&](testing::FakeBackend::Call, const std::string&) { tiles.pass(); });
  auto portal = make(first);
  ASSERT_TRUE(draw_until_shown(*portal, first));
  const uint64_t assembled = portal->assembler().assembled_count();
  const int reads = fake_->call_count(testing::FakeBackend::Call::GET_TDS);
  tiles.hold();
  portal->request_bounds(second);
  ASSERT_TRUE(tiles.wait_reached(reads + 1));  // the worker is inside the second assembly
  bool held = false, committed = false;
  {
    testing::HoldPoint rendering("tds_assembler.render");
    std::thread gui([&] { frame(*portal); });  // renders the first plane for the new region
    held = rendering.wait_reached(60s);
    tiles.release();
    committed = portal->assembler().wait_for_assembled(assembled + 1, 60s);
    rendering.release();
    gui.join();
  }
  ASSERT_TRUE(held);
  ASSERT_TRUE(committed);
  // The frame count only guards against a hang: the next frame draws the new plane.
  bool drawn = false;
  for (int i = 0; i < 10 && !drawn; ++i) {
    frame(*portal);
    drawn = cv::countNonZero(portal->display_area()->mask) > 0;
    if (portal->shows(second)) {
      EXPECT_TRUE(drawn) << "frame " << i << " claims an undrawn plane";
    }
  }
  EXPECT_TRUE(drawn);
  EXPECT_TRUE(portal->shows(second));
}

TEST_F(SpectralPortalFake, AnUnchangedColourMapDoesNotRecolour) {
  auto portal = make();
  ASSERT_TRUE(draw_until_shown(*portal, collection_->metadata->bounds));
  ASSERT_FALSE(portal->display_area()->recolour);
  portal->reload_config();
  EXPECT_FALSE(portal->display_area()->recolour);
  config_->colormap = 2;
  portal->reload_config();
  EXPECT_TRUE(portal->display_area()->recolour);
  EXPECT_EQ(portal->display_area()->colormap, 2);
}

// An overlay whose every answer the test sets: a tool refusing selection, or a layer whose
// spectrogram pass throws once.
class ScriptedOverlay : public tolvane_plugins::OverlayIface {
 public:
  ScriptedOverlay(std::string id, bool tool) : id_(std::move(id)), tool_(tool) {}
  const char* get_id() override { return id_.c_str(); }
  bool is_tool() override { return tool_; }
  const char* get_name() override { return id_.c_str(); }
  const char* get_description() override { return "scripted"; }
  bool has_popup() override { return false; }
  std::string get_select_error() override { return select_error; }
  bool resets_on_knob_change() override { return false; }
  std::vector<std::string> get_extra_fields() override { return {}; }
  void set_extra_field(const std::string&, void*) override {}
  void init() override {}
  void show_popup() override {}
  void reload_config(const std::string&) override {}
  void save_config(const std::string&) override {}
  void render_spec(const int&, const PortalBounds&, MouseState*, cv::Mat&, PortalBounds*) override {
    if (throws > 0) {
      --throws;
      throw std::runtime_error("layer broke");
    }
  }
  void render_psd(const int&, const PortalBounds&, MouseState*, cv::Mat&, PortalBounds*) override {}

  std::string select_error;
  int throws = 0;

 private:
  std::string id_;
  bool tool_;
};

TEST_F(SpectralPortalFake, AFailingPassShowsNothingForThatPanelAndTheNextFrameDraws) {
  auto portal = make();
  ASSERT_TRUE(draw_until_shown(*portal, collection_->metadata->bounds));
  auto layer = std::make_shared<ScriptedOverlay>("com.test.broken", false);
  portal->renderer().add_overlay(layer);
  portal->renderer().set_layer_visible("com.test.broken", true);
  layer->throws = 1;
  uploads_.sizes.clear();
  frame(*portal);  // ImGui's own checks fail the frame if the begin/end pairs were left open
  EXPECT_TRUE(portal_logs().contains("error draw: layer broke"));
  ASSERT_EQ(uploads_.sizes.size(), 1u);  // the PSD panel only
  EXPECT_EQ(uploads_.sizes[0], portal->psd_size());
  frame(*portal);
  ASSERT_EQ(uploads_.sizes.size(), 3u);
  EXPECT_EQ(uploads_.sizes[1], portal->spec_size());
}

// Frames where nothing changed upload nothing; a view, a power range or a tag uploads both
// pictures again.
TEST_F(SpectralPortalFake, FramesWithNothingChangedUploadNothing) {
  auto portal = make();
  const PortalBounds whole = collection_->metadata->bounds;
  ASSERT_TRUE(draw_until_shown(*portal, whole));
  uploads_.sizes.clear();
  for (int i = 0; i < 3; ++i) frame(*portal);
  EXPECT_TRUE(uploads_.sizes.empty());

  PortalBounds dimmer = whole;
  dimmer.power_max -= 1.0;
  portal->request_bounds(dimmer);
  frame(*portal);
  EXPECT_EQ(uploads_.sizes.size(), 2u);
  frame(*portal);
  EXPECT_EQ(uploads_.sizes.size(), 2u);

  fake_->insert_tag(built_.id, "t",
                    std::make_shared<Tag>(std::string("t"), std::string("fake"), built_.id, whole,
                                          0, 0, std::string("u"), std::string("d"), 0));
  frame(*portal);
  EXPECT_EQ(uploads_.sizes.size(), 4u);
  frame(*portal);
  EXPECT_EQ(uploads_.sizes.size(), 4u);
}

// Closing waits for the fetch in progress only, not for the rest of the assembly.
TEST_F(SpectralPortalFake, ClosingDuringAnAssemblyReturnsAfterOneChunkFetch) {
  // The first tile fetch is held until the closing has asked the assembler to stop (its plane
  // buffer's abort is logged after the stop flag is raised): the stop always lands while a fetch
  // is in progress, however slowly the closing thread runs.
  test::ChildLogCapture plane_buffers("PlaneBuffer");
  testing::CallHold reached;
  reached.hold();
  std::atomic<bool> first{true};
  std::atomic<bool> closing{false};
  std::atomic<int> fetched_while_closing{0};
  fake_->set_call_hook([&](testing::FakeBackend::Call call, const std::string&) {
    if (closing.load()) ++fetched_while_closing;
    if (call == testing::FakeBackend::Call::GET_TDS && first.exchange(false)) reached.pass();
  });
  auto portal = make();
  ASSERT_TRUE(reached.wait_reached(1));
  std::thread releaser([&] {
    plane_buffers.wait_for("abort_in_progress_plane");
    reached.release();
  });
  closing.store(true);
  portal.reset();
  releaser.join();
  // The stop lands while the first fetch is in progress; at most one more can have begun before
  // it. The assembly has 8 or more.
  EXPECT_LE(fetched_while_closing.load(), 1);
  EXPECT_LT(fake_->call_count(testing::FakeBackend::Call::GET_TDS), 8);
}

// One frame with the left button `down` at `pos` (the position relative to the window's origin).
void mouse_frame(HeadlessImGui& imgui, SpectralPortal& portal, MouseState& mouse, ImVec2 pos,
                 bool down) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = pos;
  io.MouseDown[0] = down;
  imgui.begin(800);
  portal.draw(mouse);
  imgui.end();
}

// The zoom-in tool (active from the start) gets the spectrogram's drag; its release becomes the
// portal's new bounds, fitted, and frees the mouse for the next drag.
TEST_F(SpectralPortalFake, AReleasedZoomDragInTheSpectrogramBecomesTheNewBounds) {
  auto portal = make();
  const PortalBounds whole = collection_->metadata->bounds;
  ASSERT_TRUE(draw_until_shown(*portal, whole));
  // The last panel handled was the power spectrum, below the spectrogram (time vertical).
  const ImVec2 psd_origin = mouse_.get_origin();
  const ImVec2 spec_origin(psd_origin.x, psd_origin.y -
                                             static_cast<float>(portal->spec_size().height) -
                                             ImGui::GetStyle().ItemSpacing.y);
  const ImVec2 from(spec_origin.x + 40, spec_origin.y + 20);
  const ImVec2 to(spec_origin.x + 200, spec_origin.y + 60);
  mouse_frame(imgui_, *portal, mouse_, from, true);
  EXPECT_EQ(mouse_.get_owner(), panel_id_of("Spec: fake - " + collection_->metadata->basename));
  mouse_frame(imgui_, *portal, mouse_, to, true);
  EXPECT_TRUE(mouse_.is_dragging());
  EXPECT_EQ(portal->current_bounds(), whole);  // nothing asked while dragging
  EXPECT_EQ(mouse_.get_origin().x, spec_origin.x);

  const PortalBounds expected = adjust_bounds(
      selection_to_spec_bounds(mouse_, portal->time_direction(), portal->display_area()->bounds),
      whole);
  mouse_frame(imgui_, *portal, mouse_, to, false);
  EXPECT_EQ(portal->current_bounds(), expected);
  EXPECT_LT(expected.time_max - expected.time_min, whole.time_max - whole.time_min);
  EXPECT_LT(expected.freq_max - expected.freq_min, whole.freq_max - whole.freq_min);
  EXPECT_TRUE(portal->bounds_changed());
  EXPECT_EQ(mouse_.get_owner(), 0u);
  EXPECT_FALSE(mouse_.is_released());
  EXPECT_FALSE(mouse_.is_dragging());
  EXPECT_TRUE(draw_until_shown(*portal, expected));
}

// Where the last frame drew the two panels (time vertical): the power spectrum was handled last,
// the spectrogram lies above it.
struct PanelOrigins {
  ImVec2 spec;
  ImVec2 psd;
};
PanelOrigins panel_origins(const SpectralPortal& portal, const MouseState& mouse) {
  const ImVec2 psd = mouse.get_origin();
  return {ImVec2(psd.x, psd.y - static_cast<float>(portal.spec_size().height) -
                            ImGui::GetStyle().ItemSpacing.y),
          psd};
}

// A click (a press, then the release with no frame of movement between, as a touchpad tap or an
// injected click gives) after an earlier drag is a click at its own point: no tool acts on the
// earlier drag's positions (a zoom into the rectangle between the old drag's end and the click,
// a pan by the old distance, a tag box, a power range from the PSD).
TEST_F(SpectralPortalFake, AClickAfterADragActsOnNoEarlierPositions) {
  struct Case {
    const char* tool;
    bool psd;
  };
  const Case cases[] = {{"com.tolvane.zoom_in", false},  {"com.tolvane.zoom_in", true},
                        {"com.tolvane.zoom_out", false}, {"com.tolvane.pan", false},
                        {"com.tolvane.pan", true},       {"com.tolvane.manual_tag", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.psd ? " in the PSD" : " in the spectrogram"));
    // A view inside the collection, so that a pan or a zoom out is not undone by the fitting.
    const PortalBounds start(102.0, 110.0, 51000.0, 55000.0, -20.0, 40.0);
    auto portal = make(start);
    ASSERT_TRUE(draw_until_shown(*portal, start));
    portal->renderer().set_active_tool(c.tool);
    const PanelOrigins o = panel_origins(*portal, mouse_);
    const ImVec2 at = c.psd ? o.psd : o.spec;
    // The earlier drag, released; its view is then shown.
    mouse_frame(imgui_, *portal, mouse_, ImVec2(at.x + 40, at.y + 20), true);
    mouse_frame(imgui_, *portal, mouse_, ImVec2(at.x + 160, at.y + 60), true);
    mouse_frame(imgui_, *portal, mouse_, ImVec2(at.x + 160, at.y + 60), false);
    if (std::string(c.tool) == "com.tolvane.manual_tag") {
      EXPECT_EQ(portal->renderer().candidate_tag_queue().candidates.size(), 1u);
    } else {
      EXPECT_NE(portal->current_bounds(), start) << "the earlier drag acted";
    }
    ASSERT_TRUE(draw_until_shown(*portal, portal->current_bounds()));
    // A tag's "Candidate Tags" window would take the focus and lie over the panels.
    portal->renderer().candidate_tag_queue().candidates.clear();
    mouse_frame(imgui_, *portal, mouse_, ImVec2(-100, -100), false);
    const PortalBounds before = portal->current_bounds();
    const size_t candidates = portal->renderer().candidate_tag_queue().candidates.size();

    const ImVec2 click(at.x + 100, at.y + 30);
    mouse_frame(imgui_, *portal, mouse_, click, true);
    mouse_frame(imgui_, *portal, mouse_, click, false);
    mouse_frame(imgui_, *portal, mouse_, click, false);
    EXPECT_EQ(portal->current_bounds(), before) << bounds_text(portal->current_bounds());
    EXPECT_EQ(portal->renderer().candidate_tag_queue().candidates.size(), candidates);
    EXPECT_EQ(mouse_.get_owner(), 0u);
    EXPECT_FALSE(mouse_.is_dragging());
  }
}

// The click that focuses the portal's window (ImGui moves the focus only at the end of that
// frame) starts the drag as well: the first drag after using another window is not lost.
TEST_F(SpectralPortalFake, TheClickThatFocusesTheWindowStartsTheDrag) {
  auto portal = make();
  const PortalBounds whole = collection_->metadata->bounds;
  ASSERT_TRUE(draw_until_shown(*portal, whole));
  const PanelOrigins o = panel_origins(*portal, mouse_);
  // Another window had the focus.
  imgui_.begin(800);
  portal->draw(mouse_);
  ImGui::SetWindowFocus(nullptr);
  imgui_.end();

  const ImVec2 from(o.spec.x + 40, o.spec.y + 20), to(o.spec.x + 200, o.spec.y + 60);
  mouse_frame(imgui_, *portal, mouse_, from, true);
  EXPECT_EQ(mouse_.get_owner(), panel_id_of("Spec: fake - " + collection_->metadata->basename));
  mouse_frame(imgui_, *portal, mouse_, to, true);
  mouse_frame(imgui_, *portal, mouse_, to, false);
  EXPECT_NE(portal->current_bounds(), whole);  // zoomed in
  EXPECT_TRUE(draw_until_shown(*portal, portal->current_bounds()));
}

// The knob table (the inner table with vertical borders) as the last frame laid it out.
ImGuiTable* knob_table() {
  for (int n = 0; n < GImGui->Tables.GetMapSize(); ++n) {
    ImGuiTable* t = GImGui->Tables.TryGetMapData(n);
    if (t != nullptr && t->LastFrameActive == GImGui->FrameCount && t->ColumnsCount <= 2 &&
        (t->Flags & ImGuiTableFlags_BordersInnerV) != 0) {
      return t;
    }
  }
  ADD_FAILURE() << "no knob table";
  return nullptr;
}

// The centre of the cell (row, column) of the three rows of two knobs (in a one-column layout,
// knob 2 row + column of six rows), moved right by `x` pixels from the cell's content start.
ImVec2 knob_cell_point(int row, int column, float x) {
  const ImGuiTable* t = knob_table();
  if (t == nullptr) return ImVec2(-1, -1);
  if (t->ColumnsCount == 1) {
    row = 2 * row + column;
    column = 0;
  }
  const float rows = t->ColumnsCount == 1 ? 6.0f : 3.0f;
  const float row_height = t->OuterRect.GetHeight() / rows;
  return ImVec2(t->Columns[column].WorkMinX + x,
                t->OuterRect.Min.y + (static_cast<float>(row) + 0.5f) * row_height);
}

// The knobs show their values whole: three rows of two where the portal is wide, one knob a row
// where it is not (the Explorer's default window); either way the widest text, the centre time
// with its two arrows, fits in every knob column.
TEST_F(SpectralPortalFake, KnobsShowTheirValuesWholeAtAnyWidth) {
  auto portal = make(PortalBounds(102.0, 110.0, 51000.0, 55000.0, -20.0, 40.0));
  const ImGuiStyle& style = ImGui::GetStyle();
  for (const auto& [width, columns] : {std::pair(800.0f, 1), std::pair(1800.0f, 2)}) {
    for (int i = 0; i < 3; ++i) {  // the fixed columns fit their content over the first frames
      imgui_.begin(width);
      portal->draw(mouse_);
      imgui_.end();
    }
    const ImGuiTable* t = knob_table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ColumnsCount, columns) << width;
    const Knobs k = knobs_of(portal->display_area()->bounds);
    const std::string time = knob_texts(k, *config_->strings).centre_time;
    const float needed = ImGui::CalcTextSize(time.c_str()).x + 2 * style.FramePadding.x +
                         2 * ImGui::GetFrameHeight() + 2 * style.ItemSpacing.x;
    for (int c = 0; c < t->ColumnsCount; ++c) {
      EXPECT_GE(t->Columns[c].WorkMaxX - t->Columns[c].WorkMinX, needed) << width << " " << c;
    }
  }
}

// Holding the arrow button "##inc-time" (first in the right cell of the second knob row) moves
// the view 2 % of its duration later in every frame; the fitting stops it at the collection's end.
TEST_F(SpectralPortalFake, HoldingIncTimeMovesTheViewLaterEachFrame) {
  const PortalBounds start(102.0, 110.0, 51000.0, 55000.0, -20.0, 40.0);
  auto portal = make(start);
  ASSERT_TRUE(draw_until_shown(*portal, start));
  // The fixed columns fit their content over the first frames.
  for (int i = 0; i < 3; ++i) mouse_frame(imgui_, *portal, mouse_, ImVec2(-100, -100), false);
  const ImVec2 button = knob_cell_point(1, 1, ImGui::GetFrameHeight() * 0.5f);
  for (int held = 1; held <= 3; ++held) {
    mouse_frame(imgui_, *portal, mouse_, button, true);
    EXPECT_NEAR(portal->current_bounds().time_min, 102.0 + 0.16 * held, 1e-9) << held;
    EXPECT_NEAR(portal->current_bounds().time_max, 110.0 + 0.16 * held, 1e-9) << held;
    EXPECT_EQ(portal->current_bounds().freq_min, start.freq_min);
  }
  mouse_frame(imgui_, *portal, mouse_, button, false);
  const double released_at = portal->current_bounds().time_min;
  mouse_frame(imgui_, *portal, mouse_, button, false);
  EXPECT_EQ(portal->current_bounds().time_min, released_at);  // released: no more moves
  EXPECT_EQ(mouse_.get_owner(), 0u);                          // the controls are no panel

  // Near the end the fitting holds the view at the collection's last second.
  portal->request_bounds(PortalBounds(107.9, 115.9, 51000.0, 55000.0, -20.0, 40.0));
  mouse_frame(imgui_, *portal, mouse_, ImVec2(-100, -100), false);  // rendered for those bounds
  for (int held = 0; held < 3; ++held) mouse_frame(imgui_, *portal, mouse_, button, true);
  EXPECT_DOUBLE_EQ(portal->current_bounds().time_max, 116.0);
  EXPECT_DOUBLE_EQ(portal->current_bounds().time_min, 108.0);
  mouse_frame(imgui_, *portal, mouse_, button, false);
}

// A point on the button `index` (0 "Tol", 1 "No thanks") of the modal as last drawn.
ImVec2 modal_button_point(int index) {
  ImGuiWindow* modal = ImGui::FindWindowByName("Enable Full Functionality");
  if (modal == nullptr) {
    ADD_FAILURE() << "no modal";
    return ImVec2(-1, -1);
  }
  const ImGuiStyle& style = ImGui::GetStyle();
  const float y =
      modal->Pos.y + modal->Size.y - style.WindowPadding.y - ImGui::GetFrameHeight() / 2;
  const float tol = ImGui::CalcTextSize("Tol").x + 2 * style.FramePadding.x;
  const float x = modal->Pos.x + style.WindowPadding.x + 4;
  return ImVec2(index == 0 ? x : x + tol + style.ItemSpacing.x, y);
}

// The modal shows while its flag is raised. "No thanks" selects the zoom-in tool; "Tol" asks for
// the public backend's login. Either lowers the flag.
TEST_F(SpectralPortalFake, TheFullFunctionalityModal) {
  auto portal = make();
  imgui_.begin_through_popup();
  portal->draw(mouse_);
  EXPECT_EQ(imgui_.end_through_popup().find("Please enable"), std::string::npos);
  portal_full_functionality_requested.store(true);
  imgui_.begin_through_popup();
  portal->draw(mouse_);
  const std::string text = imgui_.end_through_popup();
  EXPECT_NE(text.find("Please enable the Tolvane Public backend to use this feature."),
            std::string::npos)
      << text;

  portal->renderer().set_active_tool("com.tolvane.pan");
  tol_backend_login_requested.store(false);
  const auto click = [&](int index) {
    for (int i = 0; i < 3; ++i) mouse_frame(imgui_, *portal, mouse_, ImVec2(-100, -100), false);
    const ImVec2 at = modal_button_point(index);
    mouse_frame(imgui_, *portal, mouse_, at, true);
    mouse_frame(imgui_, *portal, mouse_, at, false);
  };
  click(1);
  EXPECT_FALSE(portal_full_functionality_requested.load());
  EXPECT_EQ(portal->renderer().get_active_tool_id(), "com.tolvane.zoom_in");
  EXPECT_FALSE(tol_backend_login_requested.load());

  portal_full_functionality_requested.store(true);
  click(0);
  EXPECT_FALSE(portal_full_functionality_requested.load());
  EXPECT_TRUE(tol_backend_login_requested.load());
  tol_backend_login_requested.store(false);
  portal_full_functionality_requested.store(false);
}

// The first item of the tools' table (the leftmost two-column table without borders).
ImVec2 first_tool_point() {
  ImGuiTable* tools = nullptr;
  for (int n = 0; n < GImGui->Tables.GetMapSize(); ++n) {
    ImGuiTable* t = GImGui->Tables.TryGetMapData(n);
    if (t == nullptr || t->ColumnsCount != 2 || (t->Flags & ImGuiTableFlags_BordersInnerV) != 0) {
      continue;
    }
    if (tools == nullptr || t->OuterRect.Min.x < tools->OuterRect.Min.x) tools = t;
  }
  if (tools == nullptr) {
    ADD_FAILURE() << "no tools table";
    return ImVec2(-1, -1);
  }
  const float f = ImGui::GetFrameHeight();
  return ImVec2(tools->Columns[0].WorkMinX + f * 0.5f, tools->OuterRect.Min.y + f * 0.5f + 1);
}

// A click on the radio button of a tool whose get_select_error answers a text leaves the active
// tool as it was and logs the text; once the tool has no objection the click selects it.
TEST_F(SpectralPortalFake, AToolThatRefusesSelectionStaysUnselectedAndTheReasonIsLogged) {
  auto portal = make();
  auto tool = std::make_shared<ScriptedOverlay>("com.test.refusing", true);  // sorted first
  tool->select_error = "Log in to use this tool";
  portal->renderer().add_overlay(tool);
  const std::string before = portal->renderer().get_active_tool_id();
  for (int i = 0; i < 4; ++i) mouse_frame(imgui_, *portal, mouse_, ImVec2(-100, -100), false);
  const ImVec2 radio = first_tool_point();
  const auto click = [&] {
    mouse_frame(imgui_, *portal, mouse_, radio, true);
    mouse_frame(imgui_, *portal, mouse_, radio, false);
  };
  click();
  EXPECT_EQ(portal->renderer().get_active_tool_id(), before);
  EXPECT_TRUE(portal_logs().contains("warning Log in to use this tool"));
  tool->select_error.clear();
  click();
  EXPECT_EQ(portal->renderer().get_active_tool_id(), "com.test.refusing");
}

int running_threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// The tag handler's renderer cannot make its settings folder: the portal's constructor throws
// after its assembler and the handler's started their workers; each member stops its own.
TEST_F(SpectralPortalFake, AConstructorThatThrowsLeavesNoThreadRunning) {
  std::ofstream(std::filesystem::path(config_->share_path) / "plugins") << "not a folder";
  const int before = running_threads();
  EXPECT_THROW(make(), std::filesystem::filesystem_error);
  EXPECT_EQ(running_threads(), before);

  // Through the window's queue of loaded regions (serve left the collection's there): the region
  // is popped with the error.
  testing::CapturingLogger log;
  PortalMap portals;
  std::mutex mutex;
  const auto maker = [this](std::shared_ptr<TolCollection> c, std::shared_ptr<BaseBackendClient> b,
                            const PortalBounds& bounds) {
    return std::make_shared<SpectralPortal>(std::move(c), std::move(b), ImVec2(320, 200),
                                            ImVec2(320, 200), bounds, uploads_.ops());
  };
  const auto error = client_views::take_loaded_regions(fake_, portals, mutex, maker, *log.get());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->popped);
  EXPECT_NE(error->text.find("cannot create directories"), std::string::npos) << error->text;
  EXPECT_TRUE(portals.empty());
  EXPECT_EQ(running_threads(), before);
}

}  // namespace
}  // namespace tolvane
