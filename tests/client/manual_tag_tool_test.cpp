// The manual tag tool: the candidate sent on release, the outline read from the canvas for each
// kind of settings file, and the popup that rewrites the file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "common/ui/headless_imgui.hpp"
#include "explorer_test_support.hpp"
#include "tolvane/client/frontend/overlays/manual_tag_tool.hpp"
#include "tolvane/common/font_awesome.hpp"
#include "view_tool_test_support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using tolvane_plugins::PortalBounds;

using test::drag;
using test::kOrigin;
using test::kShown;

struct Sent {
  PortalBounds tag;
  PortalBounds view;
  int time_direction = -1;
  cv::Mat mask;
  int64_t primary = -1;
  int64_t secondary = -1;
};

class RecordingSender : public CandidateTagSenderIface {
 public:
  void send_candidate_tag(const PortalBounds& tag_bounds, const PortalBounds& view_bounds,
                          const int& time_direction, const cv::Mat& mask, int64_t primary_id,
                          int64_t secondary_id) override {
    sent.push_back({tag_bounds, view_bounds, time_direction, mask, primary_id, secondary_id});
  }
  std::vector<Sent> sent;
};

class ManualTag : public test::ExplorerSettings {
 protected:
  std::string config_file() const { return (root_ / "com.tolvane.manual_tag.yaml").string(); }
  void write_config(const std::string& text) { std::ofstream(config_file()) << text; }

  // Draws a drag in progress from (100, 30) to (300, 90) and returns the canvas.
  cv::Mat drawn_frame(ManualTagTool& tool) {
    MouseState mouse;
    drag(mouse, ImVec2(100, 30), ImVec2(300, 90), false);
    cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
    PortalBounds requested(kShown);
    tool.render_spec(0, kShown, &mouse, canvas, &requested);
    EXPECT_EQ(requested, kShown);
    return canvas;
  }

  // The colour at the middle of the left edge and the width of the line across it.
  // (Anti-aliased lines cover up to two pixels more than their thickness in full colour.)
  static int expect_outline(const cv::Mat& canvas, cv::Vec4b colour, int width) {
    EXPECT_EQ(canvas.at<cv::Vec4b>(60, 100), colour);
    int run = 0;
    for (int x = 90; x < 112; ++x) {
      if (canvas.at<cv::Vec4b>(60, x) == colour) ++run;
    }
    EXPECT_GE(run, width);
    EXPECT_LE(run, width + 2);
    return run;
  }
};

TEST_F(ManualTag, Identity) {
  ManualTagTool tool;
  EXPECT_STREQ(tool.get_id(), "com.tolvane.manual_tag");
  EXPECT_STREQ(tool.get_name(), ICON_FA_TAG);
  EXPECT_STREQ(tool.get_name(), "\xef\x80\xab");
  EXPECT_STREQ(tool.get_description(), "Manually create tags with mouse");
  EXPECT_TRUE(tool.is_tool());
  EXPECT_TRUE(tool.has_popup());
  EXPECT_EQ(tool.get_extra_fields(), std::vector<std::string>{"tag_sender"});
}

TEST_F(ManualTag, ReleaseSendsOneCandidate) {
  ManualTagTool tool;
  RecordingSender sender;
  tool.set_extra_field("other", nullptr);
  tool.set_extra_field("tag_sender", &sender);
  MouseState mouse;
  drag(mouse, ImVec2(100, 30), ImVec2(101, 31), true);
  cv::Mat canvas = cv::Mat::zeros(300, 400, CV_8UC4);
  PortalBounds requested(kShown);
  tool.render_spec(2, kShown, &mouse, canvas, &requested);
  ASSERT_EQ(sender.sent.size(), 1u);
  const Sent& sent = sender.sent[0];
  // One pixel: 1 Hz of frequency, 1 s of time (time reversed: rows 30..31 are 270..269 s).
  EXPECT_DOUBLE_EQ(sent.tag.freq_min, 1100);
  EXPECT_DOUBLE_EQ(sent.tag.freq_max, 1101);
  EXPECT_DOUBLE_EQ(sent.tag.time_min, 269);
  EXPECT_DOUBLE_EQ(sent.tag.time_max, 270);
  EXPECT_DOUBLE_EQ(sent.tag.power_min, -10);
  EXPECT_DOUBLE_EQ(sent.tag.power_max, 30);
  EXPECT_EQ(sent.view, kShown);
  EXPECT_EQ(sent.time_direction, 2);
  EXPECT_EQ(sent.primary, 0);
  EXPECT_EQ(sent.secondary, 0);
  EXPECT_EQ(sent.mask.type(), CV_8UC1);
  EXPECT_EQ(sent.mask.size(), canvas.size());
  EXPECT_EQ(cv::countNonZero(sent.mask), 0);
  EXPECT_EQ(requested, kShown);
  EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);  // nothing drawn in the release frame

  // Zero width or height, a null mouse state, the power-spectrum panel: nothing sent.
  for (const ImVec2 to : {ImVec2(100, 90), ImVec2(300, 30), ImVec2(100, 30)}) {
    drag(mouse, ImVec2(100, 30), to, true);
    tool.render_spec(0, kShown, &mouse, canvas, &requested);
  }
  tool.render_spec(0, kShown, nullptr, canvas, &requested);
  drag(mouse, ImVec2(100, 30), ImVec2(300, 90), true);
  tool.render_psd(0, kShown, &mouse, canvas, &requested);
  EXPECT_EQ(sender.sent.size(), 1u);

  // Without a sender a release sends nothing and does not fail.
  ManualTagTool alone;
  alone.render_spec(0, kShown, &mouse, canvas, &requested);
  EXPECT_EQ(sender.sent.size(), 1u);
}

