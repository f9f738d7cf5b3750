// The overlay renderer: construction and wiring of the built-in overlays, the accessors, settings
// reloads that survive a failing overlay, compositing order, the preview warps and their state
// machine, memory reuse of the canvases, the candidate window's logic, and the user name of new
// candidates.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "common/ui/headless_imgui.hpp"
#include "explorer_test_support.hpp"
#include "support/collection_builder.hpp"
#include "support/fake_backend.hpp"
#include "support/hold_point.hpp"
#include "support/local_backend.hpp"
#include "support/scratch_dir.hpp"
#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/frontend/candidate_tags_window.hpp"
#include "tolvane/client/frontend/iq/iq_proc_handler.hpp"
#include "tolvane/client/frontend/overlay_renderer.hpp"
#include "tolvane/client/frontend/pixel_corners.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/loggers.hpp"
#include "view_tool_test_support.hpp"

namespace tolvane {
namespace {

using testing::FakeBackend;
using testing::make_collection;
using tolvane_plugins::PortalBounds;

const PortalBounds kShownView(0, 300, 1000, 1400, -10, 30);
const PortalBounds kZoomed(100, 250, 1100, 1300, -5, 20);
const char* kLayerIds[] = {"com.tolvane.axes", "com.tolvane.candidate_tags",
                           "com.tolvane.tag_bbox"};

// An overlay whose passes run scripted functions; it counts its settings reloads and may throw
// from them.
class ScriptedOverlay : public tolvane_plugins::OverlayIface {
 public:
  using Pass = std::function<void(const PortalBounds&, cv::Mat&, PortalBounds*)>;
  ScriptedOverlay(std::string id, bool tool) : id_(std::move(id)), tool_(tool) {}

  const char* get_id() override { return id_.c_str(); }
  bool is_tool() override { return tool_; }
  const char* get_name() override { return "scripted"; }
  const char* get_description() override { return "scripted"; }
  bool has_popup() override { return false; }
  std::string get_select_error() override { return ""; }
  bool resets_on_knob_change() override { return resets; }
  std::vector<std::string> get_extra_fields() override { return {}; }
  void set_extra_field(const std::string&, void*) override {}
  void init() override {}
  void show_popup() override {}
  void reload_config(const std::string&) override {
    ++reloads;
    if (throw_on_reload) throw std::runtime_error("font file missing");
  }
  void save_config(const std::string&) override {}
  void render_spec(const int&, const PortalBounds& bounds, MouseState*, cv::Mat& canvas,
                   PortalBounds* requested) override {
    if (spec) spec(bounds, canvas, requested);
  }
  void render_psd(const int&, const PortalBounds& bounds, MouseState*, cv::Mat& canvas,
                  PortalBounds* requested) override {
    if (psd) psd(bounds, canvas, requested);
  }

  Pass spec, psd;
  int reloads = 0;
  bool throw_on_reload = false;
  bool resets = false;

