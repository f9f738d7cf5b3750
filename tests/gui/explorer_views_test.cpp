// The Explorer's main view in the real window (Xvfb, Mesa, SDL's dummy audio driver) over a
// local backend holding a copy of the staged collection and one saved tag: the collection row and
// the tag with its thumbnail, then a click that loads the collection into a portal tab.
// Screenshots go to build/test_output/gui_explorer_views/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui_impl_glfw.h>
#include <imgui_internal.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/settings/config_test_support.hpp"
#include "gui/client_frames.hpp"
#include "portal_window.hpp"
#include "support/fake_backend.hpp"
#include "support/staged_collection.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/client.hpp"
#include "tolvane/client/frontend/display_area.hpp"
#include "tolvane/client/frontend/overlay_renderer.hpp"
#include "tolvane/client/frontend/spectral_portal.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/eula.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using tolvane_plugins::PortalBounds;

const fs::path kOutput = fs::path(TOLVANE_BINARY_DIR) / "test_output" / "gui_explorer_views";

cv::Mat frames_with_screenshot(Client& client, int frames, const std::string& name) {
  return tolvane::test::frames_with_screenshot(client, frames, kOutput, name);
}

void expect_drawn(const cv::Mat& shot) { test::expect_not_uniform(shot); }

using test::frames_until;

