// The spectrogram assembler over the run's real collection served by the loopback nginx of the
// http_server fixture: the same views as through the local backend, plane for plane, and a stop
// during an assembly from the slow server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "client/frontend/staged_iq.hpp"
#include "client/frontend/staged_views.hpp"
#include "cloud/cloud_test_env.hpp"
#include "common/settings/config_test_support.hpp"
#include "support/cloud_collections.hpp"
#include "support/fake_backend.hpp"
#include "support/local_backend.hpp"
#include "support/staged_collection.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/http_authenticator.hpp"
#include "tolvane/client/backends/http_backend_client.hpp"
#include "tolvane/client/frontend/accept_tag_handler.hpp"
#include "tolvane/client/frontend/candidate_tags_window.hpp"
#include "tolvane/common/cloud/cloud_layer.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::viewer_logs;

const fs::path kHttpState = TOLVANE_HTTP_STATE_DIR;

// Finds a server's port in ports.env by its key. The first line that starts with the key and "="
// gives the number after it: for server "SLOW_PORT" the parse starts at index 9 + 1 = 10, so
// "SLOW_PORT=8083" gives 8083. It throws when no line matches, which includes a missing file.
int port_of(const std::string& server) {
  std::ifstream in(kHttpState / "ports.env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(server + "=", 0) == 0) return std::stoi(line.substr(server.size() + 1));
  }
  throw std::runtime_error("No " + server + " in ports.env: run the test through ctest");
}

// Each case serves a fresh copy of the staged collection, published with its central digest, from
// a folder named after the case under the nginx document root. It also builds HTTP clients whose
// base URL points into that folder.
class StagedHttpAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    layer = cloud::acquire_cloud_layer();
    register_explorer_loggers();
    create_loggers();
    // The folder takes the current test's name, so cases neither share nor overwrite each other's
    // files, and TearDown removes the folder again.
    folder = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir = kHttpState / "public" / folder;
    // A folder left over from an earlier run is removed before the copy.
    fs::remove_all(dir);
    staged = testing::copy_staged_collection(dir);
    testing::login_public_backend();
    testing::publish(dir, staged.id, {.central = testing::CentralItem::DIGEST, .list_item = false});
  }
  void TearDown() override {
    testing::clear_public_backend();
    fs::remove_all(dir);
  }

  // The folder in the host string makes the base URL land in this case's folder. timeout_ms is the
  // client's time-out, 1000 for the slow server below and 30000 elsewhere.
  std::shared_ptr<HttpBackendClient> make(const std::string& server, int32_t timeout_ms) {
    const std::string host = fmt::format("127.0.0.1:{}/{}/", port_of(server), folder);
    HttpBackendConfig config(false, host, 80, "", false, timeout_ms);
    return std::make_shared<HttpBackendClient>(std::make_shared<HttpAuthenticator>(host), config);
  }
  // Runs a query and a load to completion. The query is polled for up to 90 s until it leaves
  // LOADING and must end FINISHED. The load covers the whole collection with default portal
  // bounds, and its worker is joined before the status is read, so the status is final. An ASSERT
  // here returns from this helper only, so the calling test continues after a failure.
  void load(HttpBackendClient& b) {
    b.query_tdcs();
    ASSERT_TRUE(cloud_test::wait_for([&] { return b.get_query_status() != BackendStatus::LOADING; },
                                     std::chrono::seconds(90)));
    ASSERT_EQ(b.get_query_status(), BackendStatus::FINISHED) << b.get_query_error();
    ASSERT_TRUE(b.load_collection(
        std::make_shared<CollectionROI>(staged.id, tolvane_plugins::PortalBounds())));
    b.join_load_collection_worker();
    ASSERT_EQ(b.get_load_status(), BackendStatus::FINISHED);
  }

  // The cloud layer reference is held for the whole case.
  cloud::CloudLayerRef layer;
  std::string folder;
  fs::path dir;
  testing::StagedCollection staged;
};