 private:
  std::string id_;
  bool tool_;
};

// A tool that asks for `target` on one panel while it is set.
std::shared_ptr<ScriptedOverlay> requesting_tool(std::optional<PortalBounds>& spec_target,
                                                 std::optional<PortalBounds>& psd_target) {
  auto tool = std::make_shared<ScriptedOverlay>("com.tolvane.scripted_tool", true);
  tool->spec = [&spec_target](const PortalBounds&, cv::Mat&, PortalBounds* requested) {
    if (spec_target) *requested = *spec_target;
  };
  tool->psd = [&psd_target](const PortalBounds&, cv::Mat&, PortalBounds* requested) {
    if (psd_target) *requested = *psd_target;
  };
  return tool;
}

std::shared_ptr<DisplayArea> make_area(int direction = 0, cv::Size size = cv::Size(120, 80),
                                       cv::Size psd_size = cv::Size(120, 40)) {
  auto area = std::make_shared<DisplayArea>(size, psd_size);
  area->time_direction = direction;
  area->set_psd_size(psd_size);
  area->bounds = kShownView;
  cv::RNG rng(7);
  rng.fill(area->power, cv::RNG::UNIFORM, -10.0, 30.0);
  area->mask.setTo(255);
  area->colormap = 2;
  area->power_changed = true;
  area->recolour = true;
  return area;
}

cv::Mat warped(const cv::Mat& picture, const cv::Mat& warp) {
  cv::Mat out;
  cv::warpAffine(picture, out, warp, picture.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar::all(0));
  return out;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class OverlayRendererTest : public test::ExplorerSettings {
 protected:
  void SetUp() override {
    ExplorerSettings::SetUp();
    backend_ = FakeBackend::create({.name = "fake"});
    collections_["plain"] = make_collection("plain");
    collections_["withiq"] = make_collection("withiq", true);
    backend_->set_listing({collections_["plain"], collections_["withiq"]});
    backend_->query_tdcs();
    backend_->wait_for_query();
  }

  std::unique_ptr<OverlayRenderer> make(const std::string& id = "plain",
                                        OverlayRendererOptions options = {}) {
    return std::make_unique<OverlayRenderer>(backend_, collections_.at(id), nullptr, options);
  }

  // A renderer with every layer hidden and the scripted tool active.
  std::unique_ptr<OverlayRenderer> bare_with(const std::shared_ptr<ScriptedOverlay>& tool) {
    auto renderer = make();
    for (const char* id : kLayerIds) renderer->set_layer_visible(id, false);
    renderer->add_overlay(tool);
    renderer->set_active_tool(tool->get_id());
    return renderer;
  }

  std::shared_ptr<FakeBackend> backend_;
  std::map<std::string, std::shared_ptr<TolCollection>> collections_;
};

// --- Construction and accessors ---

TEST_F(OverlayRendererTest, BuildsTheSevenOverlaysInMapOrderWithZoomInActive) {
  auto renderer = make();
  std::vector<std::string> ids;
  for (const auto& [id, overlay] : renderer->get_overlays()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"com.tolvane.axes", "com.tolvane.candidate_tags",
                                           "com.tolvane.manual_tag", "com.tolvane.pan",
                                           "com.tolvane.tag_bbox", "com.tolvane.zoom_in",
                                           "com.tolvane.zoom_out"}));
  for (const char* id : kLayerIds) EXPECT_TRUE(renderer->is_layer_visible(id)) << id;
  EXPECT_EQ(renderer->get_active_tool_id(), "com.tolvane.zoom_in");
  EXPECT_FALSE(renderer->resets_tool_on_knob_change());
  EXPECT_EQ(renderer->preview_state(), 0);
  EXPECT_TRUE(same(renderer->spec_warp(), cv::Mat::eye(2, 3, CV_32F)));
  EXPECT_FALSE(renderer->iq_enabled());
  EXPECT_EQ(renderer->iq_handler(), nullptr);
}

// The controls panel promises "Right-click to open popup" for every overlay that has_popup: each
// such built-in overlay draws something in it (an empty popup opened under the pointer reads as a
// fault), and the promise is not made for one without content.
TEST_F(OverlayRendererTest, EveryOverlayWithAPopupDrawsContentInIt) {
  auto renderer = make();
  renderer->reload_config();
  HeadlessImGui imgui;
  for (auto& [id, overlay] : renderer->get_overlays()) {
    if (!overlay->has_popup()) continue;
    imgui.begin();
    overlay->show_popup();
    EXPECT_FALSE(imgui.end().empty()) << id << " promises a popup and draws nothing in it";
  }
}

TEST_F(OverlayRendererTest, ManualTagToolAndCandidateLayerAreWiredToTheRenderer) {
  auto renderer = make();
  renderer->reload_config();  // as the portal does once the renderer is built
  for (const char* id : kLayerIds) renderer->set_layer_visible(id, false);
  renderer->set_layer_visible("com.tolvane.candidate_tags", true);
  renderer->set_active_tool("com.tolvane.manual_tag");
  auto area = make_area(0, cv::Size(400, 300));
  MouseState mouse;
  test::drag(mouse, ImVec2(100, 50), ImVec2(200, 150), true);
  PortalBounds out;
  {
    std::lock_guard lock(tol_backend_mutex);
    ASSERT_EQ(tol_backend, nullptr);
  }
  HeadlessImGui imgui;  // the candidate window opens in the frame the tag arrives
  imgui.begin();
  renderer->render(area, &mouse, &out);
  imgui.end();
  // The tag went through "tag_sender" into the queue that "candidate_tag_queue" handed the layer.
  ASSERT_EQ(renderer->candidate_tag_queue().candidates.size(), 1u);
  const auto& tag = *renderer->candidate_tag_queue().candidates.front();
  EXPECT_EQ(tag.username, "");  // no public backend logged in
  EXPECT_EQ(tag.backend_name, "fake");
  EXPECT_EQ(tag.collect_id, "plain");
  EXPECT_EQ(tag.uuid.size(), 36u);
  EXPECT_TRUE(tag.selected);
  // The candidate layer has the renderer's queue: it outlines the new candidate.
  for (auto& [id, overlay] : renderer->get_overlays()) {
    if (id != "com.tolvane.candidate_tags") continue;
    cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
    overlay->render_spec(0, kShownView, nullptr, canvas, nullptr);
    EXPECT_GT(cv::countNonZero(canvas.reshape(1)), 0);
  }
}

TEST_F(OverlayRendererTest, AddedOverlaysAndUnknownIds) {
  auto renderer = make();
  const std::string child = "OverlayRenderer_fakeplain";
  get_logger(child)->set_level(spdlog::level::trace);
  test::LoggerCapture log(child);

  auto layer = std::make_shared<ScriptedOverlay>("com.tolvane.extra_layer", false);
  renderer->add_overlay(layer);
  EXPECT_FALSE(renderer->is_layer_visible("com.tolvane.extra_layer"));
  renderer->set_layer_visible("com.tolvane.extra_layer", true);
  EXPECT_TRUE(renderer->is_layer_visible("com.tolvane.extra_layer"));

  auto tool = std::make_shared<ScriptedOverlay>("com.tolvane.extra_tool", true);
  tool->resets = true;
  renderer->add_overlay(tool);
  EXPECT_FALSE(renderer->is_layer_visible("com.tolvane.extra_tool"));
  EXPECT_NE(log.text().find("Unknown layer: com.tolvane.extra_tool"), std::string::npos);

  renderer->set_active_tool("com.tolvane.nothing");
  EXPECT_NE(log.text().find("Unknown tool: com.tolvane.nothing"), std::string::npos);
  EXPECT_EQ(renderer->get_active_tool_id(), "com.tolvane.zoom_in");
  renderer->set_active_tool("com.tolvane.extra_tool");
  EXPECT_TRUE(renderer->resets_tool_on_knob_change());
  renderer->candidate_tag_queue().edit_mode = true;
  EXPECT_EQ(renderer->get_active_tool_id(), "Edit Tags");
}

TEST_F(OverlayRendererTest, AFailingOverlayReloadIsLoggedAndTheNextIsStillReloaded) {
  auto renderer = make();
  test::LoggerCapture log("OverlayRenderer_fakeplain");
  auto failing = std::make_shared<ScriptedOverlay>("com.tolvane.aaa_failing", false);
  failing->throw_on_reload = true;
  auto next = std::make_shared<ScriptedOverlay>("com.tolvane.aab_next", false);
  renderer->add_overlay(failing);
  renderer->add_overlay(next);
  renderer->reload_config();
  EXPECT_EQ(failing->reloads, 1);
  EXPECT_EQ(next->reloads, 1);
  EXPECT_NE(log.text().find("error reload_config of com.tolvane.aaa_failing failed: font file "
                            "missing"),
            std::string::npos);
}

// --- Compositing and memory reuse ---

TEST_F(OverlayRendererTest, TheToolCanvasIsCompositedOverTheLayers) {
  std::optional<PortalBounds> none;
  auto tool = requesting_tool(none, none);
  tool->spec = [](const PortalBounds&, cv::Mat& canvas, PortalBounds*) {
    canvas.at<cv::Vec4b>(5, 5) = cv::Vec4b(200, 0, 0, 0);
  };
  auto renderer = bare_with(tool);
  auto layer = std::make_shared<ScriptedOverlay>("com.tolvane.a_layer", false);
  layer->spec = [](const PortalBounds&, cv::Mat& canvas, PortalBounds*) {
    canvas.at<cv::Vec4b>(5, 5) = cv::Vec4b(10, 20, 0, 0);
  };
  renderer->add_overlay(layer);
  renderer->set_layer_visible("com.tolvane.a_layer", true);
  auto area = make_area();
  renderer->render(area, nullptr, nullptr);
  const cv::Vec4b pixel = renderer->get_spec_image()->at<cv::Vec4b>(5, 5);
  EXPECT_EQ(pixel[0], 200);  // the tool's value wins
  EXPECT_EQ(pixel[1], 20);   // the layer's where the tool left zero
  EXPECT_EQ(pixel[3], 255);  // the picture's alpha where both left zero
}

// A picture counts as opaque (drawn without blending) exactly when every pixel of it has alpha
// 255: the display's mask whole and nothing laid on with a partial alpha. What a layer drew is
// gone from its canvas in the next frame, where it draws nothing.
TEST_F(OverlayRendererTest, APictureIsOpaqueExactlyWhenEveryAlphaIsWhole) {
  std::optional<PortalBounds> none;
  auto renderer = bare_with(requesting_tool(none, none));
  auto layer = std::make_shared<ScriptedOverlay>("com.tolvane.a_layer", false);
  cv::Vec4b drawn(0, 0, 0, 0);
  layer->spec = [&drawn](const PortalBounds&, cv::Mat& canvas, PortalBounds*) {
    if (drawn != cv::Vec4b(0, 0, 0, 0)) canvas.at<cv::Vec4b>(5, 5) = drawn;
  };
  layer->psd = layer->spec;
  renderer->add_overlay(layer);
  renderer->set_layer_visible("com.tolvane.a_layer", true);
  auto area = make_area();
  const struct {
    const char* what;
    uint8_t mask;
    cv::Vec4b drawn;
    bool opaque;
  } cases[] = {
      {"nothing drawn", 255, {0, 0, 0, 0}, true},
      {"a pixel with alpha 255", 255, {9, 9, 9, 255}, true},
      {"a pixel with a colour and no alpha", 255, {9, 9, 9, 0}, true},
      {"a pixel with alpha 128", 255, {9, 9, 9, 128}, false},
      {"nothing drawn again", 255, {0, 0, 0, 0}, true},
      {"a hole in the mask", 0, {0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    drawn = c.drawn;
    area->mask.setTo(255);
    area->mask.at<uint8_t>(70, 100) = c.mask;
    area->power_changed = true;
    renderer->render(area, nullptr, nullptr);
    renderer->render_psd(area, nullptr, nullptr);
    const cv::Mat spec = *renderer->get_spec_image();
    cv::Mat alpha;
    cv::extractChannel(spec, alpha, 3);
    EXPECT_EQ(renderer->spec_picture_opaque(), cv::countNonZero(alpha != 255) == 0) << c.what;
    EXPECT_EQ(renderer->spec_picture_opaque(), c.opaque) << c.what;
    EXPECT_EQ(renderer->psd_picture_opaque(), c.drawn[3] != 128) << c.what;
  }
}

TEST_F(OverlayRendererTest, CanvasesKeepTheirMemoryAtOneSize) {
  auto renderer = make();
  auto area = make_area();
  renderer->render(area, nullptr, nullptr);
  renderer->render_psd(area, nullptr, nullptr);
  const auto c = renderer->canvases();
  const uchar* data[] = {c.spec_tool.data, c.spec_layer.data, c.psd_tool.data, c.psd_layer.data};
  for (int i = 0; i < 10; ++i) {
    renderer->render(area, nullptr, nullptr);
    renderer->render_psd(area, nullptr, nullptr);
  }
  const auto after = renderer->canvases();
  EXPECT_EQ(after.spec_tool.data, data[0]);
  EXPECT_EQ(after.spec_layer.data, data[1]);
  EXPECT_EQ(after.psd_tool.data, data[2]);
  EXPECT_EQ(after.psd_layer.data, data[3]);
}

// --- Frames that keep their pictures ---

// A frame where nothing changed colours, composites and hands out nothing new; each kind of change
// makes both pictures again, and the frame after it keeps them again.
TEST_F(OverlayRendererTest, AFrameWithNothingChangedKeepsItsPicturesAndEachChangeMakesThemAgain) {
  auto renderer = make();
  renderer->reload_config();
  auto area = make_area();
  MouseState mouse;
  struct Change {
    const char* what;
    std::function<void()> apply;
    MouseState* mouse = nullptr;
  };
  int tags = 0;
  const std::vector<Change> changes = {
      {"the view", [&] { area->bounds.time_min += 10; }},
      {"the power range (or a new plane)", [&] { area->power_changed = true; }},
      {"the colour map", [&] { area->recolour = true; }},
      {"a layer hidden", [&] { renderer->set_layer_visible("com.tolvane.axes", false); }},
      {"a tag stored",
       [&] {
         const std::string uuid = "tag-" + std::to_string(tags++);
         backend_->insert_tag(
             "plain", uuid,
             std::make_shared<Tag>(uuid, std::string("fake"), std::string("plain"), kZoomed, 0, 0,
                                   std::string("u"), std::string("d"), 0));
       }},
      {"the tag colours", [&] { renderer->reload_config(); }},
      {"a mouse state handed in", [] {}, &mouse},
  };
  auto frame = [&](MouseState* m = nullptr) {
    renderer->render(area, m, nullptr);
    renderer->render_psd(area, m, nullptr);
  };
  frame();
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    frame();  // settles: nothing changed since the last frame
    const uint64_t colourings = renderer->colourings();
    const uint64_t spec = renderer->spec_picture_changes();
    const uint64_t psd = renderer->psd_picture_changes();
    const cv::Mat spec_before = renderer->get_spec_image()->clone();
    frame();
    EXPECT_EQ(renderer->colourings(), colourings);
    EXPECT_EQ(renderer->spec_picture_changes(), spec);
    EXPECT_EQ(renderer->psd_picture_changes(), psd);
    EXPECT_TRUE(same(*renderer->get_spec_image(), spec_before));

    change.apply();
    frame(change.mouse);
    EXPECT_EQ(renderer->colourings(), colourings + 1);
    EXPECT_EQ(renderer->spec_picture_changes(), spec + 1);
    EXPECT_EQ(renderer->psd_picture_changes(), psd + 1);
  }
}

// A kept picture is the one a new colouring and compositing would make, overlays included.
TEST_F(OverlayRendererTest, AKeptPictureEqualsAFreshOne) {
  backend_->insert_tag(
      "plain", "t1",
      std::make_shared<Tag>(std::string("t1"), std::string("fake"), std::string("plain"), kZoomed,
                            1, 0, std::string("u"), std::string("d"), 0));
  auto kept = make();
  kept->reload_config();
  auto fresh = make();
  fresh->reload_config();
  auto area = make_area();
  kept->render(area, nullptr, nullptr);
  kept->render_psd(area, nullptr, nullptr);
  for (int i = 0; i < 3; ++i) {
    kept->render(area, nullptr, nullptr);
    kept->render_psd(area, nullptr, nullptr);
  }
  area->power_changed = true;
  area->recolour = true;
  fresh->render(area, nullptr, nullptr);
  fresh->render_psd(area, nullptr, nullptr);
  EXPECT_TRUE(same(*kept->get_spec_image(), *fresh->get_spec_image()));
  EXPECT_TRUE(same(*kept->get_psd_image(), *fresh->get_psd_image()));
  EXPECT_EQ(kept->spec_picture_changes(), 1u);
}

// A steady layer that paints its whole canvas in one colour (no byte zero, so that every byte is
// laid): which of two such layers is drawn shows in every pixel.
class PaintingLayer : public ScriptedOverlay, public SteadyLook {
 public:
  PaintingLayer(std::string id, cv::Scalar colour) : ScriptedOverlay(std::move(id), false) {
    spec = [colour](const PortalBounds&, cv::Mat& canvas, PortalBounds*) { canvas.setTo(colour); };
  }
  uint64_t look_changes() override { return 0; }
};

// One layer shown while another is hidden, between two frames: the same number of visible layers
// with the same counters, yet another picture.
TEST_F(OverlayRendererTest, SwappingWhichLayerIsShownMakesANewPicture) {
  auto renderer = make();
  for (const char* id : kLayerIds) renderer->set_layer_visible(id, false);
  renderer->add_overlay(
      std::make_shared<PaintingLayer>("com.tolvane.red", cv::Scalar(255, 1, 1, 255)));
  renderer->add_overlay(
      std::make_shared<PaintingLayer>("com.tolvane.blue", cv::Scalar(1, 1, 255, 255)));
  renderer->set_layer_visible("com.tolvane.red", true);
  renderer->set_layer_visible("com.tolvane.blue", false);
  auto area = make_area();
  renderer->render(area, nullptr, nullptr);
  renderer->render(area, nullptr, nullptr);
  const auto painted = [&](cv::Scalar colour) {
    return cv::countNonZero(renderer->get_spec_image()->reshape(1) !=
                            cv::Mat(area->power.size(), CV_8UC4, colour).reshape(1)) == 0;
  };
  EXPECT_TRUE(painted(cv::Scalar(255, 1, 1, 255)));

  renderer->set_layer_visible("com.tolvane.red", false);
  renderer->set_layer_visible("com.tolvane.blue", true);
  renderer->render(area, nullptr, nullptr);
  EXPECT_TRUE(painted(cv::Scalar(1, 1, 255, 255)));  // kept, it would still be red
  EXPECT_EQ(renderer->spec_picture_changes(), 2u);
}

// A plug-in layer cannot say whether its drawing changed: it is drawn every frame.
TEST_F(OverlayRendererTest, APluginLayerIsDrawnEveryFrame) {
  auto renderer = make();
  auto layer = std::make_shared<ScriptedOverlay>("com.tolvane.a_layer", false);
  int drawn = 0;
  layer->spec = [&drawn](const PortalBounds&, cv::Mat&, PortalBounds*) { ++drawn; };
  renderer->add_overlay(layer);
  renderer->set_layer_visible("com.tolvane.a_layer", true);
  auto area = make_area();
  for (int i = 0; i < 3; ++i) renderer->render(area, nullptr, nullptr);
  EXPECT_EQ(drawn, 3);
  EXPECT_EQ(renderer->spec_picture_changes(), 3u);
}

// --- Preview ---

// The warp sends the pixel that shows a value in the current view to the pixel that shows it in
// the requested view, for every time direction (spectrogram: checked against the tag layers'
// pixel mapping; power spectrum: power along the other axis, high at the top or the right).
TEST(PreviewWarp, MapsEachValueToWhereTheNewViewShowsIt) {
  const int width = 400, height = 300;
  const cv::Mat canvas(height, width, CV_8UC4);
  struct Value {
    double t, f, p;
  };
  const Value values[] = {{120, 1150, 0}, {240, 1290, 15}, {101, 1299, -4}};
  auto apply = [](const cv::Mat& warp, cv::Point2f p) {
    return cv::Point2f(
        warp.at<float>(0, 0) * p.x + warp.at<float>(0, 1) * p.y + warp.at<float>(0, 2),
        warp.at<float>(1, 0) * p.x + warp.at<float>(1, 1) * p.y + warp.at<float>(1, 2));
  };
  auto psd_pixel = [&](int direction, const PortalBounds& b, const Value& v) {
    const bool freq_forward = (direction & 4) == 0;
    const bool horizontal = (direction & 1) != 0;
    const double fn = horizontal ? height : width;
    const double f = freq_forward ? (v.f - b.freq_min) * fn / (b.freq_max - b.freq_min)
                                  : (b.freq_max - v.f) * fn / (b.freq_max - b.freq_min);
    if (horizontal) {
      return cv::Point2f(
          static_cast<float>((v.p - b.power_min) * width / (b.power_max - b.power_min)),
          static_cast<float>(f));
    }
    return cv::Point2f(static_cast<float>(f), static_cast<float>((b.power_max - v.p) * height /
                                                                 (b.power_max - b.power_min)));
  };
  for (int direction = 0; direction < 8; ++direction) {
    SCOPED_TRACE(direction);
    const cv::Mat spec = compute_preview_warp(PreviewPicture::spectrogram, direction, kShownView,
                                              kZoomed, width, height);
    const cv::Mat psd =
        compute_preview_warp(PreviewPicture::psd, direction, kShownView, kZoomed, width, height);
    ASSERT_EQ(spec.type(), CV_32F);
    for (const Value& v : values) {
      const PortalBounds point(v.t, v.t, v.f, v.f, v.p, v.p);
      cv::Point2f old_pixel, new_pixel, unused;
      to_pixel_corners(point, direction, kShownView, canvas, old_pixel, unused);
      to_pixel_corners(point, direction, kZoomed, canvas, new_pixel, unused);
      const cv::Point2f moved = apply(spec, old_pixel);
      EXPECT_NEAR(moved.x, new_pixel.x, 0.05);
      EXPECT_NEAR(moved.y, new_pixel.y, 0.05);
      const cv::Point2f psd_moved = apply(psd, psd_pixel(direction, kShownView, v));
      const cv::Point2f psd_new = psd_pixel(direction, kZoomed, v);
      EXPECT_NEAR(psd_moved.x, psd_new.x, 0.05);
      EXPECT_NEAR(psd_moved.y, psd_new.y, 0.05);
    }
  }
  // Unchanged bounds are the identity; a view without extent leaves the picture alone.
  EXPECT_LT(
      cv::norm(compute_preview_warp(PreviewPicture::psd, 3, kShownView, kShownView, width, height),
               cv::Mat::eye(2, 3, CV_32F), cv::NORM_INF),
      1e-5);
  const PortalBounds flat(5, 5, 1000, 1400, 0, 1);
  EXPECT_TRUE(same(compute_preview_warp(PreviewPicture::spectrogram, 0, flat, kZoomed, 10, 10),
                   cv::Mat::eye(2, 3, CV_32F)));
}

class PreviewStates : public OverlayRendererTest {
 protected:
  void SetUp() override {
    OverlayRendererTest::SetUp();
    renderer_ = bare_with(requesting_tool(spec_target_, psd_target_));
    area_ = make_area(2);
    frame();  // no request yet: the plain pictures
    plain_spec_ = renderer_->get_spec_image()->clone();
    plain_psd_ = renderer_->get_psd_image()->clone();
    spec_warp_ = compute_preview_warp(PreviewPicture::spectrogram, 2, kShownView, kZoomed,
                                      plain_spec_.cols, plain_spec_.rows);
    psd_warp_ = compute_preview_warp(PreviewPicture::psd, 2, kShownView, kZoomed, plain_psd_.cols,
                                     plain_psd_.rows);
  }

  void frame(bool released = false, PortalBounds* out = nullptr) {
    mouse_.set_released(released);
    renderer_->render(area_, &mouse_, out);
    states_.push_back(renderer_->preview_state());
    renderer_->render_psd(area_, &mouse_, out);
  }
  bool spec_is(const cv::Mat& expected) { return same(*renderer_->get_spec_image(), expected); }
  bool psd_is(const cv::Mat& expected) { return same(*renderer_->get_psd_image(), expected); }

  std::optional<PortalBounds> spec_target_, psd_target_;
  std::unique_ptr<OverlayRenderer> renderer_;
  std::shared_ptr<DisplayArea> area_;
  MouseState mouse_;
  cv::Mat plain_spec_, plain_psd_, spec_warp_, psd_warp_;
  std::vector<int> states_;  // after each frame's spectrogram pass
  PortalBounds out_{1, 2, 3, 4, 5, 6};
};

TEST_F(PreviewStates, ASpectrogramDragPreviewsBothPanelsAndReportsOnRelease) {
  spec_target_ = kZoomed;
  frame(false, &out_);
  EXPECT_EQ(renderer_->preview_state(), 1);
  EXPECT_TRUE(spec_is(warped(plain_spec_, spec_warp_)));  // in the same pass
  EXPECT_TRUE(psd_is(warped(plain_psd_, psd_warp_)));     // in the same frame
  EXPECT_EQ(out_, PortalBounds(1, 2, 3, 4, 5, 6));
  frame(true, &out_);
  EXPECT_EQ(out_, kZoomed);
  EXPECT_EQ(renderer_->preview_state(), 0);
  EXPECT_TRUE(psd_is(plain_psd_));
}

TEST_F(PreviewStates, WithoutRequestedOutThereIsNoPreviewAndNoReport) {
  spec_target_ = kZoomed;
  frame(false, nullptr);
  frame(true, nullptr);
  EXPECT_EQ(states_, (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(spec_is(plain_spec_));
  EXPECT_TRUE(psd_is(plain_psd_));
}

TEST_F(PreviewStates, AReleaseAfterTheDragReturnedToTheShownBoundsEndsThePreview) {
  spec_target_ = kZoomed;
  frame(false, &out_);
  spec_target_.reset();  // the drag came back: the tool asks for nothing
  frame(false, &out_);
  EXPECT_EQ(renderer_->preview_state(), 1);
  frame(true, &out_);
  EXPECT_EQ(renderer_->preview_state(), 0);
  EXPECT_EQ(out_, PortalBounds(1, 2, 3, 4, 5, 6));  // nothing reported
  frame(false, &out_);
  EXPECT_TRUE(psd_is(plain_psd_));
}

TEST_F(PreviewStates, APsdDragWarpsThePsdAtOnceAndTheSpectrogramNextFrame) {
  psd_target_ = kZoomed;
  frame(false, &out_);
  EXPECT_EQ(states_.back(), 0);
  EXPECT_TRUE(spec_is(plain_spec_));
  EXPECT_EQ(renderer_->preview_state(), 2);
  EXPECT_TRUE(psd_is(warped(plain_psd_, psd_warp_)));
  frame(false, &out_);
  EXPECT_TRUE(spec_is(warped(plain_spec_, spec_warp_)));
  frame(true, &out_);
  EXPECT_EQ(out_, kZoomed);
  EXPECT_EQ(renderer_->preview_state(), 0);
}

// --- Candidate window logic ---

// Saves in the order accepted once told to; the candidates named in `failing` fail.
class ScriptedAcceptHandler : public AcceptTagHandlerIface {
 public:
  void accept(std::shared_ptr<CandidateTag> candidate) override { pending.push_back(candidate); }
  std::shared_ptr<CandidateTag> pop_saved() override { return pop(saved); }
  std::shared_ptr<CandidateTag> pop_failed() override { return pop(failed); }
  size_t get_num_left() override { return pending.size(); }
  size_t get_num_saved() override { return saved.size(); }
  size_t get_num_failed() override { return failed.size(); }

  void finish(const std::string& failing_uuid) {
    for (const auto& c : pending) (c->uuid == failing_uuid ? failed : saved).push_back(c);
    pending.clear();
  }

  std::vector<std::shared_ptr<CandidateTag>> pending, saved, failed;

 private:
  static std::shared_ptr<CandidateTag> pop(std::vector<std::shared_ptr<CandidateTag>>& list) {
    if (list.empty()) return nullptr;
    auto front = list.front();
    list.erase(list.begin());
    return front;
  }
};

class CandidateWindow : public ::testing::Test {
 protected:
  // Candidates "a", "b", ... with the given selection.
  void fill(const std::vector<bool>& selected) {
    char uuid = 'a';
    for (bool s : selected) {
      auto c = std::make_shared<CandidateTag>();
      c->uuid = std::string(1, uuid++);
      c->selected = s;
      queue.candidates.push_back(c);
    }
  }
  std::string uuids() const {
    std::string out;
    for (const auto& c : queue.candidates) out += c->uuid + (c->selected ? "*" : "");
    return out;
  }
  // The queue takes its logger at construction: the loggers come first.
  const bool loggers_ = (test::ensure_explorer_loggers(), true);
  CandidateTagQueue queue;
};

TEST_F(CandidateWindow, EditToggleKeepsOnlyTheFirstSelected) {
  fill({false, true, true, true});
  queue.edit_mode = true;
  apply_edit_toggle(queue);
  EXPECT_EQ(uuids(), "ab*cd");
  EXPECT_EQ(queue.selected_count, 1u);
  queue.candidates.front()->selected = false;
  (*std::next(queue.candidates.begin()))->selected = false;
  apply_edit_toggle(queue);
  EXPECT_EQ(queue.selected_count, 0u);
}

TEST_F(CandidateWindow, RejectRemovesTheSelected) {
  fill({true, false, true});
  reject_selected(queue);
  EXPECT_EQ(uuids(), "b");
}

TEST_F(CandidateWindow, AcceptingThreeOfWhichOneFailsLeavesTheFailedOneSelected) {
  fill({true, false, true, true});
  ScriptedAcceptHandler handler;
  EXPECT_EQ(accept_selected(queue, handler), 3u);
  collect_outcomes(queue, handler);  // still saving: nothing is taken
  EXPECT_EQ(uuids(), "a*bc*d*");
  handler.finish("c");
  collect_outcomes(queue, handler);
  EXPECT_EQ(uuids(), "bc*");
  EXPECT_EQ(handler.get_num_saved(), 0u);
  EXPECT_EQ(handler.get_num_failed(), 0u);
}

TEST_F(CandidateWindow, LabelChoicesFollowTheSelection) {
  fill({false, true, true, true});
  auto it = queue.candidates.begin();
  auto row = *it++;
  auto b = *it++;
  auto c = *it++;
  auto d = *it;
  b->primary_id = 1;
  b->secondary_id = 2;
  c->secondary_id = 3;
  d->primary_id = 2;  // already the chosen label: its secondary label stays
  d->secondary_id = 4;
  choose_primary_label(queue, *row, 2);
  for (const auto& x : {row, b, c}) {
    EXPECT_EQ(x->primary_id, 2);
    EXPECT_EQ(x->secondary_id, 0);
  }
  EXPECT_EQ(d->secondary_id, 4);
  b->primary_id = 1;
  choose_secondary_label(queue, *row, 5);
  EXPECT_EQ(row->secondary_id, 5);
  EXPECT_EQ(c->secondary_id, 5);
  EXPECT_EQ(d->secondary_id, 5);
  EXPECT_EQ(b->secondary_id, 0);  // another primary label
}

TEST(DescriptionCut, KeepsWholeCharactersWithin2047Bytes) {
  struct Case {
    std::string character;
    size_t expected_bytes;
  };
  const Case cases[] = {
      {"a", 2047}, {"\xc3\xa9", 2046}, {"\xe2\x82\xac", 2046}, {"\xf0\x9f\x93\xa1", 2044}};
  for (const Case& c : cases) {
    std::string text;
    while (text.size() < 3000) text += c.character;
    const std::string cut = cut_to_whole_characters(text);
    EXPECT_EQ(cut.size(), c.expected_bytes) << c.character;
    EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
  }
  EXPECT_EQ(cut_to_whole_characters("short"), "short");
}

// The processing popup beside the Start button, never over it: below, else above, else right, else
// left (the first side that holds its minimum), its wanted size cut to that side's room.
TEST(ProcessingPopupPlace, OpensBesideTheStartButton) {
  const ImRect work(ImVec2(0, 0), ImVec2(1200, 800));
  const ImVec2 wanted(832, 624), min(676, 468);
  struct Case {
    const char* name;
    ImRect start;
    ImVec2 pos, size;
  };
  const Case cases[] = {
      // Room below for all of it: centred under the button.
      {"below", ImRect(ImVec2(560, 40), ImVec2(640, 60)), ImVec2(184, 64), ImVec2(832, 624)},
      // Below too little, above enough: its bottom over the button, cut to the room.
      {"above", ImRect(ImVec2(560, 700), ImVec2(640, 720)), ImVec2(184, 72), ImVec2(832, 624)},
      {"above, cut", ImRect(ImVec2(560, 500), ImVec2(640, 520)), ImVec2(184, 0), ImVec2(832, 496)},
      // The Explorer's default layout at 1200 x 800: neither below nor above holds the minimum.
      {"left", ImRect(ImVec2(804, 316), ImVec2(848, 332)), ImVec2(0, 12), ImVec2(800, 624)},
      {"right", ImRect(ImVec2(300, 316), ImVec2(344, 332)), ImVec2(348, 12), ImVec2(832, 624)},
      // Nowhere room for the minimum: the side with the most room (right), the size cut to it.
      {"largest", ImRect(ImVec2(500, 300), ImVec2(700, 500)), ImVec2(704, 88), ImVec2(496, 624)},
  };
  for (const Case& c : cases) {
    const PopupRect r = processing_popup_rect(work, c.start, wanted, min, 4.0f);
    EXPECT_FLOAT_EQ(r.pos.x, c.pos.x) << c.name;
    EXPECT_FLOAT_EQ(r.pos.y, c.pos.y) << c.name;
    EXPECT_FLOAT_EQ(r.size.x, c.size.x) << c.name;
    EXPECT_FLOAT_EQ(r.size.y, c.size.y) << c.name;
    const ImRect placed(r.pos, ImVec2(r.pos.x + r.size.x, r.pos.y + r.size.y));
    EXPECT_FALSE(placed.Overlaps(c.start)) << c.name;
    EXPECT_TRUE(work.Contains(placed)) << c.name;
  }
}

// --- IQ data ---

TEST_F(OverlayRendererTest, ARendererThatNeverExtractsBuildsNoIqHandler) {
  auto renderer = make("withiq", {.iq_processing = false});
  EXPECT_TRUE(renderer->iq_enabled());
  EXPECT_EQ(renderer->iq_handler(), nullptr);
  EXPECT_NE(renderer->iq_select_error(), "");
  EXPECT_EQ(make("plain")->iq_select_error(), "");
}

// --- The public backend's slot ---

// The public backend's slot is never held over a cloud call: a manual tag's candidate is sent
// while a local backend's query is inside its central-digest look-up (held at aws.central_hash).
TEST_F(OverlayRendererTest, ACandidateIsSentWhileAQueryLooksUpACentralDigest) {
  testing::ScratchDir scratch("slot");
  testing::build_collection(scratch.path() / "public", {.seed = 63});
  {
    std::lock_guard lock(tol_backend_mutex);
    ASSERT_EQ(tol_backend, nullptr);
    // Never logged in: the look-up ends at the local records, after the hook point.
    tol_backend = std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>(
        "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"}));
  }
  auto renderer = make();
  bool returned = false;
  {
    testing::HoldPoint look_up("aws.central_hash");
    testing::RealLocalBackend local(scratch.path(), /*hashes=*/true);
    local->query_tdcs();
    ASSERT_TRUE(look_up.wait_reached(std::chrono::seconds(60)));
    auto sent = std::async(std::launch::async, [&] {
      renderer->send_candidate_tag(kZoomed, kShownView, 0, cv::Mat(80, 120, CV_8UC1, 255), 1, 0);
    });
    // The time-out only guards against a hang.
    returned = sent.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    look_up.release();
    sent.wait();
    local->join_query_worker();
  }
  {
    std::lock_guard lock(tol_backend_mutex);
    tol_backend.reset();
  }
  EXPECT_TRUE(returned);
  EXPECT_EQ(renderer->candidate_tag_queue().candidates.size(), 1u);
}

// --- The window, drawn headless ---

// Saves accepted candidates on a worker of its own, one per credit the test gives; the candidate
// whose uuid is `failing` fails. It reads the candidates' fields on its thread, as the real
// handler does.
class ThreadedAcceptHandler : public AcceptTagHandlerIface {
 public:
  ThreadedAcceptHandler() {
    worker_ = std::thread([this] { work(); });
  }
  ~ThreadedAcceptHandler() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  void accept(std::shared_ptr<CandidateTag> candidate) override {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(candidate));
    cv_.notify_all();
  }
  std::shared_ptr<CandidateTag> pop_saved() override { return pop(saved_); }
  std::shared_ptr<CandidateTag> pop_failed() override { return pop(failed_); }
  size_t get_num_left() override { return locked_size(pending_); }
  size_t get_num_saved() override { return locked_size(saved_); }
  size_t get_num_failed() override { return locked_size(failed_); }

  void set_failing(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    failing_ = uuid;
  }
  void give_credits(int credits) {
    std::lock_guard lock(mutex_);
    credits_ += credits;
    cv_.notify_all();
  }
  // Whether nothing is left within a guard time.
  bool wait_idle() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return pending_.empty(); });
  }

 private:
  using List = std::vector<std::shared_ptr<CandidateTag>>;
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || (!pending_.empty() && credits_ > 0); });
      if (stop_) return;
      --credits_;
      const auto candidate = pending_.front();
      const std::string failing = failing_;
      lock.unlock();
      const bool ok = candidate->uuid != failing && !candidate->tag_bounds.is_empty();
      lock.lock();
      (ok ? saved_ : failed_).push_back(candidate);
      pending_.erase(pending_.begin());  // the one in work counts as left until it is done
      cv_.notify_all();
    }
  }
  std::shared_ptr<CandidateTag> pop(List& list) {
    std::lock_guard lock(mutex_);
    if (list.empty()) return nullptr;
    auto front = list.front();
    list.erase(list.begin());
    return front;
  }
  size_t locked_size(const List& list) {
    std::lock_guard lock(mutex_);
    return list.size();
  }

  std::string failing_;
  std::mutex mutex_;
  std::condition_variable cv_;
  List pending_, saved_, failed_;
  int credits_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