class StagedExplorerViews : public test::ExplorerShare {
 protected:
  void SetUp() override {
    ExplorerShare::SetUp();
    Eula(share_).set_explorer_accepted(true);
  }
  // Saves a tag with a thumbnail on the collection `id` of the local backend `entry`; its uuid, or
  // the empty text after a failure.
  static std::string save_tag(const LocalBackendConfig& entry, const std::string& id) {
    LocalBackendClient writer(std::make_shared<LocalAuthenticator>(entry.name), entry);
    writer.query_tdcs();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (writer.get_query_status() == BackendStatus::LOADING &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (writer.get_query_status() != BackendStatus::FINISHED) {
      ADD_FAILURE() << writer.get_query_error();
      return {};
    }
    auto metadata = writer.get_tdcs().at(id)->metadata;
    auto tag = std::make_shared<Tag>(generate_uuid(), entry.name, id, metadata->bounds, 0, 0,
                                     "tester", "Two tones", current_time_ms());
    tag->view_bounds = metadata->bounds;
    tag->thumbnail = cv::Mat(32, 32, CV_8UC4, cv::Scalar(0, 200, 255, 255));
    if (!writer.save_tag(tag)) {
      ADD_FAILURE() << "the tag was not saved";
      return {};
    }
    return tag->uuid;
  }
  // A copy of the staged collection in the local backend "disk" with one saved tag, put in the
  // settings; the tag's uuid, or the empty text after a failure.
  std::string stage_disk_with_tag() {
    const fs::path data = root_ / "data";
    staged_ = testing::copy_staged_collection(data / "public");
    const LocalBackendConfig entry("disk", data.string(), false);
    const std::string tag_uuid = save_tag(entry, staged_.id);
    auto config = Config::config_struct();
    auto lock = Config::edit_lock();
    config->local_backends.push_back(entry);
    return tag_uuid;
  }
  // The client's one backend once the start-up has ended; null (a failure added) otherwise.
  static std::shared_ptr<BaseBackendClient> started_backend(Client& client) {
    if (!frames_until(client, [&] { return !client.startup().starting_up.load(); })) {
      ADD_FAILURE() << "the start-up did not end";
      return nullptr;
    }
    std::lock_guard lock(client.startup().backends_mutex);
    if (client.startup().backends.size() != 1u) {
      ADD_FAILURE() << client.startup().backends.size() << " backends";
      return nullptr;
    }
    return client.startup().backends.begin()->second;
  }
  // Whether `backend`'s query has ended with its tags read, within the guard's time.
  static bool tags_listed(Client& client, BaseBackendClient& backend) {
    return frames_until(client, [&] {
      return backend.get_query_status() == BackendStatus::FINISHED &&
             !backend.get_all_tags().empty();
    });
  }

  testing::StagedCollection staged_;
};

TEST_F(StagedExplorerViews, ACollectionAndItsTagOpenAPortal) {
  // One tag saved beforehand, with a thumbnail.
  const std::string tag_uuid = stage_disk_with_tag();
  ASSERT_FALSE(tag_uuid.empty());
  const testing::StagedCollection& staged = staged_;

  Client client;
  const std::shared_ptr<BaseBackendClient> backend = started_backend(client);
  ASSERT_TRUE(backend);
  ASSERT_TRUE(tags_listed(client, *backend));
  const CollectionMap tdcs = backend->get_tdcs();
  ASSERT_EQ(tdcs.size(), 1u);
  const auto tags = backend->get_all_tags();
  ASSERT_EQ(tags.at(staged.id).count(tag_uuid), 1u);
  expect_drawn(frames_with_screenshot(client, 3, "collection_and_tag"));
  EXPECT_NE(tags.at(staged.id).at(tag_uuid)->thumbnail_texture, 0u);  // uploaded by the table

  // The row's click: loaded, then a portal tab.
  const auto& metadata = *tdcs.at(staged.id)->metadata;
  client_views::click_collection(*backend, metadata, client.portals, *get_logger("Client"));
  ASSERT_TRUE(frames_until(client, [&] { return client.portals.count(staged.id) != 0; }));
  EXPECT_EQ(client.portals.at(staged.id)->get_title(),
            "disk - " + metadata.description + " - " + metadata.basename);
  const cv::Mat shot = frames_with_screenshot(client, 3, "portal");
  expect_drawn(shot);

  // The portal goes on to draw its first plane (its audio sinks without a device under the dummy
  // driver): the tones' columns in the tab's spectrogram, where their frequencies lie in the
  // shown bounds. The spectrogram is the upper of the two large pictures.
  const std::shared_ptr<SpectralPortal> portal = client.portals.at(staged.id);
  ASSERT_TRUE(frames_until(client, [&] { return portal->shows(portal->current_bounds()); }));
  cv::Mat drawn;
  cv::Rect spec;
  client.frame([&] {
    drawn = test::read_back_buffer(client.get_window());
    for (const cv::Rect& r : portal_shot::picture_rects(ImGui::GetDrawData())) {
      if (r.width >= 100 && r.height >= 100 && (spec.empty() || r.y < spec.y)) spec = r;
    }
  });
  cv::imwrite((kOutput / "portal_first_plane.png").string(), drawn);
  ASSERT_FALSE(spec.empty());
  const auto area = portal->display_area();
  ASSERT_EQ(area->time_direction, 0);
  EXPECT_EQ(spec.size(), area->power.size());
  const std::vector<double> columns = portal_shot::bright_lines(drawn(spec), true);
  const std::vector<double> tones = portal_shot::staged_tone_freqs(*tdcs.at(staged.id));
  ASSERT_EQ(columns.size(), tones.size()) << ::testing::PrintToString(columns);
  for (size_t i = 0; i < tones.size(); ++i) {
    EXPECT_NEAR(columns[i], portal_shot::freq_position(tones[i], area->bounds, 0, spec.size()),
                3.0);
  }
}

// --- Text over an open portal ---

// A click of the left button at `at` (window pixels) as the window's back end sees one: the
// pointer moved there, pressed for one frame and released in the next.
void click_at(Client& client, ImVec2 at) {
  GLFWwindow* window = client.get_window();
  glfwSetCursorPos(window, at.x, at.y);
  ImGui_ImplGlfw_CursorEnterCallback(window, GLFW_TRUE);
  ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
  client.frame();
  client.frame();
}

// The place of the window `name` in the last frame (empty when it was not drawn), within `shot`.
cv::Rect window_rect(const char* name, const cv::Mat& shot) {
  const ImGuiWindow* window = ImGui::FindWindowByName(name);
  if (window == nullptr || !window->WasActive) return {};
  const cv::Rect r(static_cast<int>(window->Pos.x), static_cast<int>(window->Pos.y),
                   static_cast<int>(window->Size.x), static_cast<int>(window->Size.y));
  return r & cv::Rect(0, 0, shot.cols, shot.rows);
}

// Where `region` of `shot` has the style's text colour (each channel within 24): 255, else 0.
cv::Mat text_pixels(const cv::Mat& shot, const cv::Rect& region) {
  const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_Text];
  const double b = c.z * 255.0, g = c.y * 255.0, r = c.x * 255.0;
  cv::Mat text;
  cv::inRange(shot(region), cv::Scalar(b - 24, g - 24, r - 24, 0),
              cv::Scalar(b + 24, g + 24, r + 24, 255), text);
  return text;
}