TEST_F(StagedHttpAssembly, ViewsEqualThoseOfTheLocalBackendByteForByte) {
  auto http = make("PLAIN_PORT", 30000);
  load(*http);
  // The local backend wants a folder named "public": the copy's own folder is served by nginx.
  const fs::path local_data = dir.parent_path() / (folder + "-local");
  // A reference copy left from an earlier run is removed before copying again.
  fs::remove_all(local_data);
  testing::copy_staged_collection(local_data / "public");
  // The reference backend reads the same staged collection straight from disk.
  testing::RealLocalBackend reference(local_data, false);
  ASSERT_EQ(reference.query(), BackendStatus::FINISHED);
  reference.load(staged.id);
  const auto metadata = http->get_collection(staged.id)->metadata;
  // The viewer log is cleared, so the check after the loop sees only the messages of these
  // assemblies.
  viewer_logs().clear();
  // Each view is assembled through both backends. The slice description and the power and mask
  // planes must match, and over HTTP at least one listed tile must be placed, so two empty results
  // cannot pass.
  for (const auto& view : testing::staged_views(*metadata)) {
    SCOPED_TRACE(view.to_string());
    const auto over_http = testing::assemble_view(http, staged.id, view);
    const auto on_disk = testing::assemble_view(reference.client, staged.id, view);
    EXPECT_EQ(over_http.slice.describe(), on_disk.slice.describe());
    EXPECT_TRUE(testing::same_bytes(over_http.power, on_disk.power));
    EXPECT_TRUE(testing::same_bytes(over_http.mask, on_disk.mask));
    EXPECT_GT(testing::expect_listed_tiles_placed(http, staged.id, over_http), 0);
  }
  // The trailing space in "error " is part of the text searched for.
  EXPECT_FALSE(viewer_logs().contains("error ")) << viewer_logs().text();
  fs::remove_all(local_data);
}

// IQ extraction over HTTP gives the samples of the local backend, bit for bit.
TEST_F(StagedHttpAssembly, IqSamplesEqualThoseOfTheLocalBackend) {
  auto http = make("PLAIN_PORT", 30000);
  load(*http);
  const fs::path local_data = dir.parent_path() / (folder + "-local");
  fs::remove_all(local_data);
  testing::copy_staged_collection(local_data / "public");
  testing::RealLocalBackend reference(local_data, false);
  ASSERT_EQ(reference.query(), BackendStatus::FINISHED);
  reference.load(staged.id);
  const auto m = http->get_collection(staged.id)->metadata;
  // The region spans 20% to 80% of front end 0's time range and 100 kHz either side of the channel
  // centre; for times 0 to 10 s that is 2 to 8 s.
  const ValueRange& t = m->frontEndSettings.at(0).timeSec;
  const double centre = testing::channel_centre(*m, 0, 1);
  const auto b = testing::iq_region(t.min + 0.2 * (t.max - t.min), t.min + 0.8 * (t.max - t.min),
                                    centre - 100000.0, centre + 100000.0);
  const ExtractedIQ over_http = testing::extract_region(http, staged.id, b);
  const ExtractedIQ on_disk = testing::extract_region(reference.client, staged.id, b);
  ASSERT_TRUE(over_http.valid);
  ASSERT_TRUE(on_disk.valid);
  // Samples are compared channel by channel with exact equality. The tone power check that follows
  // shows that channel 0 holds the expected tone rather than silence.
  EXPECT_EQ(over_http.samples, on_disk.samples);
  EXPECT_GT(testing::tone_power(over_http.samples[0], 0, over_http.samples[0].size(),
                                testing::kToneChannel1Pol0, over_http.bandwidth),
            0.0);
  fs::remove_all(local_data);
}

