// The Explorer's configuration window in the real window (run under Xvfb with Mesa and SDL's
// dummy audio driver): both backends tables with one row each, the "Initializing Backends..."
// popup that a switched-on HTTP backend brings up until its restarted start-up run has ended, and
// the local backends' removal popup.
// Screenshots go to build/test_output/gui_explorer_config/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_internal.h>
#include <unistd.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/settings/config_test_support.hpp"
#include "gui/client_frames.hpp"
#include "support/collection_builder.hpp"
#include "support/fake_backend.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/client.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/collection/collection_record_file.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/aws_login.hpp"
#include "tolvane/common/ui/eula.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;

const fs::path kOutput = fs::path(TOLVANE_BINARY_DIR) / "test_output" / "gui_explorer_config";

// Whether the window `title` was drawn in the last frame.
bool popup_shown(const char* title) {
  const ImGuiWindow* window = ImGui::FindWindowByName(title);
  return window != nullptr && window->Active;
}

using test::expect_not_uniform;

class ExplorerConfigWindow : public test::ExplorerShare {
 protected:
  void SetUp() override {
    ExplorerShare::SetUp();
    auto config = Config::config_struct();
    auto lock = Config::edit_lock();
    // One row in each table, neither started at first.
    LocalBackendConfig local;
    local.name = "drive";
    local.data_directory = (root_ / "drive").string();
    local.enable = false;
    config->local_backends.push_back(local);
    HttpBackendConfig http(false, "files.example", 8080, "", false, 5000);
    http.enable = false;
    config->http_backends.push_back(http);
    Config::write_instance();
    Eula(share_).set_explorer_accepted(true);
    // The public backend is there, so the restarted run does not wait for its login.
    std::lock_guard slot(tol_backend_mutex);
    tol_backend = std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>(
        "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"}));
  }
  void TearDown() override {
    {
      std::lock_guard slot(tol_backend_mutex);
      tol_backend.reset();
    }
    ExplorerShare::TearDown();
  }
};

TEST_F(ExplorerConfigWindow, TablesAndTheInitializingPopup) {
  std::shared_ptr<FakeBackend> held;
  ClientStartup::Factories factories = ClientStartup::default_factories();
  factories.http = [&](const HttpBackendConfig& entry) -> std::shared_ptr<BaseBackendClient> {
    held = FakeBackend::create({.name = entry.address, .provider = Provider::HTTP});
    held->hold_queries();  // the run waits for this query until the test lets it go
    return held;
  };
  Client client(std::move(factories));
  ASSERT_TRUE(test::frames_until(client, [&] { return !client.startup().starting_up.load(); }));

  client.configuration_open = true;
  const cv::Mat tables = test::frames_with_screenshot(client, 4, kOutput, "tables");
  expect_not_uniform(tables);
  EXPECT_TRUE(popup_shown("Configuration"));
  EXPECT_FALSE(popup_shown("Initializing Backends..."));

  // Switching the HTTP backend on restarts the start-up run; the popup shows while it runs.
  EXPECT_TRUE(client.config_window().click_http_status(0));
  const cv::Mat initializing = test::frames_with_screenshot(client, 4, kOutput, "initializing");
  expect_not_uniform(initializing);
  EXPECT_TRUE(popup_shown("Initializing Backends..."));

  ASSERT_TRUE(held);
  held->release_queries();
  ASSERT_TRUE(test::frames_until(client, [&] {
    return !client.startup().reinitializing_backends.load() && !client.init_backends_running();
  }));
  client.frame();
  client.frame();
  EXPECT_FALSE(popup_shown("Initializing Backends..."));
  EXPECT_TRUE(popup_shown("Configuration"));
  {
    std::lock_guard lock(client.startup().backends_mutex);
    EXPECT_EQ(client.startup().backends.count(crypto::md5_hex("files.example:8080")), 1u);
  }
  client.configuration_open = false;
  client.frame();
}

