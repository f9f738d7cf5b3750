// The Explorer's window object in the real window (run under Xvfb with Mesa and SDL's dummy
// audio driver): the agreement screen and its decline, the settings-problem view, the start screen
// giving way to the main view, the empty backend column's "+", a resting window woken by a started
// backend, and the display size written once per resize. Screenshots go to
// build/test_output/gui_explorer/.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui_internal.h>
#include <yaml-cpp/yaml.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/settings/config_test_support.hpp"
#include "gui/client_frames.hpp"
#include "gui/resting_window.hpp"
#include "support/collection_builder.hpp"
#include "support/fake_backend.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/client.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/aws_login.hpp"
#include "tolvane/common/ui/eula.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

namespace {

namespace fs = std::filesystem;

const fs::path kOutput = fs::path(TOLVANE_BINARY_DIR) / "test_output" / "gui_explorer";

cv::Mat frames_with_screenshot(Client& client, int frames, const std::string& name) {
  return tolvane::test::frames_with_screenshot(client, frames, kOutput, name);
}

// Not one flat colour, with edges: something was drawn.
void expect_drawn(const cv::Mat& shot) {
  test::expect_not_uniform(shot);
  cv::Mat grey;
  cv::cvtColor(shot, grey, cv::COLOR_BGRA2GRAY);
  cv::Mat edges;
  cv::Canny(grey, edges, 50, 150);
  EXPECT_GT(cv::countNonZero(edges), 1000);
}

class ExplorerWindow : public test::ExplorerShare {
 protected:
  void SetUp() override {
    ExplorerShare::SetUp();
    auto lock = Config::edit_lock();
    Config::write_instance();
  }

  void accept_agreement() { Eula(share_).set_explorer_accepted(true); }

  // Frames until the start-up run has ended (or 30 s).
  void frames_until_started(Client& client) {
    ASSERT_TRUE(test::frames_until(client, [&] { return !client.startup().starting_up.load(); }));
  }

  // A configured, enabled local backend over root_/name.
  void add_local(const std::string& name, bool check_data_hash = false) {
    auto config = Config::config_struct();
    auto lock = Config::edit_lock();
    LocalBackendConfig entry;
    entry.name = name;
    entry.data_directory = (root_ / name).string();
    entry.check_data_hash = check_data_hash;
    entry.enable = true;
    config->local_backends.push_back(entry);
  }
};

// Fake local backends named after their entries (their query finishes at once).
ClientStartup::Factories fake_local_factories() {
  auto factories = ClientStartup::default_factories();
  factories.local = [](const LocalBackendConfig& entry) -> std::shared_ptr<BaseBackendClient> {
    return testing::FakeBackend::create({.name = entry.name});
  };
  return factories;
}

// Where the tab or tab button `label` of a tab bar was laid out in the last frame (empty if none).
ImRect tab_rect(const std::string& label) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int i = 0; i < g.TabBars.GetMapSize(); ++i) {
    const ImGuiTabBar* bar = g.TabBars.TryGetMapData(i);
    if (bar == nullptr || bar->PrevFrameVisible < g.FrameCount - 1) continue;
    for (const ImGuiTabItem& tab : bar->Tabs) {
      if (tab.NameOffset < 0 || label != bar->GetTabName(&tab)) continue;
      const float x = bar->BarRect.Min.x + tab.Offset;
      return {x, bar->BarRect.Min.y, x + tab.Width, bar->BarRect.Max.y};
    }
  }
  return {};
}

// The popup windows open after the last frame, by name.
std::vector<std::string> open_popups() {
  std::vector<std::string> names;
  for (const ImGuiPopupData& popup : ImGui::GetCurrentContext()->OpenPopupStack) {
    if (popup.Window != nullptr) names.emplace_back(popup.Window->Name);
  }
  return names;
}

TEST_F(ExplorerWindow, DecliningTheAgreementRecordsItAndEndsTheLoop) {
  const fs::path engine_file = share_ / Eula::kEngineFile;
  tolvane_test::write_file(engine_file, "accepted: 1700000000\n");
  const auto engine_before = fs::last_write_time(engine_file);
  {
    Client client;
    const cv::Mat shot = frames_with_screenshot(client, 4, "agreement");
    EXPECT_EQ(client.last_view(), Client::View::kEula);
    expect_drawn(shot);
    EXPECT_FALSE(client.should_close());
    client.answer_eula(EulaAnswer::kDecline);
    EXPECT_TRUE(client.should_close());
    client.MainLoop();  // returns at once: the window is to close
  }
  const YAML::Node record = YAML::LoadFile((share_ / Eula::kExplorerFile).string());
  ASSERT_TRUE(record["accepted"]);
  EXPECT_TRUE(record["accepted"].IsNull());
  EXPECT_EQ(tolvane_test::read_file(engine_file), "accepted: 1700000000\n");
  EXPECT_EQ(fs::last_write_time(engine_file), engine_before);
}