class CandidateTagsWindow : public OverlayRendererTest {
 protected:
  std::unique_ptr<OverlayRenderer> make_with(const std::string& id,
                                             AcceptTagHandlerIface* handler) {
    auto renderer = std::make_unique<OverlayRenderer>(backend_, collections_.at(id), handler);
    renderer->reload_config();
    return renderer;
  }
  void send_three(OverlayRenderer& renderer, const PortalBounds& region = kZoomed) {
    for (int i = 0; i < 3; ++i) {
      renderer.send_candidate_tag(region, kShownView, 0, cv::Mat::zeros(30, 40, CV_8U), 0, 0);
    }
  }
  // One frame of both passes; the text ImGui logged up to the end of the first popup drawn.
  std::string frame(OverlayRenderer& renderer) {
    imgui_.begin_through_popup();
    renderer.render(area_, nullptr, nullptr);
    renderer.render_psd(area_, nullptr, nullptr);
    return imgui_.end_through_popup();
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  HeadlessImGui imgui_;
  std::shared_ptr<DisplayArea> area_ = make_area();
};

TEST_F(CandidateTagsWindow, SavingPopupCountsDownAndTheFailedCandidateStays) {
  ThreadedAcceptHandler handler;
  auto renderer = make_with("plain", &handler);
  send_three(*renderer);
  auto& queue = renderer->candidate_tag_queue();
  const std::string failing = (*std::next(queue.candidates.begin()))->uuid;
  handler.set_failing(failing);

  std::string text = frame(*renderer);
  EXPECT_TRUE(has(text, "Accept Selected Tags")) << text;
  EXPECT_TRUE(has(text, "Edit Tag"));
  EXPECT_TRUE(has(text, "Reject Selected Tags"));
  EXPECT_FALSE(has(text, "Raw Data Processing"));  // no IQ data
  renderer->press_window_button(OverlayRenderer::WindowButton::accept);
  frame(*renderer);
  text = frame(*renderer);
  EXPECT_TRUE(has(text, "Number of tags left to save: 3")) << text;
  EXPECT_TRUE(has(text, "Number of tags saved: 0"));
  EXPECT_TRUE(has(text, "Number of tags failed: 0"));
  EXPECT_EQ(queue.candidates.size(), 3u);  // accepting does not remove

  handler.give_credits(3);
  // Frames drawn while the handler saves, then, once it is idle, the frames that collect.
  for (int frames = 0; frames < 60 && handler.get_num_left() != 0; ++frames) frame(*renderer);
  ASSERT_TRUE(handler.wait_idle());
  for (int frames = 0; frames < 3; ++frames) frame(*renderer);
  // The two saved candidates left the window; the failed one stays, selected.
  ASSERT_EQ(queue.candidates.size(), 1u);
  EXPECT_EQ(queue.candidates.front()->uuid, failing);
  EXPECT_TRUE(queue.candidates.front()->selected);
  EXPECT_EQ(handler.get_num_saved() + handler.get_num_failed(), 0u);  // all collected
  EXPECT_FALSE(has(frame(*renderer), "Number of tags left to save"));
}

// Clicks at `at` (screen pixels): the button goes down in one frame and up in the next, where
// ImGui reports the press.
void click(const std::function<void()>& frame, ImVec2 at) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = at;
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
}