TEST_F(ExplorerConfigWindow, PublicLoginAskedForWhileTheWindowIsOpenShowsAfterIt) {
  {
    // No public backend, and a local backend that checks hashes: the start-up run asks for the
    // public login and waits for it.
    std::lock_guard slot(tol_backend_mutex);
    tol_backend.reset();
  }
  {
    auto config = Config::config_struct();
    auto lock = Config::edit_lock();
    fs::create_directories(root_ / "drive" / "public");
    config->local_backends[0].enable = true;
    config->local_backends[0].check_data_hash = true;
    Config::write_instance();
  }
  Client client;
  client.configuration_open = true;
  ASSERT_TRUE(
      test::frames_until(client, [&] { return client.startup().waiting_for_tol_backend(); }));
  for (int i = 0; i < 4; ++i) client.frame();
  // The configuration window stays; the request is not lost meanwhile.
  EXPECT_TRUE(popup_shown("Configuration"));
  EXPECT_TRUE(client.configuration_open);

  client.configuration_open = false;
  const cv::Mat shot = test::frames_with_screenshot(client, 4, kOutput, "public_login");
  expect_not_uniform(shot);
  EXPECT_TRUE(client.add_backend_dialog().has_page());
  EXPECT_TRUE(popup_shown(Config::config_struct()->strings->add_backend_label.c_str()));
}

TEST_F(ExplorerConfigWindow, RestartWhileTheRunWaitsForTheLoginNeverBlocksTheWindow) {
  std::shared_ptr<AwsBackendClient> public_backend;
  {
    std::lock_guard slot(tol_backend_mutex);
    public_backend = std::dynamic_pointer_cast<AwsBackendClient>(tol_backend);
    tol_backend.reset();  // no public backend yet: a run with an HTTP backend waits for its login
  }
  ClientStartup::Factories factories = ClientStartup::default_factories();
  factories.http = [](const HttpBackendConfig& entry) -> std::shared_ptr<BaseBackendClient> {
    return FakeBackend::create({.name = entry.address, .provider = Provider::HTTP});
  };
  Client client(std::move(factories));
  ASSERT_TRUE(test::frames_until(client, [&] { return !client.startup().starting_up.load(); }));

  // Switching the HTTP backend on starts a run that waits for the public login; the popup shows
  // the login page instead of a spinner.
  client.configuration_open = true;
  client.frame();
  EXPECT_TRUE(client.config_window().click_http_status(0));
  ASSERT_TRUE(
      test::frames_until(client, [&] { return client.startup().waiting_for_tol_backend(); }));
  const cv::Mat login = test::frames_with_screenshot(client, 4, kOutput, "login_in_initializing");
  expect_not_uniform(login);
  EXPECT_TRUE(popup_shown("Initializing Backends..."));
  EXPECT_TRUE(client.add_backend_dialog().has_page());

  // A second restart returns without waiting for the run, which waits for the login until the test
  // stores it below (the limit only guards against a hang), and is remembered.
  auto restart = std::async(std::launch::async, [&] { client.restart_init_backends(); });
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(client.init_backends_pending());

  // The login succeeds (as the dialog would store it); the waiting run ends, the remembered one
  // runs after it, and the popup goes.
  {
    std::lock_guard slot(tol_backend_mutex);
    tol_backend = public_backend;
    tol_backend_cv.notify_all();
  }
  ASSERT_TRUE(test::frames_until(client, [&] {
    return !client.init_backends_pending() && !client.init_backends_running() &&
           !client.startup().reinitializing_backends.load();
  }));
  client.frame();  // the popup closes itself in this frame
  client.frame();
  EXPECT_FALSE(client.init_backends_pending());
  EXPECT_FALSE(popup_shown("Initializing Backends..."));
  EXPECT_TRUE(popup_shown("Configuration"));
  std::lock_guard lock(client.startup().backends_mutex);
  EXPECT_EQ(client.startup().backends.count(crypto::md5_hex("files.example:8080")), 1u);
}

