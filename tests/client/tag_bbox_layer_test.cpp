// The tag box layer: default and file colours, the boxes drawn for the backend's tags (hostile
// bounds from tag files included), selection by a click and the information popup, and drawing
// while backend workers add tags.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "common/ui/headless_imgui.hpp"
#include "explorer_test_support.hpp"
#include "support/fake_backend.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/frontend/overlays/tag_bbox_layer.hpp"
#include "tolvane/client/frontend/overlays/tag_outline.hpp"
#include "tolvane/common/font_awesome.hpp"
#include "tolvane/common/formatting.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;
using tolvane_plugins::PortalBounds;

// Time 0..100 s along the rows and 0..1000 Hz along the columns of a 100 x 1000 canvas (time
// direction 0): one pixel per second and per hertz.
const PortalBounds kView(0, 100, 0, 1000, -10, 30);
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::shared_ptr<Tag> make_tag(const std::string& uuid, const PortalBounds& bounds,
                              int64_t primary = 0) {
  return std::make_shared<Tag>(uuid, std::string("fake"), std::string("c1"), bounds, primary, 0,
                               std::string("alice"), std::string("a whistle"),
                               int64_t{1700000000000});
}

// The default colour of id `id` as the layer must build it: RAINBOW of the row k * 42 with the
// stored first and third bytes taken as red and blue.
cv::Scalar default_draw_colour(int64_t id) {
  cv::Mat row(1, 6, CV_8UC1);
  for (int k = 0; k < 6; ++k) row.at<uint8_t>(0, k) = static_cast<uint8_t>(k * 42);
  cv::Mat mapped;
  cv::applyColorMap(row, mapped, cv::COLORMAP_RAINBOW);
  const cv::Vec3b b = mapped.at<cv::Vec3b>(0, static_cast<int>(id + 1));
  return cv::Scalar(b[0], b[1], b[2], 0);
}

// As the drawing functions store a colour.
cv::Vec4b as_pixel(const cv::Scalar& s) {
  return cv::Vec4b(cv::saturate_cast<uint8_t>(s[0]), cv::saturate_cast<uint8_t>(s[1]),
                   cv::saturate_cast<uint8_t>(s[2]), cv::saturate_cast<uint8_t>(s[3]));
}

// Drawing colours equal up to the float rounding of byte / 255 * 255.
void expect_default_colours(const TagColours& colours) {
  ASSERT_EQ(colours.draw.size(), 6u);
  for (int64_t id = -1; id <= 4; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(as_pixel(colours.draw.at(id)), as_pixel(default_draw_colour(id)));
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(colours.draw.at(id)[c], default_draw_colour(id)[c], 1e-4);
  }
}

int lit(const cv::Mat& canvas) { return cv::countNonZero(canvas.reshape(1)); }

class TagBbox : public test::ExplorerSettings {
 protected:
  void SetUp() override {
    ExplorerSettings::SetUp();
    backend_ = FakeBackend::create();
  }

  std::string config_file() const { return (root_ / "com.tolvane.tag_bbox.yaml").string(); }
  void write_config(const std::string& text) { std::ofstream(config_file()) << text; }

  // A layer handed the collection "c1" of backend_, its settings loaded from config_file().
  std::unique_ptr<TagBboxLayer> make_layer() {
    auto layer = std::make_unique<TagBboxLayer>();
    std::string id = "c1";
    std::shared_ptr<BaseBackendClient> backend = backend_;
    for (const std::string& name : layer->get_extra_fields()) {
      layer->set_extra_field(
          name, name == "collect_id" ? static_cast<void*>(&id) : static_cast<void*>(&backend));
    }
    layer->init();
    layer->reload_config(config_file());
    return layer;
  }

  cv::Mat draw(TagBboxLayer& layer, MouseState* mouse = nullptr, int direction = 0,
               const PortalBounds& view = kView, cv::Size size = cv::Size(1000, 100)) {
    cv::Mat canvas = cv::Mat::zeros(size, CV_8UC4);
    layer.render_spec(direction, view, mouse, canvas, nullptr);
    return canvas;
  }