TEST_F(CandidateTagsWindow, RawDataProcessingErrorsStayOpenUntilOk) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_TRUE(backend_->load_collection(std::make_shared<CollectionROI>("withiq", PortalBounds())));
  backend_->wait_for_load();
  auto renderer = make_with("withiq", nullptr);
  ASSERT_NE(renderer->iq_handler(), nullptr);
  ASSERT_EQ(renderer->iq_handler()->get_num_procs(), 2u);
  // A region far too large to assemble in memory.
  send_three(*renderer, PortalBounds(0, 1e9, 0, 1e12, 0, 1));

  std::string text = frame(*renderer);
  EXPECT_TRUE(has(text, "Raw Data Processing")) << text;
  EXPECT_TRUE(has(text, renderer->iq_handler()->get_proc_id(demodulation_method_index())));

  const std::string memory_text = "Not enough memory (RAM) available to demodulate tag.";
  renderer->press_window_button(OverlayRenderer::WindowButton::start);
  for (int i = 0; i < 6; ++i) {
    text = frame(*renderer);
    EXPECT_TRUE(has(text, memory_text)) << "frame " << i << ": " << text;
  }
  ImGuiWindow* popup = ImGui::FindWindowByName("Not Enough Memory");
  ASSERT_NE(popup, nullptr);
  const ImGuiStyle& style = ImGui::GetStyle();
  click([&] { frame(*renderer); },
        ImVec2(popup->Pos.x + style.WindowPadding.x + 4,
               popup->Pos.y + popup->Size.y - style.WindowPadding.y - ImGui::GetFrameHeight() / 2));
  text = frame(*renderer);
  EXPECT_FALSE(has(text, memory_text)) << text;
  EXPECT_TRUE(has(text, "Raw Data Processing"));

  // The same region to files: the file sink's own limit, named.
  const size_t method = demodulation_method_index();
  demodulation_method_index() = 1;
  ASSERT_STREQ(renderer->iq_handler()->get_proc_id(1), kNoopFileProcId);
  renderer->press_window_button(OverlayRenderer::WindowButton::start);
  frame(*renderer);
  text = frame(*renderer);
  EXPECT_TRUE(has(text, "the file sink writes at most 256 MiB of samples")) << text;
  demodulation_method_index() = method;

  // Nothing selected: the other popup, with the same lifetime.
  for (const auto& c : renderer->candidate_tag_queue().candidates) c->selected = false;
  renderer->press_window_button(OverlayRenderer::WindowButton::start);
  frame(*renderer);
  EXPECT_TRUE(has(frame(*renderer), "No tag selected for demodulation."));
  ::unsetenv("SDL_AUDIODRIVER");
}

}  // namespace
}  // namespace tolvane
