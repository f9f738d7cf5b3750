// A spectral portal shows the same pixels whichever backend serves the run's real collection: the
// display area after the first plane, through the local backend, the HTTP backend on the
// http_server fixture's nginx and the public cloud backend of the cloud_services fixture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/explorer_test_support.hpp"
#include "cloud/cloud_test_env.hpp"
#include "common/ui/headless_imgui.hpp"
#include "support/cloud_collections.hpp"
#include "support/local_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/staged_collection.hpp"
#include "tolvane/client/backends/http_authenticator.hpp"
#include "tolvane/client/backends/http_backend_client.hpp"
#include "tolvane/client/frontend/spectral_portal.hpp"
#include "tolvane/common/collection/tol_collection.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane_plugins::PortalBounds;

// The http_server fixture's state directory: it holds ports.env and the public folder that nginx
// serves.
const fs::path kHttpState = TOLVANE_HTTP_STATE_DIR;

// Returns the port on the first line that starts with PLAIN_PORT=, skipping that 11-character
// prefix, so PLAIN_PORT=8080 gives 8080. A missing file reads as no lines and ends in the throw.
int http_port() {
  std::ifstream in(kHttpState / "ports.env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PLAIN_PORT=", 0) == 0) return std::stoi(line.substr(11));
  }
  throw std::runtime_error("No PLAIN_PORT in ports.env: run the test through ctest");
}

// Copies of the portal's power and mask images, so they outlive the portal.
struct Shown {
  cv::Mat power;
  cv::Mat mask;
};

class StagedPortalBackends : public test::ExplorerSettings {
 protected:
  // SDL's disk audio driver writes audio to files in a scratch directory instead of playing it on
  // a device.
  void SetUp() override {
    ExplorerSettings::SetUp();
    audio_dir_ = std::make_unique<testing::ScratchDir>("audio");
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("TOLVANE_AUDIO_DISK_DIR", audio_dir_->str().c_str(), 1);
    // Each test serves its copy from a folder named after itself, which is removed first to clear
    // anything left from an earlier run.
    folder_ =
        "portal-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    http_dir_ = kHttpState / "public" / folder_;
    fs::remove_all(http_dir_);
    staged_ = testing::copy_staged_collection(http_dir_);
    // The collection table is reset before the login, so each test publishes its own item.
    testing::reset_tdc_table();
    cloud_ = testing::login_public_backend();
  }
  void TearDown() override {
    cloud_.reset();
    testing::clear_public_backend();
    fs::remove_all(http_dir_);
    ::unsetenv("SDL_AUDIODRIVER");
    ::unsetenv("TOLVANE_AUDIO_DISK_DIR");
    ExplorerSettings::TearDown();
  }

  // Waits up to 90 seconds for the query to leave LOADING, then requires FINISHED; the load worker
  // is joined before its status is checked.
  static void load(BaseBackendClient& b, const std::string& id) {
    b.query_tdcs();
    ASSERT_TRUE(
        cloud_test::wait_for([&] { return b.get_query_status() != BackendStatus::LOADING; }, 90s));
    ASSERT_EQ(b.get_query_status(), BackendStatus::FINISHED) << b.get_query_error();
    ASSERT_TRUE(b.load_collection(std::make_shared<CollectionROI>(id, PortalBounds())));
    b.join_load_collection_worker();
    ASSERT_EQ(b.get_load_status(), BackendStatus::FINISHED);
  }

  // The portal's display area once it shows the whole collection.
  Shown first_plane(const std::shared_ptr<BaseBackendClient>& backend) {
    HeadlessImGui imgui;
    MouseState mouse;
    auto collection = backend->get_collection(staged_.id);
    SpectralPortal portal(
        collection, backend, ImVec2(480, 400), ImVec2(480, 400), PortalBounds(),
        {.upload = [](const cv::Mat&, unsigned int& t) { t = 1; }, .remove = [](unsigned int) {}});
    // Draws at most 100 frames, stopping once the portal shows the collection's full bounds; after
    // each frame it waits up to 2 seconds for one more assembly.
    for (int frame = 0; frame < 100 && !portal.shows(collection->metadata->bounds); ++frame) {
      imgui.begin(700);
      portal.draw(mouse);
      imgui.end();
      portal.assembler().wait_for_assembled(portal.assembler().assembled_count() + 1, 2s);
    }
    EXPECT_TRUE(portal.shows(collection->metadata->bounds)) << backend->name;
    // The images are cloned so that they survive the portal and the imgui context, which are
    // destroyed on return.
    return {portal.display_area()->power.clone(), portal.display_area()->mask.clone()};
  }

  // The same through a local backend on a copy of its own.
  Shown local_first_plane() {
    // The local backend reads a copy in its own scratch directory, apart from the folder the HTTP
    // and cloud backends serve.
    testing::ScratchDir local_data("portal-local");
    testing::copy_staged_collection(local_data.path() / "public");
    testing::RealLocalBackend local(local_data.path(), false);
    EXPECT_EQ(local.query(), BackendStatus::FINISHED);
    local.load(staged_.id);
    return first_plane(local.client);
  }

  std::unique_ptr<testing::ScratchDir> audio_dir_;
  std::string folder_;
  fs::path http_dir_;
  testing::StagedCollection staged_;
  std::shared_ptr<AwsBackendClient> cloud_;
};

// Requires equal size and type and continuous storage, since memcmp compares total times elemSize
// bytes from each data pointer; a non-continuous image compares false.
bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

TEST_F(StagedPortalBackends, TheFirstPlaneIsTheSameOverLocalAndHttp) {
  const Shown on_disk = local_first_plane();
  ASSERT_FALSE(on_disk.power.empty());
  EXPECT_GT(cv::countNonZero(on_disk.mask), 0);
  // The HTTP backend checks its collection against the public backend's central digest.
  testing::publish(http_dir_, staged_.id, {.list_item = false});
  // The host is the loopback address with the fixture's plain port, and the test's folder as its
  // path.
  const std::string host = "127.0.0.1:" + std::to_string(http_port()) + "/" + folder_ + "/";
  HttpBackendConfig config(false, host, 80, "", false, 30000);
  auto http =
      std::make_shared<HttpBackendClient>(std::make_shared<HttpAuthenticator>(host), config);
  load(*http, staged_.id);
  const Shown over_http = first_plane(http);
  EXPECT_TRUE(same_bytes(over_http.power, on_disk.power));
  EXPECT_TRUE(same_bytes(over_http.mask, on_disk.mask));
}

TEST_F(StagedPortalBackends, TheFirstPlaneIsTheSameOverTheCloud) {
  const Shown on_disk = local_first_plane();
  // For the cloud, the staged collection is published with default options, unlike the HTTP case.
  testing::publish(http_dir_, staged_.id);
  load(*cloud_, staged_.id);
  const Shown from_cloud = first_plane(cloud_);
  EXPECT_TRUE(same_bytes(from_cloud.power, on_disk.power));
  EXPECT_TRUE(same_bytes(from_cloud.mask, on_disk.mask));
}

}  // namespace
}  // namespace tolvane