// The main view with nothing to load rests in the main loop whatever the display's vertical sync
// (Xvfb has none): it took a whole core drawing the same frame again.
TEST_F(ExplorerWindow, IdleMainViewRests) {
  accept_agreement();
  Client client;
  frames_until_started(client);
  const test::RestingSpan span = test::idle_span(
      client.get_window(), [&] { client.MainLoop(); }, 3.0);
  EXPECT_EQ(client.last_view(), Client::View::kMain);
  // About one frame a second; it drew without pause.
  EXPECT_LE(span.frames, 12u);
  EXPECT_LT(span.cpu_fraction, 0.25)
      << "the idle window took " << span.cpu_fraction * 100.0 << " % of a core";
}

// A fresh Explorer's empty backend column says "Click + to add a backend": the "+" is there, at
// the tab bar's end, and opens the add-backend dialog at its first step (there was no "+").
TEST_F(ExplorerWindow, TheEmptyBackendColumnHasThePlusItsTextNames) {
  accept_agreement();
  Client client;
  frames_until_started(client);
  client.frame();
  ASSERT_EQ(client.last_view(), Client::View::kMain);
  const ImRect plus = tab_rect("+");
  ASSERT_GT(plus.GetWidth(), 0.0f) << "no + on screen";
  test::click_at(client, plus.GetCenter());
  client.frame();
  EXPECT_EQ(open_popups(), std::vector<std::string>{"Add Backend"});
  EXPECT_FALSE(client.add_backend_dialog().has_page());  // the type step
  frames_with_screenshot(client, 2, "plus_add_backend");
}

// A backend that a later run starts (as after the public login) while the window rests is drawn
// at once, not at the loop's idle wake-up (lengthened here, so only a wake-up can bring it).
TEST_F(ExplorerWindow, ABackendStartedWhileTheWindowRestsIsDrawnAtOnce) {
  accept_agreement();
  Client client(fake_local_factories());
  frames_until_started(client);
  imgui_utils::set_idle_wake_seconds(60.0);
  std::mutex mutex;
  std::condition_variable changed;
  bool resting = false;
  std::optional<uint64_t> stored_at;  // frames let draw when the backend was stored
  bool drawn = false;
  hook_points::install(
      [&](std::string_view point) {
        {
          std::lock_guard lock(mutex);
          if (point == "client_startup.backend_stored") {
            stored_at = imgui_utils::paced_frames();
          } else {
            resting = true;
            // The loop waits again after a frame that began after the store.
            drawn = drawn || (stored_at && imgui_utils::paced_frames() > *stored_at);
          }
        }
        changed.notify_all();
      },
      {"frame_pacing.idle_wait", "client_startup.backend_stored"});
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::seconds(30), [&] { return resting; })) {
      lock.unlock();
      add_local("late");
      client.restart_init_backends();
      lock.lock();
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return drawn; });
    }
    lock.unlock();
    glfwSetWindowShouldClose(client.get_window(), GLFW_TRUE);
    glfwPostEmptyEvent();
  });
  client.MainLoop();
  worker.join();
  hook_points::install({}, {});
  imgui_utils::set_idle_wake_seconds(1.0);
  ASSERT_TRUE(stored_at.has_value()) << "the run stored no backend";
  EXPECT_TRUE(drawn) << "the stored backend did not wake the resting window";
}

TEST_F(ExplorerWindow, AcceptingTheAgreementShowsTheStartScreenThenTheMainView) {
  Client client;
  client.frame();
  ASSERT_EQ(client.last_view(), Client::View::kEula);
  client.answer_eula(EulaAnswer::kAccept);
  client.frame();
  EXPECT_NE(client.last_view(), Client::View::kEula);
  frames_until_started(client);
  const cv::Mat shot = frames_with_screenshot(client, 3, "main_view");
  EXPECT_EQ(client.last_view(), Client::View::kMain);
  expect_drawn(shot);
  EXPECT_EQ(client.startup().status_text(), "Initializing backends complete");
}

TEST_F(ExplorerWindow, SettingsProblemsReplaceTheCentralView) {
  accept_agreement();
  Config::error_text = "* client.imgui.display_size.width is missing\n";
  Client client;
  const cv::Mat shot = frames_with_screenshot(client, 3, "config_errors");
  EXPECT_EQ(client.last_view(), Client::View::kConfigErrors);
  expect_drawn(shot);
}

TEST_F(ExplorerWindow, AResizeWritesTheDisplaySizeOnce) {
  accept_agreement();
  Client client;
  frames_until_started(client);
  glfwSetWindowSize(client.get_window(), 900, 640);
  int w = 0, h = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((w != 900 || h != 640) && std::chrono::steady_clock::now() < end) {
    client.frame();
    glfwGetFramebufferSize(client.get_window(), &w, &h);
  }
  ASSERT_EQ(w, 900);
  ASSERT_EQ(h, 640);
  client.frame();
  YAML::Node tree = YAML::LoadFile(settings_path().string());
  EXPECT_EQ(tree["client"]["imgui"]["display_size"]["width"].as<int>(), 900);
  EXPECT_EQ(tree["client"]["imgui"]["display_size"]["height"].as<int>(), 640);
  // No further writes while the size stays: a removed settings file stays removed.
  fs::remove(settings_path());
  for (int i = 0; i < 5; ++i) client.frame();
  EXPECT_FALSE(fs::exists(settings_path()));
}