  std::shared_ptr<FakeBackend> backend_;
};

TEST_F(TagBbox, Identity) {
  auto layer = make_layer();
  EXPECT_STREQ(layer->get_id(), "com.tolvane.tag_bbox");
  EXPECT_STREQ(layer->get_name(), "Tag Boxes");
  EXPECT_STREQ(layer->get_description(), "Show bounding boxes around tags");
  EXPECT_FALSE(layer->is_tool());
  EXPECT_TRUE(layer->has_popup());
  EXPECT_EQ(layer->get_extra_fields(), (std::vector<std::string>{"collect_id", "backend"}));
}

TEST_F(TagBbox, DefaultColoursWithoutAFile) {
  test::LoggerCapture log("TagBbox");
  auto layer = make_layer();
  EXPECT_NE(log.text().find("info Tag bbox colors file not found: " + config_file()),
            std::string::npos);
  EXPECT_EQ(layer->line_width(), 2);
  const TagColours colours = layer->colours();
  expect_default_colours(colours);
  for (int64_t id = -1; id <= 4; ++id) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_FLOAT_EQ(colours.colours.at(id)[c] * 255.0f,
                      static_cast<float>(default_draw_colour(id)[c]));
    }
  }
  // The stored bytes exchanged: id 3 (value 168) is mostly blue in stored order, so red here.
  EXPECT_GT(colours.draw.at(3)[0], colours.draw.at(3)[2]);
}

TEST_F(TagBbox, UnusableFilesGiveTheDefaults) {
  struct Case {
    std::string text;
    std::string message;  // after "Failed to load tag bbox colors: "
    bool invalid_colour;
  };
  const std::string good = "linewidth: 4\ncolors:\n";
  const Case cases[] = {
      {good + "  - {id: 0, red: 0.5, green: 1.5, blue: 0}\n", "Invalid color", true},
      {good + "  - {id: 0, red: -0.1, green: 0, blue: 0}\n", "Invalid color", true},
      {good + "  - {id: 0, red: 0, green: 0, blue: .nan}\n", "Invalid color", true},
      {good + "  - {id: 0, red: 0.5, gre", "", false},                         // cut mid-entry
      {std::string("\x89\xff\x01[{:\x7f\xfe}\n\x02", 11), "", false},          // random bytes
      {"colors:\n  - {id: 0, red: 0.5, green: 0.5, blue: 0.5}\n", "", false},  // no linewidth
      {good + "  - {red: 0.5, green: 0.5, blue: 0.5}\n", "", false},           // no id
      {good + "  - {id: 0, red: pink, green: 0.5, blue: 0.5}\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_config(c.text);
    test::LoggerCapture log("TagBbox");
    auto layer = make_layer();
    EXPECT_NE(log.text().find("error Failed to load tag bbox colors: " + c.message),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("debug Invalid color for tag id: 0") != std::string::npos,
              c.invalid_colour)
        << log.text();
    expect_default_colours(layer->colours());
  }
}

TEST_F(TagBbox, FileListingOneIdLeavesTheOthersBlackAndSavesThemAll) {
  write_config("linewidth: 3\ncolors:\n  - {id: 0, red: 1, green: 0.5, blue: 0}\n");
  auto layer = make_layer();
  EXPECT_EQ(layer->line_width(), 3);
  backend_->insert_tag("c1", "a", make_tag("a", PortalBounds(10, 40, 100, 300, 0, 0), 1));
  EXPECT_EQ(lit(draw(*layer)), 0);  // id 1 is black with alpha 0: nothing shows
  backend_->insert_tag("c1", "b", make_tag("b", PortalBounds(10, 40, 500, 800, 0, 0), 0));
  const cv::Mat canvas = draw(*layer);
  EXPECT_EQ(canvas.at<cv::Vec4b>(25, 500), cv::Vec4b(255, 128, 0, 0));

  layer->save_config(config_file());
  const YAML::Node saved = YAML::LoadFile(config_file());
  EXPECT_EQ(saved["linewidth"].as<int>(), 3);
  ASSERT_EQ(saved["colors"].size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const YAML::Node entry = saved["colors"][i];
    EXPECT_EQ(entry["id"].as<int64_t>(), static_cast<int64_t>(i) - 1);
    std::vector<std::string> keys;
    for (const auto& kv : entry) keys.push_back(kv.first.as<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string>{"red", "green", "blue", "id"}));
  }
  EXPECT_FLOAT_EQ(saved["colors"][1]["green"].as<float>(), 0.5f);
  EXPECT_FLOAT_EQ(saved["colors"][2]["red"].as<float>(), 0.0f);
}

