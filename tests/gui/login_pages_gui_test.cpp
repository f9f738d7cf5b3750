// The Explorer's local and HTTP login pages, with the directory picker open, drawn in the real
// window (run under Xvfb with Mesa); writes a screenshot and checks that something was drawn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "tolvane/client/http_login.hpp"
#include "tolvane/client/local_login.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

using tolvane::test::read_back_buffer;

namespace {

const fs::path kOutput = fs::path(TOLVANE_BINARY_DIR) / "test_output" / "gui_login_pages";

// The HTTP page at x 10 and the local page at x 600, each 580 × 300, side by side; same frame
// order as the caller's swap expects.
void draw_frame(GLFWwindow* window, LocalLogin& local, HttpLogin& http) {
  glfwPollEvents();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(10, 10));
  ImGui::SetNextWindowSize(ImVec2(580, 300));
  ImGui::Begin("HTTP backend");
  http.draw();
  ImGui::End();
  ImGui::SetNextWindowPos(ImVec2(600, 10));
  ImGui::SetNextWindowSize(ImVec2(580, 300));
  ImGui::Begin("Local backend");
  local.draw();
  ImGui::End();
  ImGui::Render();
  int w = 0, h = 0;
  glfwGetFramebufferSize(window, &w, &h);
  glViewport(0, 0, w, h);
  glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

}  // namespace

TEST(GuiLoginPages, BothPagesAndThePickerDraw) {
  const fs::path share = kOutput / "share";
  fs::remove_all(share);
  // Set before create_instance so the configuration uses this fresh share.
  setenv("TOLVANE_SHARE", share.c_str(), 1);
  Config::create_instance();
  GLFWwindow* window = imgui_utils::setup("client");
  ASSERT_NE(window, nullptr);

  HttpLogin http;
  // The forms are reached through static form(), so values set here show in the pages drawn below.
  HttpLogin::form().use_https = true;
  std::strcpy(HttpLogin::form().host, "data.example.org");
  std::strcpy(HttpLogin::form().port, "8443");
  LocalLogin local;
  std::strcpy(LocalLogin::form().name, "Archive");
  // A subfolder gives the picker an entry to list; SetPwd then Open shows it.
  fs::create_directories(share / "a_folder");
  local.picker().SetPwd(share);
  local.picker().Open();

  cv::Mat shot;
  // The back buffer is read on the fourth frame, before the swap.
  for (int frame = 0; frame < 4; ++frame) {
    draw_frame(window, local, http);
    if (frame == 3) shot = read_back_buffer(window);
    glfwSwapBuffers(window);
  }
  EXPECT_TRUE(local.picker().IsOpened());
  fs::create_directories(kOutput);
  ASSERT_TRUE(cv::imwrite((kOutput / "login_pages.png").string(), shot));
  // A grey range over 100 and over 2000 Canny edges show text was drawn.
  cv::Mat grey;
  cv::cvtColor(shot, grey, cv::COLOR_BGRA2GRAY);
  double lo = 0, hi = 0;
  cv::minMaxLoc(grey, &lo, &hi);
  EXPECT_GT(hi - lo, 100.0);  // not one flat colour
  cv::Mat edges;
  cv::Canny(grey, edges, 50, 150);
  EXPECT_GT(cv::countNonZero(edges), 2000);  // text was drawn

  // The window goes first, then the Config instance created above.
  imgui_utils::teardown(window);
  Config::destroy_instance();
}
