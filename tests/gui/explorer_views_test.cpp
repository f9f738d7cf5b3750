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
#include "tolvane/client/frontend/spectral_portal.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/eula.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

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
};

TEST_F(StagedExplorerViews, ACollectionAndItsTagOpenAPortal) {
  const fs::path data = root_ / "data";
  const auto staged = testing::copy_staged_collection(data / "public");
  const LocalBackendConfig entry("disk", data.string(), false);

  // One tag saved beforehand, with a thumbnail.
  const std::string tag_uuid = save_tag(entry, staged.id);
  ASSERT_FALSE(tag_uuid.empty());
  {
    auto config = Config::config_struct();
    auto lock = Config::edit_lock();
    config->local_backends.push_back(entry);
  }

  Client client;
  ASSERT_TRUE(frames_until(client, [&] { return !client.startup().starting_up.load(); }));
  std::shared_ptr<BaseBackendClient> backend;
  {
    std::lock_guard lock(client.startup().backends_mutex);
    ASSERT_EQ(client.startup().backends.size(), 1u);
    backend = client.startup().backends.begin()->second;
  }
  ASSERT_TRUE(frames_until(client, [&] {
    return backend->get_query_status() == BackendStatus::FINISHED &&
           !backend->get_all_tags().empty();
  }));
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
            metadata.description + " - " + metadata.basename + " - disk");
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
  const fs::path data = root_ / "data";
  const auto staged = testing::copy_staged_collection(data / "public");
  const LocalBackendConfig entry("disk", data.string(), false);
  const std::string tag_uuid = save_tag(entry, staged.id);
  ASSERT_FALSE(tag_uuid.empty());
  {
    auto config = Config::config_struct();
    auto lock = Config::edit_lock();
    config->local_backends.push_back(entry);
  }
  Client client;
  ASSERT_TRUE(frames_until(client, [&] { return !client.startup().starting_up.load(); }));
  std::shared_ptr<BaseBackendClient> backend;
  {
    std::lock_guard lock(client.startup().backends_mutex);
    ASSERT_EQ(client.startup().backends.size(), 1u);
    backend = client.startup().backends.begin()->second;
  }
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
