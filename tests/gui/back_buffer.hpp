#pragma once
// Reads what a GUI test drew: the current GL context's back buffer, before the swap.
#include <GLFW/glfw3.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tolvane::test {

// The back buffer of `window` as an 8-bit BGRA image, top row first.
inline cv::Mat read_back_buffer(GLFWwindow* window) {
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

}  // namespace tolvane::test