// The longest horizontal run, in pixels, of the text colour in `region` of `shot`. Blended text
// has gaps between its glyphs and soft edges; text drawn without blending is a solid block of its
// glyphs' quads, words wide.
int longest_text_run(const cv::Mat& shot, const cv::Rect& region) {
  const cv::Mat text = text_pixels(shot, region);
  int longest = 0;
  for (int y = 0; y < text.rows; ++y) {
    int run = 0;
    for (int x = 0; x < text.cols; ++x) {
      run = text.at<uint8_t>(y, x) != 0 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  return longest;
}

// The pixels of `region` that are text in one shot and not in the other.
int text_differences(const cv::Mat& a, const cv::Mat& b, const cv::Rect& region) {
  return cv::countNonZero(text_pixels(a, region) != text_pixels(b, region));
}

// Every text of the window reads as text while a portal is open: the backends' tables, the
// menu, the Candidate Tags window, the processing popup and a modal over the whole window. The
// portal's pictures are drawn without blending; the state must come back for all that follows,
// whatever item ends the portal's table column.
TEST_F(StagedExplorerViews, TextStaysTextWithAPortalOpen) {
  ASSERT_FALSE(stage_disk_with_tag().empty());
  const testing::StagedCollection& staged = staged_;
  Client client;
  const std::shared_ptr<BaseBackendClient> backend = started_backend(client);
  ASSERT_TRUE(backend);
  ASSERT_TRUE(tags_listed(client, *backend));
  const float glyph = ImGui::GetFontSize();
  const ImGuiWindow* main_window = ImGui::FindWindowByName("Tolvane");
  ASSERT_NE(main_window, nullptr);
  const ImRect bar = main_window->MenuBarRect();
  const ImVec2 tools(
      bar.Min.x + ImGui::GetStyle().WindowPadding.x + ImGui::CalcTextSize("Tools").x * 0.5f,
      (bar.Min.y + bar.Max.y) * 0.5f);
  const ImVec2 nowhere(bar.Max.x - 4.0f, bar.Max.y + 4.0f);  // the main table's header line

  // What no portal hides: the backend column with both tables, then the Tools menu over it.
  const cv::Mat plain = frames_with_screenshot(client, 3, "text_no_portal");
  // The portal makes the main window scroll: its scroll bar narrows the column by a few pixels,
  // which moves the column's right edge and shortens the collections table's scroll grab; the
  // text stays where it was.
  const cv::Rect backends(0, static_cast<int>(bar.Max.y), plain.cols * 3 / 10,
                          plain.rows - static_cast<int>(bar.Max.y));
  click_at(client, tools);
  const cv::Mat plain_menu = frames_with_screenshot(client, 2, "text_no_portal_menu");
  const cv::Rect menu = window_rect("##Menu_00", plain_menu);
  ASSERT_FALSE(menu.empty());
  click_at(client, nowhere);

  const CollectionMap tdcs = backend->get_tdcs();
  const auto& metadata = *tdcs.at(staged.id)->metadata;
  client_views::click_collection(*backend, metadata, client.portals, *get_logger("Client"));
  ASSERT_TRUE(frames_until(client, [&] { return client.portals.count(staged.id) != 0; }));
  const std::shared_ptr<SpectralPortal> portal = client.portals.at(staged.id);
  ASSERT_TRUE(frames_until(client, [&] { return portal->shows(portal->current_bounds()); }));
  const cv::Mat open = frames_with_screenshot(client, 3, "text_portal");
  EXPECT_LE(longest_text_run(open, backends), glyph);
  EXPECT_EQ(text_differences(open, plain, backends), 0)
      << "the backend column's text changed when the portal opened";
  click_at(client, tools);
  const cv::Mat open_menu = frames_with_screenshot(client, 2, "text_portal_menu");
  ASSERT_EQ(window_rect("##Menu_00", open_menu), menu);
  EXPECT_LE(longest_text_run(open_menu, menu), glyph);
  EXPECT_EQ(cv::norm(open_menu(menu), plain_menu(menu), cv::NORM_INF), 0.0)
      << "the menu looks different when the portal is open";
  click_at(client, nowhere);

  // A candidate tag of a short, narrow region in the middle opens the Candidate Tags window; its
  // Start opens the processing popup.
  OverlayRenderer& renderer = portal->renderer();
  const PortalBounds view = portal->current_bounds();
  const double t = (view.time_min + view.time_max) / 2, f = (view.freq_min + view.freq_max) / 2;
  const PortalBounds region(t, t + 0.01, f - 2000.0, f + 2000.0, view.power_min, view.power_max);
  renderer.send_candidate_tag(region, view, portal->time_direction(), cv::Mat(), 1, 1);
  const cv::Mat candidates = frames_with_screenshot(client, 3, "text_candidate_tags");
  const cv::Rect candidate_window = window_rect("Candidate Tags", candidates);
  ASSERT_FALSE(candidate_window.empty());
  EXPECT_LE(longest_text_run(candidates, candidate_window), glyph);
  EXPECT_LE(longest_text_run(candidates, backends), glyph);

  renderer.press_window_button(OverlayRenderer::WindowButton::start);
  const cv::Mat processing = frames_with_screenshot(client, 3, "text_processing_popup");
  const cv::Rect processing_popup = window_rect("Processing Raw Data", processing);
  ASSERT_FALSE(processing_popup.empty());
  EXPECT_LE(longest_text_run(processing, processing_popup), glyph);

  // The portal's modal over everything: the dimming lets the pictures show through.
  portal_full_functionality_requested.store(true);
  const cv::Mat modal = frames_with_screenshot(client, 3, "text_modal");
  const cv::Rect modal_window = window_rect("Enable Full Functionality", modal);
  ASSERT_FALSE(modal_window.empty());
  EXPECT_LE(longest_text_run(modal, modal_window), glyph);
  cv::Rect spec;
  for (const cv::Rect& r : portal_shot::picture_rects(ImGui::GetDrawData())) {
    if (r.width >= 100 && r.height >= 100 && (spec.empty() || r.y < spec.y)) spec = r;
  }
  ASSERT_FALSE(spec.empty());
  // Where no window lies over the spectrogram: right of the two windows.
  const int right = std::max(candidate_window.br().x, modal_window.br().x);
  const cv::Rect uncovered = spec & cv::Rect(right, 0, modal.cols - right, modal.rows);
  ASSERT_GT(uncovered.width, 20);
  cv::Scalar mean, deviation;
  cv::meanStdDev(modal(uncovered), mean, deviation);
  EXPECT_GT(deviation[0] + deviation[1] + deviation[2], 3.0) << "the dimming hides the portal";
  portal_full_functionality_requested.store(false);
}

// The "Loading collection..." popup opens on the load's change and closes itself in the first
// frame after the load; the portal follows. A failed load holds its popup until "OK".
TEST_F(StagedExplorerViews, TheLoadingPopupClosesWhenTheLoadEnds) {
  {
    auto config = Config::config_struct();
    auto lock = Config::edit_lock();
    LocalBackendConfig entry("fake", (root_ / "none").string(), false);
    entry.enable = true;
    config->local_backends.push_back(entry);
  }
  std::shared_ptr<testing::FakeBackend> fake;
  auto factories = ClientStartup::default_factories();
  factories.local = [&fake](const LocalBackendConfig& entry) -> std::shared_ptr<BaseBackendClient> {
    fake = testing::FakeBackend::create({.name = entry.name});
    fake->set_listing({testing::make_collection("c1"), testing::make_collection("c2")});
    return fake;
  };
  Client client(factories);
  ASSERT_TRUE(frames_until(client, [&] { return !client.startup().starting_up.load(); }));
  ASSERT_TRUE(fake);
  ASSERT_TRUE(
      frames_until(client, [&] { return fake->get_query_status() == BackendStatus::FINISHED; }));
  client.frame();
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);

  fake->hold_loads();
  const auto tdcs = fake->get_tdcs();
  client_views::click_collection(*fake, *tdcs.at("c1")->metadata, client.portals,
                                 *get_logger("Client"));
  client.frame();
  client.frame();
  ASSERT_EQ(GImGui->OpenPopupStack.Size, 1);
  ASSERT_NE(GImGui->OpenPopupStack[0].Window, nullptr);
  EXPECT_STREQ(GImGui->OpenPopupStack[0].Window->Name, "Loading collection...");
  expect_drawn(frames_with_screenshot(client, 2, "loading_collection"));
  fake->release_loads();
  fake->wait_for_load();
  client.frame();
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
  EXPECT_EQ(client.portals.count("c1"), 1u);

  fake->set_load_outcome(testing::FakeBackend::LoadOutcome::FAIL, "Disk on fire");
  client_views::click_collection(*fake, *tdcs.at("c2")->metadata, client.portals,
                                 *get_logger("Client"));
  fake->wait_for_load();
  expect_drawn(frames_with_screenshot(client, 3, "load_error"));
  ASSERT_EQ(GImGui->OpenPopupStack.Size, 1);
  ASSERT_NE(GImGui->OpenPopupStack[0].Window, nullptr);
  EXPECT_STREQ(GImGui->OpenPopupStack[0].Window->Name, "Error loading collection...");
  EXPECT_EQ(client.portals.count("c2"), 0u);
  std::shared_ptr<CollectionROI> roi;
  ASSERT_TRUE(fake->get_loaded_roi(roi));  // held until "OK"
  EXPECT_EQ(roi->label, "Disk on fire");
}

// The textures of tag thumbnails are GL textures of the window's context: a rescan replaces the
// tags, and the next frame deletes the old tags' textures while the new tags get theirs. Without
// the deletion every rescan would keep one more texture per tag for the session.
TEST_F(StagedExplorerViews, RescannedTagsDeleteTheirThumbnailTextures) {
  const std::string tag_uuid = stage_disk_with_tag();
  ASSERT_FALSE(tag_uuid.empty());
  const testing::StagedCollection& staged = staged_;
  Client client;
  const std::shared_ptr<BaseBackendClient> backend = started_backend(client);
  ASSERT_TRUE(backend);
  // The tag as the backend holds it now, and its texture (0 until the table uploaded it).
  const auto current_tag = [&]() -> std::shared_ptr<Tag> {
    const TagMap tags = backend->get_tags(staged.id);
    const auto it = tags.find(tag_uuid);
    return it == tags.end() ? nullptr : it->second;
  };
  const auto texture_of = [&] {
    const auto tag = current_tag();
    return tag ? tag->thumbnail_texture : 0u;
  };
  // The names in use among the first thousands: the window's own textures and the thumbnail's.
  const auto live_textures = [] {
    size_t n = 0;
    for (GLuint name = 1; name <= 4096; ++name) n += glIsTexture(name) == GL_TRUE ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(frames_until(client, [&] {
    return backend->get_query_status() == BackendStatus::FINISHED && texture_of() != 0;
  }));
  client.frame();
  const size_t live_before = live_textures();

  std::set<GLuint> old_names;
  for (int scan = 0; scan < 3; ++scan) {
    const GLuint old_name = texture_of();
    ASSERT_EQ(glIsTexture(old_name), GL_TRUE);
    old_names.insert(old_name);
    std::weak_ptr<Tag> old_tag = current_tag();
    backend->query_tdcs();
    // The rescan's new tag has its texture, and nothing holds the old one any more.
    ASSERT_TRUE(frames_until(client,
                             [&] {
                               return backend->get_query_status() == BackendStatus::FINISHED &&
                                      old_tag.expired() && texture_of() != 0;
                             }))
        << "scan " << scan;
    client.frame();  // deletes what the last frame left unused
    const GLuint new_name = texture_of();
    EXPECT_EQ(glIsTexture(new_name), GL_TRUE) << "scan " << scan;
    // A deleted name may be handed out again, to the new thumbnail; no other old name is a
    // texture.
    for (const GLuint name : old_names) {
      if (name != new_name) {
        EXPECT_EQ(glIsTexture(name), GL_FALSE) << "name " << name;
      }
    }
  }
  EXPECT_EQ(live_textures(), live_before);
}

}  // namespace
}  // namespace tolvane
