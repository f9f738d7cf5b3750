// The Engine's window (run under xvfb-run with Mesa): a Server on a fresh share directory draws a
// few frames of each case (settings errors, the agreement, the start view with each kind of
// start, a resize, Decline), keeps a screenshot of each and checks what the case must leave on
// disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <yaml-cpp/yaml.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/server.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

const fs::path kOutput = fs::path(TOLVANE_BINARY_DIR) / "test_output" / "gui_engine_window";

cv::Mat read_back_buffer(GLFWwindow* window) {
  int w = 0, h = 0;
  glfwGetFramebufferSize(window, &w, &h);
  cv::Mat rgba(h, w, CV_8UC4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
  cv::Mat bgra;
  cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
  cv::flip(bgra, bgra, 0);
  return bgra;
}

class EngineWindow : public ::testing::Test {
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

  // Draws `frames` frames and keeps a screenshot of the last; checks that it is not flat.
  void draw(int frames, const std::string& shot_name = "") {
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

  YAML::Node settings_file() const {
    return YAML::LoadFile((share_ / "tolvane_config.yml").string());
  }

  std::string name_;
  fs::path share_;
  std::unique_ptr<Server> server_;
};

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
  const YAML::Node size = settings_file()["server"]["imgui"]["display_size"];
  EXPECT_EQ(size["width"].as<int>(), 900);
  EXPECT_EQ(size["height"].as<int>(), 640);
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
