#pragma once
// What the Explorer's GUI tests share: a scratch share with the Explorer's loggers and empty
// backend tables, drawing frames (with the last one kept as a screenshot, or until a condition
// holds), a click and a drawn-at-all check.
#include <chrono>
#include <filesystem>
#include <string>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/explorer_test_support.hpp"
#include "common/settings/config_test_support.hpp"
#include "gui/back_buffer.hpp"
#include "tolvane/client/client.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane::test {

// Draws `frames` frames and keeps the last one as `folder`/`name`.png; returns it.
inline cv::Mat frames_with_screenshot(Client& client, int frames,
                                      const std::filesystem::path& folder,
                                      const std::string& name) {
  cv::Mat shot;
  for (int i = 0; i < frames; ++i) {
    client.frame([&] {
      if (i == frames - 1) shot = read_back_buffer(client.get_window());
    });
  }
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(cv::imwrite((folder / (name + ".png")).string(), shot));
  return shot;
}

// Draws frames until `done` holds; false when `limit` passes first (only a guard against a hang).
template <typename Done>
bool frames_until(Client& client, Done done,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    client.frame();
  }
  return true;
}

// A click of the left button at `at` (window pixels) as the window's back end sees one: pressed
// in one frame, released in the next.
inline void click_at(Client& client, ImVec2 at) {
  GLFWwindow* window = client.get_window();
  glfwSetCursorPos(window, at.x, at.y);
  ImGui_ImplGlfw_CursorEnterCallback(window, GLFW_TRUE);
  ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
  client.frame();
  ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0);
  client.frame();
}

// Not one flat colour: the grey levels of `shot` span more than 60.
inline void expect_not_uniform(const cv::Mat& shot) {
  cv::Mat grey;
  cv::cvtColor(shot, grey, cv::COLOR_BGRA2GRAY);
  double lo = 0, hi = 0;
  cv::minMaxLoc(grey, &lo, &hi);
  EXPECT_GT(hi - lo, 60.0);
}

// A scratch share (TOLVANE_SHARE) with the Explorer's loggers created once per program and the
// settings made with both backend tables emptied (not written: a test adds rows first if it
// wants them). TearDown also clears the settings problems a test set.
class ExplorerShare : public tolvane_test::TempShare {
 protected:
  void SetUp() override {
    ensure_explorer_loggers();
    TempShare::SetUp();
    tolvane_test::settings_without_backends(false);
  }
  void TearDown() override {
    Config::error_text.clear();
    TempShare::TearDown();
  }
};

}  // namespace tolvane::test
