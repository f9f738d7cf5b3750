#pragma once
// Draws Explorer frames in a GUI test and keeps the last one as a screenshot.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "gui/back_buffer.hpp"
#include "tolvane/client/client.hpp"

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

}  // namespace tolvane::test
