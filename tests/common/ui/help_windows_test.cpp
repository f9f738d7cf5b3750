// The text windows both programs share, drawn in a bare ImGui context: "How to use" shows one
// header per section with its identifier suffix hidden and closes on "OK"; About shows the
// program's header and, for the Explorer only, an "OK" button that closes it.
#include "tolvane/common/ui/help_windows.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "common/ui/headless_imgui.hpp"

namespace tolvane {
namespace {

// One frame of `draw`; returns the text drawn up to the end of the first popup. With `press`,
// the button `press` of the popup window `popup` is activated in this frame (as a keyboard
// activation would).
template <typename Draw>
std::string frame(HeadlessImGui& gui, Draw draw, const char* popup = nullptr,
                  const char* press = nullptr) {
  gui.begin_through_popup();
  if (press != nullptr) {
    ImGuiWindow* window = ImGui::FindWindowByName(popup);
    EXPECT_NE(window, nullptr);
    if (window != nullptr) {
      const ImGuiID id = window->GetID(press);
      GImGui->NavActivateId = id;
      GImGui->NavActivateDownId = id;
      GImGui->NavActivatePressedId = id;
    }
  }
  draw();
  return gui.end_through_popup();
}

TEST(HelpWindows, HowToUseShowsEverySectionAndOkClosesIt) {
  spdlog::logger quiet("quiet");
  const YAML::Node sections = split_usage_text("# First\n\none\n\n## Second\n\ntwo\n", quiet);
  const auto strings = make_strings(ConfigStruct());
  HeadlessImGui gui;
  bool open = true;
  auto draw = [&] { show_how_to_use_window(open, sections, *strings); };
  frame(gui, draw);
  const std::string text = frame(gui, draw);
  EXPECT_NE(text.find("First"), std::string::npos) << text;
  EXPECT_NE(text.find("Second"), std::string::npos) << text;
  EXPECT_EQ(text.find("##howto"), std::string::npos) << text;
  EXPECT_NE(text.find(strings->ok_label), std::string::npos) << text;
  EXPECT_TRUE(open);

  frame(gui, draw, strings->how_to_use_label.c_str(), strings->ok_label.c_str());
  EXPECT_FALSE(open);
}

TEST(HelpWindows, AboutHeaderAndTheExplorersOk) {
  const auto strings = make_strings(ConfigStruct());
  for (const bool ok_button : {false, true}) {
    HeadlessImGui gui;
    bool open = true;
    std::string header;
    const AboutTexts texts{"Tolvane Explorer", "Support paragraph.", "The agreement.",
                           "The notices.", ok_button};
    auto draw = [&] { show_about_window(open, header, texts, *strings); };
    frame(gui, draw);
    const std::string text = frame(gui, draw);
    EXPECT_EQ(header, about_header("Tolvane Explorer"));
    EXPECT_NE(text.find("Tolvane Explorer"), std::string::npos) << text;
    EXPECT_NE(text.find("Version: 2.2.0"), std::string::npos) << text;
    EXPECT_NE(text.find("Support paragraph."), std::string::npos) << text;
    EXPECT_EQ(text.find(strings->ok_label) != std::string::npos, ok_button) << text;
    if (ok_button) {
      frame(gui, draw, strings->about_label.c_str(), strings->ok_label.c_str());
      EXPECT_FALSE(open);
    }
  }
}

}  // namespace
}  // namespace tolvane