// The local removal popup of two backends, each holding one IQ collection (power and IQ chunks
// and indexes, the collection and identity files): opened for the first and ticked, then
// cancelled, then opened for the second. It offers every file of the collection and opens with
// nothing ticked. Screenshots removal_first_ticked and removal_second.
TEST_F(ExplorerConfigWindow, RemovalPopupOffersTheWholeCollectionAndOpensUnticked) {
  uintmax_t collection_bytes = 0;
  {
    auto config = Config::config_struct();
    auto lock = Config::edit_lock();
    uint32_t seed = 0;
    for (const char* name : {"first", "second"}) {
      const fs::path dir = root_ / name;
      const auto built =
          testing::build_collection(dir / "public", {.seed = ++seed, .with_iq = true});
      // Raw IQ is most of a real collection's bytes: its chunk file grown to 6 MB (nothing reads
      // past the last chunk).
      fs::resize_file(built.path(testing::CollectionFile::IQS0), 6'000'000);
      collection_bytes = 0;
      for (const auto& e : fs::directory_iterator(dir / "public")) {
        if (e.is_regular_file()) collection_bytes += e.file_size();
      }
      config->local_backends.emplace_back(name, dir.string(), false);
    }
    Config::write_instance();
  }
  Client client;
  ASSERT_TRUE(test::frames_until(client, [&] { return !client.startup().starting_up.load(); }));
  client.configuration_open = true;
  ConfigWindow& window = client.config_window();
  window.backend_removal_index = 1;
  window.show_delete_local_popup = true;
  test::frames_with_screenshot(client, 3, kOutput, "removal_first_open");
  window.local_removal_kinds().public_files = true;  // ticked by the user
  const cv::Mat first = test::frames_with_screenshot(client, 3, kOutput, "removal_first_ticked");
  expect_not_uniform(first);
  window.show_delete_local_popup = false;  // Cancel
  window.backend_removal_index = -1;
  test::frames_with_screenshot(client, 3, kOutput, "removal_cancelled");

  window.backend_removal_index = 2;
  window.show_delete_local_popup = true;
  const cv::Mat second = test::frames_with_screenshot(client, 4, kOutput, "removal_second");
  expect_not_uniform(second);
  EXPECT_TRUE(popup_shown("Delete Data Directory?"));
  const LocalFileKinds& kinds = window.local_removal_kinds();
  EXPECT_FALSE(kinds.downloads || kinds.public_files || kinds.prep || kinds.tags);
  EXPECT_EQ(window.local_removal_choices(Config::config_struct()->local_backends[2])[1],
            "Delete " + removal_size_text(collection_bytes) + " of Public Files?");
  window.show_delete_local_popup = false;
  window.backend_removal_index = -1;
  client.configuration_open = false;
  client.frame();
}

// --- Without the public backend, and with folders out of reach ---

bool backend_lists(Client& client, const std::string& name, size_t collections) {
  std::lock_guard lock(client.startup().backends_mutex);
  const auto it = client.startup().backends.find(crypto::md5_hex(name));
  return it != client.startup().backends.end() &&
         it->second->get_query_status() == BackendStatus::FINISHED &&
         it->second->get_tdcs().size() == collections;
}

// Two local backends with a collection each: "checked" checks its data hashes (the Engine's
// default), "plain" does not; no public backend, and the cloud out of reach.
class ExplorerOffline : public ExplorerConfigWindow {
 protected:
  void SetUp() override {
    ExplorerConfigWindow::SetUp();
    {
      std::lock_guard slot(tol_backend_mutex);
      tol_backend.reset();
    }
    setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);  // nothing listens there
    AwsLogin::form().enable_alpha_logs = false;
    auto config = Config::config_struct();
    auto lock = Config::edit_lock();
    config->local_backends.clear();
    uint32_t seed = 10;
    for (const auto& [name, check] : {std::pair{"checked", true}, std::pair{"plain", false}}) {
      built_.emplace(name, testing::build_collection(root_ / name / "public", {.seed = ++seed}));
      config->local_backends.emplace_back(name, (root_ / name).string(), check);
    }
    Config::write_instance();
  }
  void TearDown() override {
    unsetenv("AWS_ENDPOINT_URL");
    ExplorerConfigWindow::TearDown();
  }

  // The item of the backend's collection in the Engine's local collection records, as the Engine
  // leaves it once the collection is finished: with the digest of the collection file.
  void record_locally(const std::string& name) {
    using cloud::AttributeValue;
    const testing::BuiltCollection& made = built_.at(name);
    const fs::path records = Config::share_path() / kCollectionRecordsFolder;
    fs::create_directories(records);
    const cloud::AttributeMap item{{"uuid", AttributeValue::S(made.uuid)},
                                   {"collection_id", AttributeValue::S(made.id)},
                                   {"metadata", AttributeValue::M({})},
                                   {"plain_tdc_hash", AttributeValue::S(made.tdc_hash)}};
    std::ofstream(collection_record_path(records, made.uuid, made.id)) << cloud::to_json(item);
  }

  // Draws until the start-up run waits for the public login and its page shows.
  void until_login_page(Client& client) {
    ASSERT_TRUE(test::frames_until(client, [&] {
      return client.startup().waiting_for_tol_backend() && client.add_backend_dialog().has_page();
    }));
    client.frame();
    EXPECT_TRUE(popup_shown(Config::config_struct()->strings->add_backend_label.c_str()));
  }

  // The run has ended: "plain" lists its collection, "checked" waits for the public login.
  void expect_only_plain_started(Client& client, const std::string& shot) {
    ASSERT_TRUE(test::frames_until(client, [&] { return !client.startup().starting_up.load(); }))
        << "the start-up still waits for the public login";
    ASSERT_TRUE(test::frames_until(client, [&] { return backend_lists(client, "plain", 1); }));
    expect_not_uniform(test::frames_with_screenshot(client, 3, kOutput, shot));
    EXPECT_FALSE(backend_lists(client, "checked", 1));
    EXPECT_EQ(client.startup().waiting_for_public_login(ClientStartup::Kind::kLocal),
              std::vector<std::string>{"checked"});
    EXPECT_EQ(client.startup().startup_failure(ClientStartup::Kind::kLocal, "checked"),
              std::string(ClientStartup::kNeedsPublicLogin));
  }

  std::map<std::string, testing::BuiltCollection> built_;
};

