// Uploads images into textures in a real GL context (run under Xvfb with Mesa), reads them
// back with glGetTexImage, and draws one scaled up through ImGui into a screenshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/common/ui/texture_upload.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

const fs::path kOutput = fs::path(TOLVANE_BINARY_DIR) / "test_output" / "gui_texture";

// The texture's level 0 as RGBA bytes, rows tightly packed.
cv::Mat read_texture(GLuint texture) {
  glBindTexture(GL_TEXTURE_2D, texture);
  GLint w = 0, h = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  cv::Mat out(h, w, CV_8UC4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  if (w > 0 && h > 0) glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data);
  glBindTexture(GL_TEXTURE_2D, 0);
  return out;
}

GLint filter(GLuint texture, GLenum which) {
  glBindTexture(GL_TEXTURE_2D, texture);
  GLint value = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, which, &value);
  glBindTexture(GL_TEXTURE_2D, 0);
  return value;
}

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// An image whose every byte differs from its neighbours', so a shifted row shows.
cv::Mat numbered(int rows, int cols) {
  cv::Mat m(rows, cols, CV_8UC4);
  for (int i = 0; i < rows * cols * 4; ++i) m.data[i] = static_cast<uint8_t>(i * 7 + 1);
  return m;
}

class TextureUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    imgui_utils::WindowSettings settings;
    settings.share_path = kOutput / "share";
    settings.font_directory = kOutput / "no_fonts";  // ImGui's own font is enough here
    settings.client_display_width = 640;
    settings.client_display_height = 400;
    settings.explorer_title = "Tolvane Explorer";
    window_ = imgui_utils::setup("client", settings);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    if (window_) imgui_utils::teardown(window_);
  }
  GLFWwindow* window_ = nullptr;
};

}  // namespace

TEST_F(TextureUpload, RefusesOtherThreadsAndOtherTypes) {
  GLuint texture = 0;
  std::string message;
  std::thread([&] {
    try {
      imgui_utils::mat_to_texture(numbered(2, 3), texture);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  }).join();
  EXPECT_EQ(message, "mat_to_texture must be called from the main thread");
  EXPECT_EQ(texture, 0u);  // nothing made

  for (const int type : {CV_8UC3, CV_8UC1, CV_32FC4}) {
    try {
      imgui_utils::mat_to_texture(cv::Mat(2, 3, type, cv::Scalar::all(1)), texture);
      ADD_FAILURE() << "no error for type " << type;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "image type must be CV_8UC4");
    }
    EXPECT_NE(texture, 0u);  // the new texture stays, empty
    EXPECT_EQ(read_texture(texture).total(), 0u);
  }
  glDeleteTextures(1, &texture);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(TextureUpload, UploadsWholeImagesAndRegionsByteForByte) {
  GLuint texture = 0;
  const cv::Mat whole = numbered(2, 3);
  imgui_utils::mat_to_texture(whole, texture);
  ASSERT_NE(texture, 0u);
  EXPECT_TRUE(same_bytes(read_texture(texture), whole));
  EXPECT_EQ(filter(texture, GL_TEXTURE_MIN_FILTER), GL_NEAREST);
  EXPECT_EQ(filter(texture, GL_TEXTURE_MAG_FILTER), GL_NEAREST);

  // A 3x2 region of a 7x5 image: its rows lie apart in the parent.
  const cv::Mat parent = numbered(5, 7);
  const cv::Mat region = parent(cv::Rect(2, 1, 3, 2));
  ASSERT_FALSE(region.isContinuous());
  const GLuint old = texture;
  imgui_utils::mat_to_texture(region, texture);
  EXPECT_TRUE(same_bytes(read_texture(texture), region.clone()));
  if (texture != old) {
    EXPECT_FALSE(glIsTexture(old));  // the old one was deleted
  }

  // Drawn 80 times larger: nearest filtering gives flat blocks of the exact colours.
  const cv::Mat blocks =
      (cv::Mat_<cv::Vec4b>(2, 3) << cv::Vec4b(255, 0, 0, 255), cv::Vec4b(0, 255, 0, 255),
       cv::Vec4b(0, 0, 255, 255), cv::Vec4b(255, 255, 0, 255), cv::Vec4b(0, 255, 255, 255),
       cv::Vec4b(255, 255, 255, 255));
  imgui_utils::mat_to_texture(blocks, texture);
  cv::Mat shot;
  for (int frame = 0; frame < 3; ++frame) {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::GetBackgroundDrawList()->AddImage(
        reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture)), ImVec2(0, 0),
        ImVec2(240, 160));
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (frame == 2) {
      shot = cv::Mat(h, w, CV_8UC4);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadBuffer(GL_BACK);
      glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, shot.data);
      cv::flip(shot, shot, 0);
    }
    glfwSwapBuffers(window_);
  }
  fs::create_directories(kOutput);
  cv::Mat bgra;
  cv::cvtColor(shot, bgra, cv::COLOR_RGBA2BGRA);
  ASSERT_TRUE(cv::imwrite((kOutput / "blocks.png").string(), bgra));
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Near the corners of each 80-pixel block, where linear filtering would blend.
      for (const auto& [dy, dx] : {std::pair{3, 3}, std::pair{76, 76}, std::pair{3, 76}}) {
        EXPECT_EQ(shot.at<cv::Vec4b>(r * 80 + dy, c * 80 + dx), blocks.at<cv::Vec4b>(r, c))
            << r << "," << c << " +" << dy << "," << dx;
      }
    }
  }
  glDeleteTextures(1, &texture);
}
