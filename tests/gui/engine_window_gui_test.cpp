// The Engine's window (run under Xvfb with Mesa): a Server on a fresh share directory draws a
// few frames of each case (settings errors, the agreement, the start view with each kind of
// start, a resize, Decline), keeps a screenshot of each and checks what the case must leave on
// disk.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_internal.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cloud/cloud_test_env.hpp"
#include "gui/back_buffer.hpp"
#include "gui/resting_window.hpp"
#include "support/hold_point.hpp"
#include "synthetic_guppi.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/aws_login.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/server/job/oda_file_list.hpp"
#include "tolvane/server/job_status.hpp"
#include "tolvane/server/server.hpp"
#include "tolvane/server/tol_central.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

using tolvane::test::read_back_buffer;

namespace {

const fs::path kOutput = fs::path(TOLVANE_BINARY_DIR) / "test_output" / "gui_engine_window";

class EngineWindow : public ::testing::Test {
 public:
  // Draws `frames` frames and keeps a screenshot of the last; checks that it is not flat.
  void draw(int frames, const std::string& shot_name = "");

 protected:
  static void SetUpTestSuite() {
    register_engine_loggers();
    create_loggers();
  }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = info->name();
    share_ = kOutput / ("share_" + name_);
    fs::remove_all(share_);
    fs::create_directories(share_);
    setenv("TOLVANE_SHARE", share_.c_str(), 1);
  }

  void TearDown() override {
    if (server_) {
      EXPECT_FALSE(server_->unexpected_error_opened());
      server_.reset();
      EXPECT_TRUE(fs::is_regular_file(share_ / "engine_imgui_cfg.ini"));
    }
    Config::destroy_instance();
  }

  void accept_agreement() { std::ofstream(share_ / "engine_eula.yml") << "accepted: 1\n"; }

  void start(const std::string& local = "prevent") {
    Config::create_instance();
    Config::config_struct()->tolvane_public_local = local;
    server_ = std::make_unique<Server>();
  }

  YAML::Node settings_file() const {
    return YAML::LoadFile((share_ / "tolvane_config.yml").string());
  }

  std::string name_;
  fs::path share_;
  std::unique_ptr<Server> server_;
};

void EngineWindow::draw(int frames, const std::string& shot_name) {
  cv::Mat shot;
  server_->set_before_swap([&] { shot = read_back_buffer(server_->glfw_window()); });
  for (int i = 0; i < frames; ++i) ASSERT_TRUE(server_->draw_frame());
  server_->set_before_swap(nullptr);
  const std::string file = name_ + (shot_name.empty() ? "" : "_" + shot_name) + ".png";
  ASSERT_TRUE(cv::imwrite((kOutput / file).string(), shot));
  cv::Mat grey;
  cv::cvtColor(shot, grey, cv::COLOR_BGRA2GRAY);
  double lo = 0, hi = 0;
  cv::minMaxLoc(grey, &lo, &hi);
  EXPECT_GT(hi - lo, 60.0) << file;
  cv::Mat edges;
  cv::Canny(grey, edges, 50, 150);
  EXPECT_GT(cv::countNonZero(edges), 200) << file;  // text was drawn
}

}  // namespace

TEST_F(EngineWindow, SettingsWithProblemsShowOnlyTheErrors) {
  std::ofstream(share_ / "tolvane_config.yml") << "imgui: 5\n";
  start();
  ASSERT_GE(Config::error_text.size(), 2u);
  EXPECT_EQ(server_->server_config_errors(), Config::error_text);
  server_->how_to_use_open = true;  // the menus' windows stay available
  draw(4);
  server_->how_to_use_open = false;
  draw(3, "errors");
  EXPECT_FALSE(fs::exists(share_ / "engine_eula.yml"));
  EXPECT_FALSE(server_->catalogue_started());
}

TEST_F(EngineWindow, NoAgreementShowsTheAgreement) {
  start();
  EXPECT_EQ(server_->server_config_errors(), "");
  draw(4);
  EXPECT_FALSE(server_->catalogue_started());
  EXPECT_FALSE(fs::exists(share_ / "engine_eula.yml"));
  server_->accept_eula();
  draw(3, "accepted");  // the start view
  EXPECT_FALSE(YAML::LoadFile((share_ / "engine_eula.yml").string())["accepted"].IsNull());
}