// A hashed local backend without the public backend: the start screen opens the public login
// page in the "Add Backend" popup; its Cancel ends the wait, and the run ends with the backend
// waiting for the login (its collection has no digest in the Engine's local records).
TEST_F(ExplorerWindow, TheStartScreenAsksForThePublicLogin) {
  accept_agreement();
  testing::build_collection(root_ / "hashed" / "public", {.seed = 3});
  add_local("hashed", true);
  const auto sink = std::make_shared<testing::CapturingLogger>();
  get_logger("Client")->sinks().push_back(sink->get()->sinks().front());
  {
    Client client;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!client.add_backend_dialog().has_page() && std::chrono::steady_clock::now() < end) {
      client.frame();
    }
    ASSERT_TRUE(client.add_backend_dialog().has_page());
    EXPECT_NE(dynamic_cast<AwsLogin*>(client.add_backend_dialog().login_object().get()), nullptr);
    EXPECT_FALSE(tol_backend_login_requested.load());
    const cv::Mat shot = frames_with_screenshot(client, 3, "public_login");
    EXPECT_EQ(client.last_view(), Client::View::kStartUp);
    expect_drawn(shot);
    // A request while a page is open waits: the page being filled in is never replaced.
    const auto page = client.add_backend_dialog().login_object();
    tol_backend_login_requested.store(true);
    client.frame();
    EXPECT_EQ(client.add_backend_dialog().login_object(), page);
    EXPECT_TRUE(tol_backend_login_requested.exchange(false));
    // The page's Cancel: the dialog drops it and the request is not raised again.
    client.add_backend_dialog().login_object()->canceled = true;
    client.frame();
    client.frame();
    EXPECT_FALSE(client.add_backend_dialog().has_page());
    ASSERT_TRUE(test::frames_until(client, [&] { return !client.startup().starting_up.load(); }));
    EXPECT_EQ(client.startup().waiting_for_public_login(ClientStartup::Kind::kLocal),
              std::vector<std::string>{"hashed"});
    glfwSetWindowShouldClose(client.get_window(), GLFW_TRUE);
    client.MainLoop();
  }
  get_logger("Client")->sinks().pop_back();
  EXPECT_TRUE(sink->contains("info Public login declined: starting the backends that need none"));
  EXPECT_TRUE(sink->contains("info Initializing backends complete"));
  EXPECT_TRUE(sink->contains("debug Destructor for Client complete"));
}

// While the start screen waits for the user's answer on the public login page nothing is in
// progress: it says so and rests (it drew at the screen's rate, most of a core, for as long as the
// page stayed open).
TEST_F(ExplorerWindow, TheStartScreenRestsWhileTheLoginPageWaits) {
  accept_agreement();
  add_local("hashed", true);
  Client client(fake_local_factories());
  ASSERT_TRUE(test::frames_until(client, [&] {
    return client.startup().waiting_for_tol_backend() && client.add_backend_dialog().has_page();
  }));
  const test::RestingSpan span = test::idle_span(
      client.get_window(), [&] { client.MainLoop(); }, 3.0);
  std::printf("start screen waiting for the login: %llu frames in 3 s, %.0f %% of a core\n",
              static_cast<unsigned long long>(span.frames), span.cpu_fraction * 100.0);
  EXPECT_EQ(client.last_view(), Client::View::kStartUp);
  EXPECT_EQ(client.startup().status_text(), ClientStartup::kWaitingForPublicLogin);
  // About one frame a second; it drew without pause (some 150 frames). The margin is one stray
  // window event of a loaded machine, which brings half a second at the screen's rate.
  EXPECT_LE(span.frames, 45u);
  EXPECT_LT(span.cpu_fraction, 0.25)
      << "the waiting start screen took " << span.cpu_fraction * 100.0 << " % of a core";
}

// Two started backends: the destructor stops and releases each once and joins both threads.
TEST_F(ExplorerWindow, ClosingWithTwoBackendsReleasesEachOnce) {
  accept_agreement();
  add_local("one");
  add_local("two");
  const auto sink = std::make_shared<testing::CapturingLogger>();
  get_logger("Client")->sinks().push_back(sink->get()->sinks().front());
  {
    Client client(fake_local_factories());
    frames_until_started(client);
    const cv::Mat shot = frames_with_screenshot(client, 3, "two_backends");
    EXPECT_EQ(client.startup().backends.size(), 2u);
    expect_drawn(shot);
  }
  get_logger("Client")->sinks().pop_back();
  const std::string text = sink->text();
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("debug deleting backend\n"), 2u) << text;
  EXPECT_EQ(count("debug deleted backend\n"), 2u);
  EXPECT_EQ(count("debug Destructor for Client complete"), 1u);
}

}  // namespace
}  // namespace tolvane