// Cancel on the public login: the run starts "plain" and lists "checked" as not started; turning
// "Check Data Hashes" off for it in the configuration window starts it.
TEST_F(ExplorerOffline, CancelledLoginStartsTheOthersAndTheCheckCanBeTurnedOff) {
  Client client;
  until_login_page(client);
  auto page = std::dynamic_pointer_cast<AwsLogin>(client.add_backend_dialog().login_object());
  ASSERT_TRUE(page);
  page->press_cancel();  // the page's Cancel button
  expect_only_plain_started(client, "offline_cancelled");

  client.configuration_open = true;
  client.frame();
  EXPECT_TRUE(client.config_window().local_waiting(Config::config_struct()->local_backends[0]));
  bool changed = false;
  client.config_window().set_check_data_hash(0, false, changed);
  EXPECT_TRUE(changed);
  ASSERT_TRUE(test::frames_until(client, [&] { return backend_lists(client, "checked", 1); }));
  EXPECT_TRUE(client.startup().waiting_for_public_login(ClientStartup::Kind::kLocal).empty());
  client.configuration_open = false;
  client.frame();
  EXPECT_FALSE(Config::snapshot()->local_backends[0].check_data_hash);
}

// A collection that the Engine made without the cloud has its digest in the Engine's local
// records: after Cancel the backend that checks it starts too, and nothing waits for the login.
TEST_F(ExplorerOffline, CancelledLoginStartsABackendWhoseDigestsAreRecordedLocally) {
  record_locally("checked");
  Client client;
  until_login_page(client);
  auto page = std::dynamic_pointer_cast<AwsLogin>(client.add_backend_dialog().login_object());
  ASSERT_TRUE(page);
  page->press_cancel();
  ASSERT_TRUE(test::frames_until(client, [&] { return !client.startup().starting_up.load(); }))
      << "the start-up still waits for the public login";
  ASSERT_TRUE(test::frames_until(client, [&] {
    return backend_lists(client, "checked", 1) && backend_lists(client, "plain", 1);
  }));
  EXPECT_FALSE(client.startup().any_waiting_for_public_login());
  EXPECT_FALSE(client.startup().startup_failure(ClientStartup::Kind::kLocal, "checked"));
  expect_not_uniform(test::frames_with_screenshot(client, 3, kOutput, "offline_recorded"));
}