TEST_F(EngineWindow, ServerSettingsProblemsShowTheErrorsWindow) {
  accept_agreement();
  start("Maybe");
  EXPECT_EQ(server_->server_config_errors(),
            "server.local must be one of: require, allow, prevent\n");
  draw(4, "errors_window");
  EXPECT_FALSE(server_->catalogue_started());
}

TEST_F(EngineWindow, StartViewRequireStartsTheCatalogueWithoutLogin) {
  accept_agreement();
  start("require");
  draw(3, "start");
  server_->press_start();
  EXPECT_TRUE(server_->catalogue_started());
  EXPECT_FALSE(server_->login_open());
  draw(3, "catalogue");
}

TEST_F(EngineWindow, StartViewPreventOpensTheLogin) {
  accept_agreement();
  start("prevent");
  draw(2);
  server_->press_start();
  EXPECT_TRUE(server_->login_open());
  EXPECT_FALSE(server_->catalogue_started());
  draw(4, "login");
  EXPECT_TRUE(server_->login_open());
}

// An idle window rests whatever the display's vertical sync (Xvfb has none): it took a whole core
// drawing the same frame again. A worker's request_redraw still brings a frame while it rests.
TEST_F(EngineWindow, IdleWindowRestsAndARedrawRequestWakesIt) {
  accept_agreement();
  start("require");
  const test::RestingSpan span = test::idle_span(
      server_->glfw_window(), [&] { server_->custom_main_loop(); }, 3.0);
  // About one frame a second; it drew without pause.
  EXPECT_LE(span.frames, 12u);
  EXPECT_LT(span.cpu_fraction, 0.25)
      << "the idle window took " << span.cpu_fraction * 100.0 << " % of a core";

  // The loop again, now waiting for nothing but an event (the time-out is only a guard): the
  // request, made once the loop is about to wait, must bring a frame.
  imgui_utils::set_idle_wake_seconds(60.0);
  glfwSetWindowShouldClose(server_->glfw_window(), GLFW_FALSE);
  std::mutex mutex;
  std::condition_variable changed;
  int frames = 0;
  bool waiting = false;
  const auto notify = [&](auto&& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  };
  server_->set_before_swap([&] { notify([&] { ++frames; }); });
  hook_points::install([&](std::string_view) { notify([&] { waiting = true; }); },
                       {"frame_pacing.idle_wait"});
  bool woken = false;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting; })) {
      const int before = frames;
      lock.unlock();
      imgui_utils::request_redraw();
      lock.lock();
      woken = changed.wait_for(lock, std::chrono::seconds(30), [&] { return frames > before; });
    }
    lock.unlock();
    glfwSetWindowShouldClose(server_->glfw_window(), GLFW_TRUE);
    glfwPostEmptyEvent();
  });
  server_->custom_main_loop();
  worker.join();
  hook_points::install({}, {});
  server_->set_before_swap(nullptr);
  EXPECT_TRUE(woken) << "request_redraw brought no frame while the loop rested";
}

TEST_F(EngineWindow, ConfigurationAndAboutWindowsDraw) {
  accept_agreement();
  start();
  server_->configuration_open = true;
  draw(4, "configuration");
  server_->add_backend_open = true;  // the add dialog over it
  draw(4, "add_backend");
  server_->add_backend_open = false;
  server_->configuration_open = false;
  server_->about_open = true;
  draw(4, "about");
}

