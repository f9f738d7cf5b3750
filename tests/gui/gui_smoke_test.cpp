// Opens the real window of both programs (run under Xvfb with Mesa), draws a few frames with
// Markdown, icons and the login page, writes a screenshot of each and checks the layout file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gui/back_buffer.hpp"
#include "tolvane/common/font_awesome.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/aws_login.hpp"
#include "tolvane/common/ui/imgui_plot_context.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

using tolvane::test::read_back_buffer;

namespace {

// Screenshots, copied fonts and the per-program share directories all go under this directory in
// the build tree.
const fs::path kOutput = fs::path(TOLVANE_BINARY_DIR) / "test_output" / "gui_smoke";

// Copies the two Cousine faces from the system font directory and the three Font Awesome webfonts
// from node_modules into one directory, for the server's font_directory. A missing source makes
// copy_file throw, which fails the test; overwrite_existing lets reruns reuse the directory.
fs::path prepare_fonts() {
  const fs::path dir = kOutput / "fonts";
  fs::create_directories(dir);
  const fs::path croscore = "/usr/share/fonts/truetype/croscore";
  const fs::path webfonts =
      fs::path(TOLVANE_SOURCE_DIR) / "node_modules/@fortawesome/fontawesome-free/webfonts";
  for (const fs::path& from : {croscore / "Cousine-Regular.ttf", croscore / "Cousine-Bold.ttf",
                               webfonts / "fa-solid-900.ttf", webfonts / "fa-regular-400.ttf",
                               webfonts / "fa-brands-400.ttf"}) {
    fs::copy_file(from, dir / from.filename(), fs::copy_options::overwrite_existing);
  }
  return dir;
}

// Markdown with headings, a paragraph broken across source lines, emphasis, a long item that
// wraps, a nested item and a link, so the renderer draws each kind.
const char* kText =
    "# Tolvane smoke test\n"
    "A paragraph written\nline by line, with *emphasis* and **strong** words.\n"
    "\n"
    "## Lists\n"
    "* first item that is long enough to wrap when the window is narrow, and then some more words\n"
    "    * nested item\n"
    "* [a link](https://example.org)\n";

// One whole frame: events, both backends' new frames, ImGui's frame, the two windows, then clear
// and draw. It does not swap, so the caller can read the back buffer first.
void draw_frame(AwsLogin& page) {
  glfwPollEvents();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  // Fixed position and size (560 wide) keep "Help" clear of "Login", which starts at x 580.
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(560, 560));
  ImGui::Begin("Help");
  render_markdown(kText, imgui_utils::markdown_config);
  // spinner() returns a single character, hence %c.
  ImGui::Text("%s Available  %s Missing  %s  %s  %c", ICON_FA_CHECK, ICON_FA_XMARK, ICON_FA_TRASH,
              ICON_FA_LOCK, imgui_utils::spinner());
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(580, 20));
  ImGui::Begin("Login");
  page.draw();
  ImGui::End();
  ImGui::Render();
  int w = 0, h = 0;
  // The viewport takes the framebuffer's size so the clear and the draw cover the whole back
  // buffer.
  glfwGetFramebufferSize(glfwGetCurrentContext(), &w, &h);
  glViewport(0, 0, w, h);
  glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

}  // namespace

class GuiSmoke : public ::testing::TestWithParam<std::string> {};

TEST_P(GuiSmoke, OpensDrawsAndTearsDown) {
  const std::string app_type = GetParam();
  imgui_utils::WindowSettings settings;
  GLFWwindow* window = nullptr;
  // The client builds its settings from the Config instance; the server's are filled in by hand
  // below.
  if (app_type == "client") {
    // The Explorer's way: the settings file and its fonts in a fresh share directory.
    const fs::path share = kOutput / "share_client";
    fs::remove_all(share);
    // Set before create_instance, so the configuration is made in the fresh share directory.
    setenv("TOLVANE_SHARE", share.c_str(), 1);
    Config::create_instance();
    settings = imgui_utils::window_settings(*Config::config_struct(), Config::share_path());
    window = imgui_utils::setup(app_type);
  } else {
    settings.share_path = kOutput / "share_server";
    fs::remove_all(settings.share_path);  // set-up must create it
    settings.font_directory = prepare_fonts();
    settings.server_display_width = 960;
    settings.server_display_height = 600;
    settings.engine_title = "Tolvane Engine";
    settings.enable_dark_mode = false;
    window = imgui_utils::setup(app_type, settings);
  }
  ASSERT_NE(window, nullptr);
  // Set-up records its calling thread as the main thread.
  EXPECT_EQ(imgui_utils::main_thread_id, std::this_thread::get_id());
  EXPECT_NE(current_plot_context(), nullptr);
  // The expected window size and layout file name for this program, checked against the real
  // window.
  const auto app = imgui_utils::app_window(app_type, settings);
  int w = 0, h = 0;
  glfwGetWindowSize(window, &w, &h);
  EXPECT_EQ(w, app.width);
  EXPECT_EQ(h, app.height);
  EXPECT_EQ(imgui_utils::layout_file_path(), (settings.share_path / app.layout_file_name).string());
  EXPECT_NE(glGetString(GL_VERSION), nullptr);

  AwsLogin page([](const std::string&) { return nullptr; }, nullptr);
  cv::Mat shot;
  // Four frames let the windows settle; the last is read back before the swap, while the back
  // buffer still holds it.
  for (int frame = 0; frame < 4; ++frame) {
    draw_frame(page);
    if (frame == 3) shot = read_back_buffer(window);
    glfwSwapBuffers(window);
  }
  fs::create_directories(kOutput);
  const fs::path png = kOutput / (app_type + ".png");
  ASSERT_TRUE(cv::imwrite(png.string(), shot));
  EXPECT_EQ(shot.cols, w);
  EXPECT_EQ(shot.rows, h);
  // Not one flat colour: text, windows and separators were drawn.
  std::vector<cv::Mat> channels;
  cv::split(shot, channels);
  double lo = 0, hi = 0;
  // Channel 1 (green in BGRA) must span more than 100 levels.
  cv::minMaxLoc(channels[1], &lo, &hi);
  EXPECT_GT(hi - lo, 100.0);
  cv::Mat grey;
  cv::cvtColor(shot, grey, cv::COLOR_BGRA2GRAY);
  cv::Mat edges;
  cv::Canny(grey, edges, 50, 150);
  EXPECT_GT(cv::countNonZero(edges), 2000);  // plenty of glyph edges

  imgui_utils::teardown(window);
  // The layout file exists only after teardown.
  EXPECT_TRUE(fs::is_regular_file(settings.share_path / app.layout_file_name));
  Config::destroy_instance();
}

// Names each instance after its program, for example "client".
INSTANTIATE_TEST_SUITE_P(BothPrograms, GuiSmoke, ::testing::Values("client", "server"),
                         [](const auto& info) { return std::string(info.param); });