TEST_F(ManualTag, OutlineFromTheSettingsFile) {
  ManualTagTool tool;
  {
    test::LoggerCapture log("ManualTag");
    tool.reload_config(config_file());
    EXPECT_NE(log.text().find("info Manual tag bbox config file not found: " + config_file()),
              std::string::npos);
  }
  const int thin = expect_outline(drawn_frame(tool), cv::Vec4b(0, 255, 0, 0), 2);

  write_config("linewidth: 5\ncolor:\n  red: 1\n  green: 0\n  blue: 0\n");
  tool.reload_config(config_file());
  EXPECT_EQ(tool.line_width(), 5);
  EXPECT_GT(expect_outline(drawn_frame(tool), cv::Vec4b(255, 0, 0, 0), 5), thin);

  const std::string broken[] = {
      "color:\n  red: 1\n  green: 0\n  blue: 0\n",  // no linewidth
      "linewidth: 5\ncolor:\n  red: 1\n  gre",      // cut in the middle of its color map
      "linewidth: [5\n\x01\xff: }",                 // not YAML
      "linewidth: wide\ncolor:\n  red: 1\n  green: 0\n  blue: 0\n",
  };
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    write_config("linewidth: 5\ncolor:\n  red: 1\n  green: 0\n  blue: 0\n");
    tool.reload_config(config_file());
    write_config(text);
    test::LoggerCapture log("ManualTag");
    tool.reload_config(config_file());
    EXPECT_NE(log.text().find("error Failed to load manual tag config: "), std::string::npos)
        << log.text();
    EXPECT_EQ(tool.line_width(), 2);
    EXPECT_EQ(tool.drawing_colour(), cv::Scalar(0, 255, 0, 0));
  }
}

TEST_F(ManualTag, PopupChangeRewritesTheFile) {
  ManualTagTool tool;
  tool.reload_config(config_file());
  HeadlessImGui gui;
  gui.begin();
  tool.show_popup();
  const ImVec2 slider_min = ImGui::GetItemRectMin();
  // The item's rectangle includes the label right of the slider's frame.
  const float frame_right = ImGui::GetItemRectMax().x - ImGui::CalcTextSize("Line Width").x -
                            ImGui::GetStyle().ItemInnerSpacing.x;
  const ImVec2 slider_max = ImGui::GetItemRectMax();
  const std::string text = gui.end();
  EXPECT_EQ(text.substr(0, text.find('\n')), "Tag Bounding Box Layer");
  EXPECT_FALSE(fs::exists(config_file()));  // nothing changed, nothing written

  // Press on the slider's right end: the width jumps to 10 and the file is rewritten at once.
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(frame_right - 2, (slider_min.y + slider_max.y) / 2);
  for (const bool down : {false, true, true, false}) {
    io.MouseDown[0] = down;
    gui.begin();
    tool.show_popup();
    gui.end();
  }
  EXPECT_EQ(tool.line_width(), 10);
  ASSERT_TRUE(fs::exists(config_file()));
  const YAML::Node saved = YAML::LoadFile(config_file());
  EXPECT_EQ(saved["linewidth"].as<int>(), 10);
  EXPECT_FLOAT_EQ(saved["color"]["red"].as<float>(), 0.0f);
  EXPECT_FLOAT_EQ(saved["color"]["green"].as<float>(), 1.0f);
  EXPECT_FLOAT_EQ(saved["color"]["blue"].as<float>(), 0.0f);
  // Only the file: no temporary left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.tolvane.manual_tag.yaml", "share"}));

  // A file read back gives the same settings.
  ManualTagTool again;
  again.reload_config(config_file());
  EXPECT_EQ(again.line_width(), 10);
  EXPECT_EQ(again.drawing_colour(), cv::Scalar(0, 255, 0, 0));
}

TEST_F(ManualTag, SettingsPathThatIsADirectory) {
  const fs::path folder = root_ / "com.tolvane.manual_tag.yaml";
  fs::create_directory(folder);
  ManualTagTool tool;
  tool.reload_config(folder.string());
  EXPECT_EQ(tool.line_width(), 2);
  test::LoggerCapture log("ManualTag");
  tool.save_config(folder.string());
  EXPECT_NE(log.text().find("warning Unable to replace"), std::string::npos) << log.text();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(tool.line_width(), 2);
  EXPECT_EQ(tool.drawing_colour(), cv::Scalar(0, 255, 0, 0));
}

}  // namespace
}  // namespace tolvane