// The slow server sends 10 bytes a second: a stop during the assembly ends the tile loop after
// the fetch in progress, which the backend gives up after timeout_ms without progress (its
// watchdog, or libcurl's low-speed limit, whichever looks first), instead of waiting for the
// whole tile or fetching more.
TEST_F(StagedHttpAssembly, AStopDuringASlowFetchJoinsWithinTheBackendsTimeout) {
  auto capture = std::make_shared<cloud_test::CaptureSink>();
  // The capture sink collects log lines, so the reason the fetch ended can be checked below.
  add_upload_sink(capture);  // the backends' loggers: why the fetch ended
  auto fast = make("PLAIN_PORT", 30000);
  load(*fast);
  // A 1000 ms limit for the slow client keeps the wait for the fetch in progress short.
  constexpr int32_t kTimeoutMs = 1000;
  // The fake forwards to the fast client, which has already loaded, while its chunk fetches go to
  // the slow server.
  auto fake = testing::FakeBackend::create_forwarding(fast);
  fake->set_chunk_backend(make("SLOW_PORT", kTimeoutMs));
  testing::CallHold reached;
  // The hook passes the hold on the fake's calls, and the stop below is requested only once the
  // hold has been passed.
  fake->set_call_hook([&](testing::FakeBackend::Call, const std::string&) { reached.pass(); });
  fake->query_tdcs();
  fake->wait_for_query();
  ASSERT_TRUE(fake->load_collection(
      std::make_shared<CollectionROI>(staged.id, tolvane_plugins::PortalBounds())));
  fake->wait_for_load();
  viewer_logs();
  // The assembler works at 480 by 400 over the fake, and requesting the collection's full bounds
  // starts its tile loop.
  TDSAssembler a(fake, staged.id, {480, 400}, testing::unique_name("slow"));
  a.request_portal_bounds(fast->get_collection(staged.id)->metadata->bounds);
  ASSERT_TRUE(reached.wait_reached(1));
  const auto start = Clock::now();
  a.request_stop();
  a.join();
  // Only a guard against a hang: the fetch's end and the count of fetches show the stop.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  // At most two GET_TDS calls shows that the tile loop stopped fetching after the stop.
  EXPECT_LE(fake->call_count(testing::FakeBackend::Call::GET_TDS), 2);
  const std::string failed = "[error] Failed to perform HTTP request: ";
  // "no data for 1000 ms" is the text for kTimeoutMs = 1000, and "Timeout was reached" is the
  // other way the fetch can end; either one passes.
  EXPECT_TRUE(capture->contains(failed + "no data for " + std::to_string(kTimeoutMs) + " ms") ||
              capture->contains(failed + "Timeout was reached"))
      << capture->text();
}

// The HTTP backend cannot save tags: an accepted candidate fails and stays in the window, selected.
class StagedHttpAcceptTag : public StagedHttpAssembly {
 protected:
  // A private share folder under the temp directory, named with a fresh UUID, is set as
  // TOLVANE_SHARE before the settings without backends are made and before the base SetUp runs.
  void SetUp() override {
    share = fs::temp_directory_path() / ("tolvane-test-" + generate_uuid());
    ::setenv("TOLVANE_SHARE", (share / "share").string().c_str(), 1);
    tolvane_test::settings_without_backends();
    StagedHttpAssembly::SetUp();
  }
  // TearDown undoes SetUp in reverse order: the base teardown runs, the config instance is
  // destroyed, the variable is unset, and the share folder is removed.
  void TearDown() override {
    StagedHttpAssembly::TearDown();
    Config::destroy_instance();
    ::unsetenv("TOLVANE_SHARE");
    fs::remove_all(share);
  }
  fs::path share;
};

TEST_F(StagedHttpAcceptTag, ACandidateFailsAndStaysSelected) {
  auto http = make("PLAIN_PORT", 30000);
  load(*http);
  auto collection = http->get_collection(staged.id);
  auto c = std::make_shared<CandidateTag>();
  c->uuid = generate_uuid();
  c->collect_id = staged.id;
  c->view_bounds = collection->metadata->bounds;
  c->tag_bounds = c->view_bounds;
  // A 200 by 320 mask of all 255 marks the whole view as the tag.
  c->mask = cv::Mat(200, 320, CV_8U, cv::Scalar(255));
  AcceptTagHandler handler(http, collection, std::chrono::seconds(120));
  handler.accept(c);
  // Up to five minutes are allowed until no candidate is left; the candidate must then count as
  // failed, not saved.
  ASSERT_TRUE(
      cloud_test::wait_for([&] { return handler.get_num_left() == 0; }, std::chrono::minutes(5)));
  EXPECT_EQ(handler.get_num_saved(), 0u);
  ASSERT_EQ(handler.get_num_failed(), 1u);
  CandidateTagQueue queue;
  queue.candidates.push_back(c);
  // The handler's outcomes are applied to the queue: the failed candidate stays in it and is
  // marked selected.
  collect_outcomes(queue, handler);
  ASSERT_EQ(queue.candidates.size(), 1u);
  EXPECT_TRUE(queue.candidates.front()->selected);
}

}  // namespace
}  // namespace tolvane