// The configuration window's "Delete Data Directory?" opens with nothing ticked each time (ticks
// left by Cancel for one backend never carry over to the next) and offers every file of the
// backend's collection, its IQ files too.
TEST_F(EngineWindow, DeleteDataDirectoryOpensUntickedEachTime) {
  accept_agreement();
  Config::create_instance();
  const std::string base(32, 'e');
  {
    auto lock = Config::edit_lock();
    auto config = Config::config_struct();
    for (const char* name : {"first", "second"}) {
      const fs::path dir = share_ / name;
      fs::create_directories(dir / "public");
      std::ofstream(dir / "public" / (base + ".tdc")) << std::string(1'000, 'x');
      std::ofstream(dir / "public" / (base + "-0.iqs")) << std::string(3'000'000, 'x');
      config->local_backends.emplace_back(name, dir.string(), true);
    }
  }
  server_ = std::make_unique<Server>();
  const auto ticked = [&] {
    const LocalFileKinds& k = server_->delete_choices();
    return k.downloads || k.public_files || k.prep || k.tags;
  };
  server_->configuration_open = true;
  server_->open_delete_data_directory(1);
  draw(4, "first");
  EXPECT_FALSE(ticked());
  server_->delete_choices() = {true, true, true, true};  // the user's ticks
  draw(2, "first_ticked");
  server_->delete_backend_open = false;  // Cancel
  draw(2);
  server_->open_delete_data_directory(2);
  draw(4, "second");
  EXPECT_FALSE(ticked());
  EXPECT_EQ(Config::config_struct()->local_backends[2].public_bytes, 3'001'000u);
  server_->delete_backend_open = false;
  server_->configuration_open = false;
  draw(2);
}

// A backend whose data directory becomes unreachable after the start (`make_unreachable` on its
// path): its removal popup shows it as such, the window goes on drawing without the error popup,
// and the popup's Remove takes it out of the settings. Before that, the configuration window's
// table shows the figures of a file written after the start.
void remove_unreachable_backend(EngineWindow& test, Server& server, const fs::path& dir,
                                const std::function<void()>& make_unreachable) {
  std::ofstream(dir / "public" / (std::string(32, 'e') + "-1.tds")) << std::string(7'000, 'x');
  const auto entry = [] {
    const auto lock = Config::edit_lock();
    return Config::config_struct()->local_backends[1];
  };
  server.configuration_open = true;
  test.draw(3, "table");
  EXPECT_EQ(entry().public_bytes, 8'000u);
  server.configuration_open = false;
  test.draw(2);

  make_unreachable();
  server.configuration_open = true;
  server.open_delete_data_directory(1);
  test.draw(4, "unreachable");
  EXPECT_FALSE(server.unexpected_error_opened());
  EXPECT_TRUE(server.delete_backend_open);
  const ImGuiWindow* popup = ImGui::FindWindowByName("Delete Data Directory?");
  ASSERT_TRUE(popup != nullptr && popup->Active);
  EXPECT_NE(entry().scan_error.find(dir.string()), std::string::npos) << entry().scan_error;

  // Remove: the first button of the popup's last line.
  GLFWwindow* window = server.glfw_window();
  glfwSetCursorPos(window,
                   popup->ContentRegionRect.Min.x + ImGui::GetStyle().FramePadding.x +
                       ImGui::CalcTextSize("Remove").x * 0.5f,
                   popup->DC.CursorMaxPos.y - ImGui::GetFrameHeight() * 0.5f);
  ImGui_ImplGlfw_CursorEnterCallback(window, GLFW_TRUE);
  ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
  ASSERT_TRUE(server.draw_frame());
  ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0);
  test.draw(3, "removed");
  EXPECT_FALSE(server.delete_backend_open);
  EXPECT_EQ(Config::config_struct()->local_backends.size(), 1u);
  server.configuration_open = false;
  test.draw(2);
}

class EngineUnreachable : public EngineWindow {
 protected:
  void SetUp() override {
    EngineWindow::SetUp();
    accept_agreement();
    Config::create_instance();
    dir_ = share_ / "drive";
    fs::create_directories(dir_ / "public");
    std::ofstream(dir_ / "public" / (std::string(32, 'e') + ".tdc")) << std::string(1'000, 'x');
    auto lock = Config::edit_lock();
    Config::config_struct()->local_backends.emplace_back("drive", dir_.string(), true);
  }
  fs::path dir_;
};

TEST_F(EngineUnreachable, RemovalPopupOnALinkLoop) {
  server_ = std::make_unique<Server>();
  remove_unreachable_backend(*this, *server_, dir_, [&] {
    fs::rename(dir_, share_ / "drive_moved");
    fs::create_directory_symlink(share_ / "drive_loop", dir_);
    fs::create_directory_symlink(dir_, share_ / "drive_loop");
  });
}

TEST_F(EngineUnreachable, RemovalPopupOnADeniedFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a folder whatever its permissions";
  server_ = std::make_unique<Server>();
  remove_unreachable_backend(*this, *server_, dir_,
                             [&] { fs::permissions(dir_, fs::perms::none); });
  fs::permissions(dir_, fs::perms::owner_all);
}

TEST_F(EngineWindow, ResizeIsWrittenToTheSettings) {
  accept_agreement();
  start();
  draw(2);
  glfwSetWindowSize(server_->glfw_window(), 900, 640);
  int w = 0, h = 0;
  for (int i = 0; i < 100 && (w != 900 || h != 640); ++i) {
    ASSERT_TRUE(server_->draw_frame());
    glfwGetFramebufferSize(server_->glfw_window(), &w, &h);
  }
  ASSERT_EQ(w, 900);
  ASSERT_EQ(h, 640);
  draw(2);
  YAML::Node size = settings_file()["server"]["imgui"]["display_size"];
  EXPECT_EQ(size["width"].as<int>(), 900);
  EXPECT_EQ(size["height"].as<int>(), 640);

  // A size the settings check would refuse at the next start (as a minimised window's 0 x 0) is
  // not stored.
  glfwSetWindowSize(server_->glfw_window(), 60, 60);
  for (int i = 0; i < 100 && w != 60; ++i) {
    ASSERT_TRUE(server_->draw_frame());
    glfwGetFramebufferSize(server_->glfw_window(), &w, &h);
  }
  ASSERT_EQ(w, 60);
  size = settings_file()["server"]["imgui"]["display_size"];
  EXPECT_EQ(size["width"].as<int>(), 900);
  EXPECT_EQ(size["height"].as<int>(), 640);
  glfwSetWindowSize(server_->glfw_window(), 900, 640);
}

TEST_F(EngineWindow, DeclineRecordsTheRefusalAndEndsTheLoop) {
  start();
  draw(2);
  server_->decline_eula();
  server_->custom_main_loop();  // returns at once: the window was asked to close
  EXPECT_FALSE(server_->draw_frame());
  const YAML::Node eula = YAML::LoadFile((share_ / "engine_eula.yml").string());
  ASSERT_TRUE(eula["accepted"].IsDefined());
  EXPECT_TRUE(eula["accepted"].IsNull());
}

namespace {

// A login page whose authenticator sits in a chosen state.
class FixedAuthenticator : public BaseAuthenticator {
 public:
  explicit FixedAuthenticator(LoginState state) : BaseAuthenticator("fixed"), state_(state) {}
  void login(const BaseCredentials&, YAML::Node) override {}
  void logout() override {}
  LoginState get_login_state() override { return state_; }

 private:
  LoginState state_;
};

class FixedPage : public BaseLogin {
 public:
  explicit FixedPage(std::shared_ptr<BaseAuthenticator> authenticator) {
    this->authenticator = std::move(authenticator);
  }
  void draw() override {}
};

}  // namespace

TEST_F(EngineWindow, LoginStatesAndTheFrameGuard) {
  accept_agreement();
  start("allow");
  draw(2);

  // Cancelled: the popup goes and the start view is back.
  auto cancelled = std::make_shared<FixedPage>(nullptr);
  cancelled->canceled = true;
  server_->open_login(cancelled);
  draw(2);
  EXPECT_FALSE(server_->login_open());

  // Failed: the failure text stays until OK.
  server_->open_login(
      std::make_shared<FixedPage>(std::make_shared<FixedAuthenticator>(kLoginFailed)));
  draw(3, "failed");
  EXPECT_TRUE(server_->login_open());
  EXPECT_FALSE(server_->catalogue_started());

  // Logged in with an authenticator of another kind: the frame guard reports it once, the page
  // goes, no catalogue is made, and the window goes on drawing with the error popup.
  server_->open_login(std::make_shared<FixedPage>(std::make_shared<FixedAuthenticator>(kLoggedIn)));
  ASSERT_TRUE(server_->draw_frame());
  EXPECT_TRUE(server_->unexpected_error_opened());
  EXPECT_FALSE(server_->login_open());
  EXPECT_FALSE(server_->catalogue_started());
  draw(5, "unexpected_error");
  EXPECT_TRUE(server_->unexpected_error_opened());
  server_.reset();  // the teardown's check of the popup does not apply here
  EXPECT_TRUE(fs::is_regular_file(share_ / "engine_imgui_cfg.ini"));
}

// Needs the loopback cloud services (registered apart, with their fixture).
TEST_F(EngineWindow, PreventLogsInThroughTheStandIn) {
  cloud_test::Services::load().use();
  accept_agreement();
  start("prevent");
  draw(2);
  auto page = std::make_shared<AwsLogin>();
  server_->open_login(page);
  draw(2);
  page->press_next();  // the page's Next
  // Frames until the login worker has finished and the catalogue is made; the limit only guards
  // against a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!server_->catalogue_started() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(server_->draw_frame());
  }
  ASSERT_TRUE(server_->catalogue_started());
  ASSERT_NE(server_->catalogue_authenticator(), nullptr);
  EXPECT_EQ(server_->catalogue_authenticator()->get_login_state(), kLoggedIn);
  EXPECT_FALSE(server_->login_open());
  draw(3, "catalogue");
}

// Needs the loopback nginx (registered apart, with its fixture): a catalogue of two objects from
// an archive list, an object selected, three of its files added and a download-only job started
// through the start rule against nginx's slow location; frames are drawn while it downloads, and
// the Abort modal's "Request Stop" ends it as "Job stopped!".
TEST_F(EngineWindow, CatalogueRunsADownloadJobAndStopsIt) {
  std::ifstream port_file(fs::path(TOLVANE_NGINX_STATE_DIR) / "port");
  ASSERT_TRUE(port_file) << "nginx is not running (no port file)";
  int port = 0;
  port_file >> port;
  const fs::path www = fs::path(TOLVANE_NGINX_STATE_DIR) / "www" / ("engine_window_" + name_);
  fs::remove_all(www);
  fs::create_directories(www);
  // Three recordings of ALPHA (a scan of two files, and one at another frequency) and one of
  // BETA; 1.3 MB each, so that the 64 KiB/s location keeps the job downloading for a while.
  std::vector<OpenDataArchiveFile> records;
  const auto recording = [&](const std::string& object, int index, double obsfreq, int64_t smjd) {
    synth::GuppiOptions o;
    o.src_name = object;
    o.obsfreq_mhz = obsfreq;
    o.blocks = 20;
    o.seed = static_cast<uint64_t>(index) + 1;
    o.stt_smjd = smjd;
    const std::string file = synth::default_file_name(o, index);
    synth::write_guppi_file(o, (www / file).string());
    const std::string link = "http://127.0.0.1:" + std::to_string(port) + "/slow/" +
                             www.filename().string() + "/" + file;
    records.push_back(oda_record_from_guppi((www / file).string(), link));
  };
  recording("ALPHA", 1, 1500.0, 3600);
  recording("ALPHA", 2, 1500.0, 3601);
  recording("ALPHA", 3, 1510.0, 3600);
  recording("BETA", 4, 1500.0, 3600);
  {
    const auto list = build_oda_file_list(records);
    std::ofstream(share_ / "oda_files_valid.fb", std::ios::binary)
        .write(reinterpret_cast<const char*>(list.GetBufferPointer()), list.GetSize());
  }

  accept_agreement();
  fs::create_directories(share_ / "engine_data");  // the default local backend's folder
  start("require");
  Config::config_struct()->min_disk_space_gb = 0.001f;
  server_->press_start();
  const std::shared_ptr<TolCentral> catalogue = server_->catalogue();
  ASSERT_NE(catalogue, nullptr);
  ASSERT_TRUE(catalogue->wait_until_idle(std::chrono::seconds(60)));
  draw(3, "catalogue");
  // No "Query in progress..." modal is left open over the catalogue.
  EXPECT_EQ(ImGui::GetCurrentContext()->OpenPopupStack.Size, 0);
  {
    std::lock_guard lock(catalogue->oda_objects_mutex);
    ASSERT_NE(catalogue->oda_objects, nullptr);
    ASSERT_EQ(catalogue->oda_objects->size(), 2u);
  }

  // At the default window size (1200 wide) everything of the three panels is drawn within its
  // column: the frequency resolution's field stood past the column's edge, unseen, and the status
  // lines (the folders, a stage's figures) were cut there.
  const auto expect_panels_fit = [](const std::string& shot) {
    const ImGuiTable* panels = nullptr;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    for (int i = 0; i < g.Tables.GetMapSize(); ++i) {
      const ImGuiTable* t = g.Tables.TryGetMapData(i);
      const char* first =
          t != nullptr && t->ColumnsCount == 3 ? ImGui::TableGetColumnName(t, 0) : nullptr;
      if (first != nullptr && std::string(first) == "Controls") panels = t;
    }
    ASSERT_NE(panels, nullptr);
    for (int c = 0; c < 3; ++c) {
      const ImGuiTableColumn& column = panels->Columns[c];
      EXPECT_LE(column.ContentMaxXUnfrozen, column.ClipRect.Max.x + 0.5f)
          << shot << ": " << ImGui::TableGetColumnName(panels, c)
          << ": content cut at the column's edge";
    }
  };
  ASSERT_TRUE(catalogue->select_object("ALPHA"));
  draw(3, "object");
  expect_panels_fit("object");
  std::vector<std::shared_ptr<OpenDataArchiveFile>> files(
      catalogue->selected_object->files->begin(), catalogue->selected_object->files->end());
  ASSERT_EQ(files.size(), 3u);
  // The scan's two files (the second follows the first at its frequency), then the third (a
  // neighbour: the first's time on the adjacent band).
  for (const auto& file : files) {
    ASSERT_TRUE(file->is_neighbor) << file->download_link;
    EXPECT_EQ(catalogue->add_to_next_collection(file), nullptr);
  }
  catalogue->job_params.download_only = true;
  // The first transfer to deliver is held until the stop is asked: the job cannot end first.
  tolvane::testing::HoldPoint hold("download.data");
  EXPECT_EQ(catalogue->start_next_collection(), StartPopup::NONE);
  Engine& engine = catalogue->engine;
  ASSERT_TRUE(engine.is_running());

  // Frames while the transfers run, until one delivers and the status shows it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool transferring = false;
  while (!transferring && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(server_->draw_frame());
    transferring = hold.wait_reached(std::chrono::seconds(0)) &&
                   !take_status_snapshot(engine.progress, unix_seconds_now()).transfers.empty();
  }
  ASSERT_TRUE(transferring);
  draw(5, "downloading");
  expect_panels_fit("downloading");
  EXPECT_TRUE(engine.is_running());

  // The running job's status is drawn a few times a second without any event, not at the
  // screen's rate (the window took most of a core for the whole job). The idle wake-up is
  // lengthened: the frames of the span are the job's own.
  imgui_utils::set_idle_wake_seconds(60.0);
  const test::RestingSpan span = test::idle_span(
      server_->glfw_window(), [&] { server_->custom_main_loop(); }, 3.0);
  imgui_utils::set_idle_wake_seconds(1.0);
  glfwSetWindowShouldClose(server_->glfw_window(), GLFW_FALSE);
  std::printf("running job: %llu frames in 3 s, %.0f %% of a core\n",
              static_cast<unsigned long long>(span.frames), span.cpu_fraction * 100.0);
  EXPECT_TRUE(engine.is_running());
  EXPECT_GE(span.frames, 4u) << "the job's progress was not drawn";
  // Some 12; at the screen's rate some 180. The margin is one stray window event of a loaded
  // machine, which brings half a second at the screen's rate.
  EXPECT_LE(span.frames, 45u) << "the running job kept the window at the screen's rate";
  EXPECT_LT(span.cpu_fraction, 0.9) << span.cpu_fraction * 100.0 << " % of a core";

  // The configuration window open while the job runs: its table keeps the figures of its opening
  // (no folder scan per frame) and takes them again once the job has ended.
  const auto public_bytes = [] {
    const auto lock = Config::edit_lock();
    return Config::config_struct()->local_backends[0].public_bytes;
  };
  server_->configuration_open = true;
  draw(2);
  const uint64_t at_open = public_bytes();
  fs::create_directories(share_ / "engine_data" / "public");
  std::ofstream(share_ / "engine_data" / "public" / (std::string(32, 'f') + "-0.tds"))
      << std::string(6'000, 'x');
  draw(2);
  EXPECT_EQ(public_bytes(), at_open);

  request_job_stop(engine);
  hold.release();
  // A stopped download clears the running flag before the job thread records the stop.
  const auto stop_recorded = [&] {
    std::lock_guard lock(engine.progress.mutex);
    return engine.progress.state == JobState::STOPPED;
  };
  while ((engine.is_running() || !stop_recorded()) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(server_->draw_frame());
  }
  ASSERT_FALSE(engine.is_running());
  ASSERT_TRUE(stop_recorded());
  draw(2);
  EXPECT_EQ(public_bytes(), at_open + 6'000);
  server_->configuration_open = false;
  draw(3, "stopped");
  StageTexts texts;
  const auto lines =
      job_status_lines(take_status_snapshot(engine.progress, unix_seconds_now()), texts, "", '|');
  EXPECT_EQ(lines.back().text, "Job stopped!");

  // A record past every stage: each stage line shows its figures ("100.00000%. 0 checkpoints.
  // 00:00:00 T-00:00:00"), wrapped within the column.
  {
    std::lock_guard lock(engine.progress.mutex);
    engine.progress.stage = EngineStage::FINALIZE;
  }
  draw(3, "stage_figures");
  expect_panels_fit("stage_figures");
}

// The picture of the Engine's window in the README (scripts/pictures runs this case alone): the
// catalogue of a local archive list with one object chosen and its recordings added to the next
// collection. The file is written into TOLVANE_PICTURE_DIR (else the test's output folder), at
// two thirds of the window's size to keep it small.
TEST_F(EngineWindow, ReadmePicture) {
  // A share directory whose path reads well in the picture (the status panel shows its folder);
  // scripts/pictures points TMPDIR at a folder of its own.
  share_ = fs::temp_directory_path() / "tolvane";
  fs::remove_all(share_);
  fs::create_directories(share_);
  setenv("TOLVANE_SHARE", share_.c_str(), 1);
  // As scripts/demo --gui offers them: two recordings of one scan, and one at another centre
  // frequency too far from them to join ("Not Allowed").
  const fs::path recordings = kOutput / ("recordings_" + name_);
  fs::remove_all(recordings);
  fs::create_directories(recordings);
  std::vector<OpenDataArchiveFile> records;
  for (int index = 1; index <= 3; ++index) {
    synth::GuppiOptions o;
    o.obsfreq_mhz = index == 3 ? 1520.0 : 1500.0;
    o.samples_per_block = 8192;
    o.blocks = 6;
    o.first_pktidx = index == 2 ? 96 : 0;
    o.seed = static_cast<uint64_t>(index);
    const std::string file = synth::default_file_name(o, index);
    synth::write_guppi_file(o, (recordings / file).string());
    records.push_back(
        oda_record_from_guppi((recordings / file).string(), "http://127.0.0.1:9/archive/" + file));
  }
  {
    const auto list = build_oda_file_list(records);
    std::ofstream(share_ / "oda_files_valid.fb", std::ios::binary)
        .write(reinterpret_cast<const char*>(list.GetBufferPointer()), list.GetSize());
  }
  accept_agreement();
  fs::create_directories(share_ / "engine_data");
  start("require");
  server_->press_start();
  const std::shared_ptr<TolCentral> catalogue = server_->catalogue();
  ASSERT_NE(catalogue, nullptr);
  ASSERT_TRUE(catalogue->wait_until_idle(std::chrono::seconds(60)));
  ASSERT_TRUE(catalogue->select_object("SYNTH"));
  std::vector<std::shared_ptr<OpenDataArchiveFile>> files(
      catalogue->selected_object->files->begin(), catalogue->selected_object->files->end());
  for (const auto& file : files) {
    if (file->is_neighbor) {
      EXPECT_EQ(catalogue->add_to_next_collection(file), nullptr);
    }
  }

  cv::Mat shot;
  server_->set_before_swap([&] { shot = read_back_buffer(server_->glfw_window()); });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(server_->draw_frame());
  server_->set_before_swap(nullptr);
  ASSERT_FALSE(shot.empty());
  cv::Mat small;
  cv::resize(shot, small, cv::Size(), 2.0 / 3.0, 2.0 / 3.0, cv::INTER_AREA);
  const char* dir = std::getenv("TOLVANE_PICTURE_DIR");
  const fs::path out =
      (dir != nullptr && *dir != '\0' ? fs::path(dir) : kOutput) / "engine_window.png";
  ASSERT_TRUE(cv::imwrite(out.string(), small, {cv::IMWRITE_PNG_COMPRESSION, 9})) << out;
  std::cout << out.string() << "\n";
}