// A login that fails (no cloud answers), acknowledged with its OK button: the same start, and a
// later login starts the backend that waited for it.
TEST_F(ExplorerOffline, FailedLoginStartsTheOthersAndALaterLoginStartsTheRest) {
  Client client;
  until_login_page(client);
  auto page = std::dynamic_pointer_cast<AwsLogin>(client.add_backend_dialog().login_object());
  ASSERT_TRUE(page);
  page->press_next();  // Anonymous, against the unreachable cloud
  ASSERT_TRUE(test::frames_until(client, [&] {
    return page->authenticator && page->authenticator->get_login_state() == kLoginFailed;
  }));
  test::frames_with_screenshot(client, 2, kOutput, "offline_login_failed");
  // The OK button under the failure text of the "Add Backend" popup.
  const ImGuiWindow* popup =
      ImGui::FindWindowByName(Config::config_struct()->strings->add_backend_label.c_str());
  ASSERT_TRUE(popup != nullptr && popup->Active);
  const ImVec2 ok(popup->ContentRegionRect.Min.x + ImGui::GetStyle().FramePadding.x +
                      ImGui::CalcTextSize("OK").x * 0.5f,
                  popup->ContentRegionRect.Min.y + ImGui::GetTextLineHeightWithSpacing() +
                      ImGui::GetFrameHeight() * 0.5f);
  test::click_at(client, ok);
  EXPECT_FALSE(client.add_backend_dialog().has_page());
  expect_only_plain_started(client, "offline_failed");

  // The public backend logged in later (as the add-backend dialog stores it): "checked" starts.
  client.startup().add_logged_in_backend(
      std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>(
          "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"})));
  ASSERT_TRUE(test::frames_until(client, [&] {
    std::lock_guard lock(client.startup().backends_mutex);
    return client.startup().backends.count(crypto::md5_hex("checked")) != 0;
  }));
  EXPECT_TRUE(client.startup().waiting_for_public_login(ClientStartup::Kind::kLocal).empty());
}

// A started local backend whose data directory becomes unreachable afterwards (`make_unreachable`
// on its path): the configuration window opens, the removal popup shows the folder as unreachable
// with no choices, the window goes on drawing, and Remove takes the entry out of the settings.
void removal_of_unreachable_backend(Client& client, const fs::path& dir,
                                    const std::function<void()>& make_unreachable,
                                    const std::string& shot) {
  ASSERT_TRUE(test::frames_until(client, [&] { return backend_lists(client, "plain", 1); }));
  // Written after the start: the window's table takes its figures again when it opens.
  std::ofstream(dir / "public" / (std::string(32, 'c') + "-0.tds")) << std::string(5000, 'x');
  client.configuration_open = true;
  client.frame();
  const auto used = [] {
    const auto lock = Config::edit_lock();
    return Config::config_struct()->local_backends[1].used_bytes;
  };
  EXPECT_GE(used(), 5000u);
  client.configuration_open = false;
  client.frame();

  make_unreachable();
  client.configuration_open = true;
  ConfigWindow& window = client.config_window();
  window.backend_removal_index = 1;
  window.show_delete_local_popup = true;
  expect_not_uniform(test::frames_with_screenshot(client, 4, kOutput, shot));
  EXPECT_TRUE(popup_shown("Delete Data Directory?"));
  const LocalBackendConfig entry = [] {
    const auto lock = Config::edit_lock();
    return Config::config_struct()->local_backends[1];
  }();
  const auto lines = window.local_removal_lines(entry);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("cannot be read"), std::string::npos) << lines[1];
  int index = 1;
  EXPECT_TRUE(window.remove_local_backend(index));
  for (int i = 0; i < 3; ++i) client.frame();
  EXPECT_EQ(Config::config_struct()->local_backends.size(), 1u);
  client.configuration_open = false;
  client.frame();
}

class ExplorerUnreachable : public ExplorerOffline {
 protected:
  void SetUp() override {
    ExplorerOffline::SetUp();
    auto config = Config::config_struct();
    auto lock = Config::edit_lock();
    config->local_backends[0].check_data_hash = false;
    Config::write_instance();
  }
};

TEST_F(ExplorerUnreachable, RemovalPopupOnALinkLoop) {
  Client client;
  const fs::path dir = root_ / "plain";
  removal_of_unreachable_backend(
      client, dir,
      [&] {
        fs::rename(dir, root_ / "plain_moved");
        fs::create_directory_symlink(root_ / "plain_loop", dir);
        fs::create_directory_symlink(dir, root_ / "plain_loop");
      },
      "unreachable_loop");
}

TEST_F(ExplorerUnreachable, RemovalPopupOnADeniedFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a folder whatever its permissions";
  Client client;
  const fs::path dir = root_ / "plain";
  removal_of_unreachable_backend(
      client, dir, [&] { fs::permissions(dir, fs::perms::none); }, "unreachable_denied");
  fs::permissions(dir, fs::perms::owner_all);
}

}  // namespace
}  // namespace tolvane