TEST_F(TagBbox, BoxesLinesAndTheViewEdge) {
  auto layer = make_layer();
  const cv::Vec4b colour = as_pixel(default_draw_colour(0));
  struct Case {
    const char* what;
    PortalBounds bounds;
    bool drawn;
  };
  const Case cases[] = {
      {"box", PortalBounds(20, 60, 200, 600, 0, 0), true},
      {"under one pixel wide", PortalBounds(20, 60, 300.2, 300.7, 0, 0), true},
      {"under one pixel high", PortalBounds(50.1, 50.6, 200, 600, 0, 0), true},
      {"outside", PortalBounds(120, 160, 200, 600, 0, 0), false},
      {"touching the end of time", PortalBounds(100, 160, 200, 600, 0, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBackend::Options options;
    backend_ = FakeBackend::create(options);
    backend_->insert_tag("c1", "t", make_tag("t", c.bounds));
    layer = make_layer();
    const cv::Mat canvas = draw(*layer);
    EXPECT_EQ(lit(canvas) > 0, c.drawn);
  }
  // A box has an empty inside; a thin one is one line along its middle.
  backend_ = FakeBackend::create();
  backend_->insert_tag("c1", "t", make_tag("t", PortalBounds(20, 60, 200, 600, 0, 0)));
  layer = make_layer();
  cv::Mat canvas = draw(*layer);
  EXPECT_EQ(canvas.at<cv::Vec4b>(40, 200), colour);
  EXPECT_EQ(canvas.at<cv::Vec4b>(20, 400), colour);
  EXPECT_EQ(canvas.at<cv::Vec4b>(40, 400), cv::Vec4b(0, 0, 0, 0));

  backend_ = FakeBackend::create();
  backend_->insert_tag("c1", "t", make_tag("t", PortalBounds(20, 60, 300.2, 300.7, 0, 0)));
  layer = make_layer();
  canvas = draw(*layer);
  EXPECT_EQ(canvas.at<cv::Vec4b>(40, 300), colour);
  EXPECT_EQ(cv::countNonZero(canvas.col(250).reshape(1)), 0);
  EXPECT_EQ(cv::countNonZero(canvas.row(10).reshape(1)), 0);
}

// The boxes are kept from frame to frame: a tag the backend adds later, a moved view, another
// canvas size or time direction each show from the next frame on, and a frame with none of them
// draws the same picture as the first.
TEST_F(TagBbox, KeptBoxesFollowNewTagsAndViewChanges) {
  backend_->insert_tag("c1", "a", make_tag("a", PortalBounds(20, 60, 200, 600, 0, 0)));
  auto layer = make_layer();
  const cv::Mat first = draw(*layer);
  ASSERT_GT(lit(first), 0);
  EXPECT_EQ(cv::norm(draw(*layer), first, cv::NORM_INF), 0);

  backend_->insert_tag("c1", "b", make_tag("b", PortalBounds(70, 90, 700, 900, 0, 0)));
  const cv::Mat added = draw(*layer);
  EXPECT_GT(lit(added), lit(first));
  EXPECT_EQ(cv::norm(added, draw(*layer), cv::NORM_INF), 0);

  // Each change against a fresh layer's picture of the same frame.
  struct Case {
    const char* what;
    int direction;
    PortalBounds view;
    cv::Size size;
  };
  PortalBounds moved = kView;
  moved.time_min += 10;
  moved.time_max += 10;
  const Case cases[] = {{"moved view", 0, moved, cv::Size(1000, 100)},
                        {"other size", 0, kView, cv::Size(500, 200)},
                        {"other direction", 1, kView, cv::Size(1000, 100)},
                        {"back", 0, kView, cv::Size(1000, 100)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cv::Mat kept = draw(*layer, nullptr, c.direction, c.view, c.size);
    auto fresh = make_layer();
    const cv::Mat want = draw(*fresh, nullptr, c.direction, c.view, c.size);
    ASSERT_EQ(kept.size(), want.size());
    EXPECT_EQ(cv::norm(kept, want, cv::NORM_INF), 0);
  }
}

// The layer draws its boxes on a canvas of its own and lays that onto the renderer's: the picture
// is the one drawing the same boxes straight onto an empty canvas gives (overlaps, thin boxes,
// boxes past the edge, two widths), and it is drawn again only when the boxes or the settings
// change.
TEST_F(TagBbox, ItsOwnCanvasLooksAsTheBoxesDrawnStraightOntoTheCanvas) {
  const std::vector<std::pair<std::string, PortalBounds>> tags = {
      {"a", PortalBounds(20, 60, 200, 600, 0, 0)},
      {"b", PortalBounds(40, 80, 500, 900, 0, 0)},
      {"c", PortalBounds(30, 31.5, 100, 950, 0, 0)},
      {"d", PortalBounds(10, 95, 420.3, 420.6, 0, 0)},
      {"e", PortalBounds(-20, 50, 900, 1200, 0, 0)},
      {"f", PortalBounds(55.2, 56, 580, 620, 0, 0)},
  };
  for (size_t i = 0; i < tags.size(); ++i) {
    backend_->insert_tag("c1", tags[i].first,
                         make_tag(tags[i].first, tags[i].second, static_cast<int64_t>(i % 6) - 1));
  }
  const TagColours colours = make_layer()->colours();  // the defaults
  auto straight = [&](int width) {
    cv::Mat canvas = cv::Mat::zeros(100, 1000, CV_8UC4);
    for (size_t i = 0; i < tags.size(); ++i) {  // the map's (uuid) order
      cv::Point2f p1, p2;
      if (!outline_corners(tags[i].second, 0, kView, canvas, p1, p2)) {
        ADD_FAILURE() << tags[i].first;
        continue;
      }
      draw_outline(canvas, p1, p2, label_draw_colour(colours, static_cast<int64_t>(i % 6) - 1, 6),
                   width);
    }
    return canvas;
  };
  auto layer = make_layer();
  const cv::Mat first = draw(*layer);
  EXPECT_EQ(cv::norm(first, straight(2), cv::NORM_INF), 0);
  const uint64_t drawings = layer->canvas_drawings();
  EXPECT_EQ(cv::norm(draw(*layer), first, cv::NORM_INF), 0);
  EXPECT_EQ(layer->canvas_drawings(), drawings);  // nothing changed: not drawn again

  write_config("linewidth: 5\ncolors: []\n");
  layer->reload_config(config_file());
  layer->set_default_colors();
  EXPECT_EQ(cv::norm(draw(*layer), straight(5), cv::NORM_INF), 0);
  EXPECT_GT(layer->canvas_drawings(), drawings);

  // Where it draws nothing, what the canvas held stays.
  cv::Mat canvas(100, 1000, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  layer->render_spec(0, kView, nullptr, canvas, nullptr);
  EXPECT_EQ(canvas.at<cv::Vec4b>(99, 0), cv::Vec4b(1, 2, 3, 4));
}

// Drawing in bands on several threads gives the picture of drawing the outlines one after the
// other: overlapping boxes, thin ones drawn as vertical, horizontal and slanted lines (long ones
// crossing many bands), boxes past the canvas's edges, widths 1 to 10, any number of bands. What
// lies outside the area is left as it was.
TEST(TagOutline, BandsDrawThePictureOfOneOutlineAfterTheOther) {
  cv::RNG rng(7);
  const cv::Size size(640, 300);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<Outline> outlines;
    const cv::Mat shape(size, CV_8UC4);
    const int width = 1 + trial % 10;
    cv::Rect area;
    for (int i = 0; i < 80; ++i) {
      const cv::Point2f p1(rng.uniform(-40.0f, 680.0f), rng.uniform(-40.0f, 340.0f));
      cv::Point2f p2(rng.uniform(-40.0f, 680.0f), rng.uniform(-40.0f, 340.0f));
      switch (i % 4) {
        case 0:
          p2.x = p1.x + rng.uniform(-0.9f, 0.9f);
          break;  // a (maybe slanted) line down
        case 1:
          p2.y = p1.y + rng.uniform(-0.9f, 0.9f);
          break;  // a line across
        default:
          break;
      }
      const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256), 255);
      outlines.push_back({p1, p2, colour});
      area |= outline_extent(shape, p1, p2, width);
    }
    area &= cv::Rect(cv::Point(0, 0), size);
    const cv::Scalar before(1, 2, 3, 4);
    cv::Mat straight(size, CV_8UC4, before);
    straight(area).setTo(cv::Scalar::all(0));
    for (const Outline& o : outlines) draw_outline(straight, o.p1, o.p2, o.colour, width);
    std::vector<cv::Mat> scratch;
    for (const int bands : {1, 2, 3, 8}) {
      cv::Mat banded(size, CV_8UC4, before);
      EXPECT_EQ(draw_outlines(banded, cv::Rect(), outlines, width, bands, scratch), area);
      EXPECT_EQ(cv::norm(banded, straight, cv::NORM_INF), 0)
          << "trial " << trial << ", " << bands << " bands";
    }
  }
}

// A tag file with these bounds, read back as a backend's query worker reads it.
std::shared_ptr<Tag> through_tag_file(const fs::path& folder, const std::string& uuid,
                                      const PortalBounds& bounds) {
  auto tag = make_tag(uuid, bounds);
  tag->power_image = cv::Mat::zeros(2, 2, CV_32F);
  tag->data_mask = cv::Mat::zeros(2, 2, CV_8U);
  tag->candidate_mask = cv::Mat::zeros(2, 2, CV_8U);
  tag->thumbnail = cv::Mat::zeros(2, 2, CV_8UC4);
  const std::vector<uint8_t> bytes = tag->to_flatbuffer();
  const fs::path path = folder / (uuid + ".tdt");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return load_tag_file(path.string(), false, nullptr, nullptr);
}

TEST_F(TagBbox, HostileBoundsFromTagFiles) {
  const PortalBounds hostile[] = {
      PortalBounds(kNaN, 60, 200, 600, 0, 0), PortalBounds(20, 60, 200, kNaN, 0, 0),
      PortalBounds(-kInf, kInf, 200, 600, 0, 0), PortalBounds(20, 60, -kInf, 600, 0, 0),
      PortalBounds(kNaN, kNaN, kNaN, kNaN, 0, 0)};
  int n = 0;
  for (const PortalBounds& bounds : hostile) {
    const std::string uuid = "h" + std::to_string(n++);
    auto tag = through_tag_file(root_, uuid, bounds);
    ASSERT_NE(tag, nullptr);
    backend_->insert_tag("c1", uuid, tag);
  }
  auto layer = make_layer();
  HeadlessImGui gui;
  MouseState mouse;
  mouse.set_mouse_pos(ImVec2(400, 40));
  mouse.set_released(true);
  gui.begin_through_popup();
  cv::Mat canvas;
  EXPECT_NO_THROW(canvas = draw(*layer, &mouse));
  gui.end_through_popup();
  EXPECT_EQ(lit(canvas), 0);
  EXPECT_EQ(layer->selected_tag(), nullptr);
}

TEST_F(TagBbox, LongTagUnderANarrowViewIsClampedNotWrapped) {
  // Time horizontal (direction 1) over 1 ms on 1920 columns; the tag starts mid-view and lasts a
  // day, so its end maps to 1.7e11 pixels. Rounded as it is, that end wraps to the far left.
  const double t0 = 1.7e9;
  const PortalBounds view(t0, t0 + 0.001, 0, 1080, -10, 30);
  auto tag =
      through_tag_file(root_, "long", PortalBounds(t0 + 0.0005, t0 + 86400.0, 270, 810, 0, 0));
  ASSERT_NE(tag, nullptr);
  backend_->insert_tag("c1", "long", tag);
  auto layer = make_layer();
  const cv::Mat canvas = draw(*layer, nullptr, 1, view, cv::Size(1920, 1080));
  const cv::Vec4b colour = as_pixel(default_draw_colour(0));
  EXPECT_EQ(canvas.at<cv::Vec4b>(540, 960), colour);  // the start edge
  for (const int row : {270, 810}) {
    EXPECT_EQ(canvas.at<cv::Vec4b>(row, 1200), colour);
    EXPECT_EQ(canvas.at<cv::Vec4b>(row, 1919), colour);
    EXPECT_EQ(cv::countNonZero(canvas.row(row).colRange(0, 955).reshape(1)), 0) << row;
  }
  EXPECT_EQ(cv::countNonZero(canvas.col(1919).rowRange(300, 780).reshape(1)), 0);
}

class TagBboxPopup : public TagBbox {
 protected:
  // One frame with a release at panel pixel `at`; returns the text the popup logged.
  std::string click(TagBboxLayer& layer, ImVec2 at) {
    MouseState mouse;
    mouse.set_origin(ImVec2(0, 0));
    mouse.set_mouse_pos(at);
    mouse.set_released(true);
    return frame(layer, &mouse);
  }
  std::string frame(TagBboxLayer& layer, MouseState* mouse) {
    gui_.begin_through_popup();
    draw(layer, mouse);
    return gui_.end_through_popup();
  }
  HeadlessImGui gui_;
};

TEST_F(TagBboxPopup, ClickStrictlyInsideALaterUuidWins) {
  backend_->insert_tag("c1", "b", make_tag("b", PortalBounds(20, 60, 200, 600, 0, 0)));
  backend_->insert_tag("c1", "a", make_tag("a", PortalBounds(10, 50, 100, 500, 0, 0)));
  auto layer = make_layer();
  click(*layer, ImVec2(200, 40));  // on b's left edge, inside a
  ASSERT_NE(layer->selected_tag(), nullptr);
  EXPECT_EQ(layer->selected_tag()->uuid, "a");
  layer = make_layer();
  click(*layer, ImVec2(100, 30));  // on a's left edge, outside b
  EXPECT_EQ(layer->selected_tag(), nullptr);
  click(*layer, ImVec2(300, 40));  // inside both
  ASSERT_NE(layer->selected_tag(), nullptr);
  EXPECT_EQ(layer->selected_tag()->uuid, "b");
  // A tag outside the view is not drawn, so a click where its box would be picks nothing.
  backend_->insert_tag("c1", "c", make_tag("c", PortalBounds(120, 160, 700, 900, 0, 0)));
  layer = make_layer();
  click(*layer, ImVec2(800, 140));
  EXPECT_EQ(layer->selected_tag(), nullptr);
  click(*layer, ImVec2(300, 40));
  // Without a release nothing is picked, and the popup stays with its tag.
  MouseState still;
  still.set_mouse_pos(ImVec2(150, 15));
  frame(*layer, &still);
  EXPECT_EQ(layer->selected_tag()->uuid, "b");
}

// A zoom or pan drag that ends over a box is no click on it: picking its tag would open the popup,
// which then takes the user's next click anywhere to close itself (the first click on the portal's
// controls after the drag did nothing). A click whose hand moved a few pixels still picks it.
TEST_F(TagBboxPopup, OnlyAClickPicksATagNotADragThatEndsOverIt) {
  backend_->insert_tag("c1", "a", make_tag("a", PortalBounds(10, 50, 100, 500, 0, 0)));
  const auto picks = [&](ImVec2 down, ImVec2 up) {
    auto layer = make_layer();
    MouseState mouse;
    mouse.set_origin(ImVec2(0, 0));
    mouse.set_down_pos(down);
    mouse.set_mouse_pos(up);
    mouse.set_released(true);
    mouse.set_up_pos(up);
    frame(*layer, &mouse);
    return layer->selected_tag() != nullptr;
  };
  EXPECT_FALSE(picks(ImVec2(700, 90), ImVec2(300, 40))) << "a zoom drag into the box";
  EXPECT_FALSE(picks(ImVec2(290, 40), ImVec2(300, 40))) << "ten pixels: a drag";
  EXPECT_TRUE(picks(ImVec2(300, 40), ImVec2(300, 40)));
  EXPECT_TRUE(picks(ImVec2(296, 43), ImVec2(300, 40))) << "a hand's jitter";
}

TEST_F(TagBboxPopup, InformationLines) {
  auto tag = make_tag("t-1", PortalBounds(1700000000.0, 1700000012.5, 1420.0e6, 1420.5e6, 0, 0));
  tag->secondary_id = 0;
  tag->up_votes = 7;
  tag->down_votes = 2;
  backend_->insert_tag("c1", "t", tag);
  // Drawn with the view of the tag itself.
  auto layer = make_layer();
  MouseState mouse;
  mouse.set_mouse_pos(ImVec2(500, 50));
  mouse.set_released(true);
  gui_.begin_through_popup();
  cv::Mat canvas = cv::Mat::zeros(100, 1000, CV_8UC4);
  layer->render_spec(0, PortalBounds(1699999990.0, 1700000020.0, 1419.5e6, 1421.0e6, 0, 1), &mouse,
                     canvas, nullptr);
  const std::string text = gui_.end_through_popup();
  ASSERT_NE(layer->selected_tag(), nullptr);
  const std::vector<std::string> lines = {
      "UUID: t-1",
      "Start Time: " + format_utc_datetime(1700000000.0),
      "Duration: 12.500 sec",
      "Center Freq: " + format_frequency(1420.25e6),
      "Bandwidth: " + format_frequency(0.5e6),
      "Primary Label: I don't know",
      "Secondary Label: " + config_->strings->primary_labels[0].secondary_labels.at(0).label,
      "Description: a whistle",
      "User: alice",
      "Created: " + format_utc_datetime(1700000000.0),
      "Updated: Never",
      std::string("Votes: 7 ") + ICON_FA_THUMBS_UP + " | 2 " + ICON_FA_THUMBS_DOWN,
      "Comments",
  };
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << text;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(TagBboxPopup, LabelIdsAndColours) {
  // Id 5 (the last label) and -1 share the colour stored under -1; id 9 has none.
  backend_->insert_tag("c1", "a", make_tag("a", PortalBounds(10, 40, 100, 300, 0, 0), 5));
  backend_->insert_tag("c1", "b", make_tag("b", PortalBounds(10, 40, 500, 700, 0, 0), -1));
  backend_->insert_tag("c1", "c", make_tag("c", PortalBounds(60, 90, 100, 300, 0, 0), 9));
  // A secondary id past its label's list shows no secondary line.
  auto other = make_tag("d", PortalBounds(60, 90, 500, 700, 0, 0), 0);
  other->secondary_id = 99;
  backend_->insert_tag("c1", "d", other);
  auto layer = make_layer();
  const cv::Vec4b last = as_pixel(default_draw_colour(-1));
  cv::Mat canvas = draw(*layer);
  EXPECT_EQ(canvas.at<cv::Vec4b>(25, 100), last);
  EXPECT_EQ(canvas.at<cv::Vec4b>(25, 500), last);
  EXPECT_EQ(cv::countNonZero(canvas.rowRange(55, 95).colRange(0, 400).reshape(1)), 0);

  std::string text = click(*layer, ImVec2(600, 25));
  EXPECT_NE(text.find("Primary Label: Other"), std::string::npos) << text;
  // Close the popup by its button: the selection goes with it.
  gui_.begin_through_popup();
  draw(*layer);
  ImGui::CloseCurrentPopup();
  gui_.end_through_popup();
  layer = make_layer();
  text = click(*layer, ImVec2(200, 75));
  EXPECT_NE(text.find("Primary Label: 9"), std::string::npos) << text;
  EXPECT_EQ(text.find("Secondary Label"), std::string::npos);
  layer = make_layer();
  text = click(*layer, ImVec2(600, 75));
  EXPECT_NE(text.find("Primary Label: I don't know"), std::string::npos) << text;
  EXPECT_EQ(text.find("Secondary Label"), std::string::npos);
}

TEST_F(TagBboxPopup, SettingsPopupListsTheLabelsLastOneUnderMinusOne) {
  auto layer = make_layer();
  gui_.begin();
  layer->show_popup();
  const std::string text = gui_.end();
  const std::vector<std::string> labels = {
      "Tag Bounding Box Layer", "I don't know",   "Interference", "Receiver Artifact",
      "Astrophysical",          "SETI Candidate", "Other",        "Line Width"};
  size_t at = 0;
  for (const std::string& label : labels) {
    const size_t found = text.find(label, at);
    ASSERT_NE(found, std::string::npos) << label << "\n" << text;
    at = found + label.size();
  }
  EXPECT_FALSE(fs::exists(config_file()));  // nothing changed, nothing written
}

// Backend workers save and insert tags while the layer draws every frame; run under
// ThreadSanitizer too. The last frame shows every tag saved before it.
TEST(TagBboxConcurrency, DrawingWhileWorkersAddTags) {
  test::ensure_explorer_loggers();
  struct Settings : test::ExplorerSettings {
    void TestBody() override {}
    using ExplorerSettings::SetUp;
    using ExplorerSettings::TearDown;
  } settings;
  settings.SetUp();
  {
    auto backend = FakeBackend::create();
    TagBboxLayer layer;
    std::string id = "c1";
    std::shared_ptr<BaseBackendClient> base = backend;
    layer.set_extra_field("collect_id", &id);
    layer.set_extra_field("backend", &base);
    layer.init();
    layer.set_default_colors();
    constexpr int kEach = 200;
    // Tag k is a one-pixel-high line at row k % 100 over its own columns.
    auto tag_for = [](int k) {
      const double row = (k % 100) + 0.25;
      const double col = 5.0 * (k / 100);
      return make_tag("t" + std::to_string(100000 + k),
                      PortalBounds(row, row + 0.5, col, col + 3, 0, 0));
    };
    std::thread saver([&] {
      for (int k = 0; k < kEach; ++k) backend->save_tag(tag_for(k));
    });
    std::thread inserter([&] {
      for (int k = kEach; k < 2 * kEach; ++k) {
        auto tag = tag_for(k);
        backend->insert_tag("c1", tag->uuid, tag);
      }
    });
    for (int frame = 0; frame < 1000; ++frame) {
      cv::Mat canvas = cv::Mat::zeros(100, 1000, CV_8UC4);
      layer.render_spec(0, kView, nullptr, canvas, nullptr);
    }
    saver.join();
    inserter.join();
    cv::Mat canvas = cv::Mat::zeros(100, 1000, CV_8UC4);
    layer.render_spec(0, kView, nullptr, canvas, nullptr);
    for (int k = 0; k < 2 * kEach; ++k) {
      const int row = k % 100;
      const int col = 5 * (k / 100) + 1;
      EXPECT_NE(canvas.at<cv::Vec4b>(row, col), cv::Vec4b(0, 0, 0, 0)) << k;
    }
  }
  settings.TearDown();
}

}  // namespace
}  // namespace tolvane
