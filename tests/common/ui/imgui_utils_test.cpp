/*
 * Tests the ImGui helpers both programs share, from choosing window size, title and layout file by
 * app type to styles, fonts, small widgets and the WindowSettings built from the settings record.
 * Font tests copy the system's Cousine fonts and the icon fonts into a folder under the build
 * tree, with or without the bold face, so a missing face can be tested. Each drawing test makes
 * its own HeadlessImGui, since style and fonts live in the context.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/settings/config_test_support.hpp"
#include "common/ui/headless_imgui.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// Odd client sizes and distinct server sizes make it plain which pair app_window picked.
imgui_utils::WindowSettings settings_with_titles() {
  imgui_utils::WindowSettings s;
  s.client_display_width = 1201;
  s.client_display_height = 801;
  s.server_display_width = 1000;
  s.server_display_height = 700;
  s.explorer_title = "Explorer Title";
  s.engine_title = "Engine Title";
  return s;
}

// A share directory holding the text and icon fonts the system installs.
fs::path font_directory(bool with_bold) {
  // Each variant has its own folder, so the one without bold never holds a bold file copied for
  // the other; files are overwritten on each run.
  const fs::path dir =
      fs::path(TOLVANE_BINARY_DIR) / "test_fonts" / (with_bold ? "all" : "no_bold");
  fs::create_directories(dir);
  const fs::path croscore = "/usr/share/fonts/truetype/croscore";
  const fs::path webfonts =
      fs::path(TOLVANE_SOURCE_DIR) / "node_modules/@fortawesome/fontawesome-free/webfonts";
  const auto copy = [&](const fs::path& from) {
    // copy_file throws when a source font is missing, which fails the test that asked for the
    // folder.
    fs::copy_file(from, dir / from.filename(), fs::copy_options::overwrite_existing);
  };
  copy(croscore / "Cousine-Regular.ttf");
  if (with_bold) copy(croscore / "Cousine-Bold.ttf");
  for (const char* name : {"fa-solid-900.ttf", "fa-regular-400.ttf", "fa-brands-400.ttf"})
    copy(webfonts / name);
  return dir;
}

}  // namespace

TEST(ImGuiUtils, AppTypeSelectsSizeTitleAndLayoutFile) {
  const auto s = settings_with_titles();
  const auto client = imgui_utils::app_window("client", s);
  EXPECT_EQ(client.width, 1201);
  EXPECT_EQ(client.height, 801);
  EXPECT_EQ(client.title, "Explorer Title");
  EXPECT_EQ(client.layout_file_name, "explorer_imgui_cfg.ini");
  const auto server = imgui_utils::app_window("server", s);
  EXPECT_EQ(server.width, 1000);
  EXPECT_EQ(server.height, 700);
  EXPECT_EQ(server.title, "Engine Title");
  EXPECT_EQ(server.layout_file_name, "engine_imgui_cfg.ini");
  // Only the exact strings client and server are known; anything else, including a different case,
  // throws with the type in the message.
  for (const char* type : {"viewer", "", "Client"}) {
    try {
      imgui_utils::app_window(type, s);
      ADD_FAILURE() << type;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown app type: ") + type);
    }
  }
}

TEST(ImGuiUtils, SpinnerAdvancesEveryFiftyMilliseconds) {
  const std::pair<double, char> frames[] = {{0.0, '|'},    {0.049, '|'},  {0.051, '/'},
                                            {0.1001, '-'}, {0.151, '\\'}, {0.2001, '|'},
                                            {10.26, '/'}};
  for (const auto& [t, c] : frames) EXPECT_EQ(imgui_utils::spinner_at(t), c) << t;
}

TEST(ImGuiUtils, StyleSquaresAndOpaquesWindowsOnlyWithViewports) {
  HeadlessImGui gui;
  // A non-zero rounding set beforehand shows apply_style leaves it alone without viewports and
  // zeroes it only with them.
  ImGui::GetStyle().WindowRounding = 7.0f;
  imgui_utils::apply_style(true, false);
  const ImGuiStyle dark = ImGui::GetStyle();
  EXPECT_EQ(dark.WindowRounding, 7.0f);
  EXPECT_LT(dark.Colors[ImGuiCol_WindowBg].w, 1.0f);
  imgui_utils::apply_style(true, true);
  EXPECT_EQ(ImGui::GetStyle().WindowRounding, 0.0f);
  EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].w, 1.0f);
  // Light mode gives the window background a different red channel than dark mode.
  imgui_utils::apply_style(false, false);
  EXPECT_NE(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x, dark.Colors[ImGuiCol_WindowBg].x);
}

TEST(ImGuiUtils, FontSizesFollowTheTextSize) {
  HeadlessImGui gui;
  auto s = settings_with_titles();
  s.font_directory = font_directory(true);
  // Headings scale the text size by 1.3, 1.2 and 1.1: 13 gives 16.9, 15.6 and 14.3.
  s.font_size = 13.0f;
  const auto fonts = imgui_utils::load_fonts(s);
  gui.build_fonts();
  EXPECT_FLOAT_EQ(fonts.text->FontSize, 13.0f);
  EXPECT_FLOAT_EQ(fonts.h1->FontSize, 16.9f);
  EXPECT_FLOAT_EQ(fonts.h2->FontSize, 15.6f);
  EXPECT_FLOAT_EQ(fonts.h3->FontSize, 14.3f);
  // The icons are merged into the text font at 1.1 times its size.
  const ImFontGlyph* check = fonts.text->FindGlyphNoFallback(0xF00C);
  ASSERT_NE(check, nullptr);
  EXPECT_GE(check->AdvanceX, 14.0f);  // at least 14.3, snapped to whole pixels
  EXPECT_NE(fonts.text->FindGlyphNoFallback(0xF09B), nullptr);  // a brands glyph (github)
  EXPECT_NE(fonts.text->FindGlyphNoFallback(0xF164), nullptr);
}

TEST(ImGuiUtils, MissingFontsFallBackToTheDefaultFont) {
  auto s = settings_with_titles();
  // Without the bold face, the headings fall back to ImGui's default font instead of failing.
  s.font_directory = font_directory(false);
  {
    HeadlessImGui gui;
    const auto fonts = imgui_utils::load_fonts(s);
    gui.build_fonts();
    for (ImFont* h : {fonts.h1, fonts.h2, fonts.h3}) {
      ASSERT_NE(h, nullptr);
      EXPECT_STREQ(h->ConfigData->Name, "ProggyClean.ttf, 13px");
    }
    // Headings still render with the default fonts.
    MarkdownConfig config;
    // Even with the default font in every heading slot, markdown rendering still draws the heading
    // text.
    config.heading_formats = {MarkdownHeadingFormat{fonts.h1}, MarkdownHeadingFormat{fonts.h2},
                              MarkdownHeadingFormat{fonts.h3}};
    gui.begin();
    render_markdown("# Heading\ntext\n", config);
    EXPECT_NE(gui.end().find("Heading"), std::string::npos);
  }

  // No text font either: the icons merge into ImGui's own font.
  HeadlessImGui gui2;
  // A text font not in the folder leaves only ImGui's default font; text is still not null, and
  // the icons are merged into it.
  s.font = "missing.ttf";
  const auto fallback = imgui_utils::load_fonts(s);
  gui2.build_fonts();
  ASSERT_NE(fallback.text, nullptr);
  EXPECT_NE(fallback.text->FindGlyphNoFallback(0xF00C), nullptr);
}

TEST(ImGuiUtils, HelpMarkerAndAlignCenter) {
  HeadlessImGui gui;
  gui.begin(400.0f);
  imgui_utils::help_marker("what it does");
  imgui_utils::help_marker("what it does", "[i]");
  const float x0 = ImGui::GetCursorPosX();
  const float x = imgui_utils::align_center("short");
  EXPECT_GT(x, x0);
  ImGui::NewLine();
  const float wide_x0 = ImGui::GetCursorPosX();
  // For text wider than the column, align_center returns the cursor x unchanged instead of moving
  // it left.
  EXPECT_EQ(imgui_utils::align_center(std::string(200, 'w')), wide_x0);  // wider than the column
  const std::string logged = gui.end();
  EXPECT_NE(logged.find("(?)"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[i]"), std::string::npos) << logged;
}

TEST(ImGuiUtils, HelpMarkerTooltipWaitsForTheShortDelay) {
  HeadlessImGui gui;
  // Each frame sets its own time step, draws the marker and reports the marker's centre and
  // whether ImGui's first tooltip window is active after the frame.
  const auto frame = [&](float dt) {
    ImGui::GetIO().DeltaTime = dt;
    gui.begin();
    imgui_utils::help_marker("the description");
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    gui.end();
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    return std::make_pair(ImVec2((lo.x + hi.x) / 2, (lo.y + hi.y) / 2),
                          tooltip != nullptr && tooltip->Active);
  };
  // The first frame only finds where the marker is drawn; the mouse is moved there for the frames
  // that follow.
  const ImVec2 marker = frame(0.01f).first;
  ImGui::GetIO().MousePos = marker;
  EXPECT_FALSE(frame(0.05f).second);  // hovering starts
  // After 0.05 s of hovering the tooltip is still hidden.
  EXPECT_FALSE(frame(0.05f).second);
  EXPECT_TRUE(frame(0.12f).second);  // 0.17 s
  // Moving the mouse away hides the tooltip on the next frame.
  ImGui::GetIO().MousePos = ImVec2(700, 500);
  EXPECT_FALSE(frame(0.05f).second);
}

class WindowSettingsFromConfig : public tolvane_test::TempShare {};

TEST_F(WindowSettingsFromConfig, TakesTheRecordsValuesAndTitles) {
  // The settings instance reads its record from the temporary share directory; the values changed
  // below must then reach WindowSettings.
  Config::create_instance();
  auto config = Config::config_struct();
  config->client_display_width = 1300;
  config->server_display_height = 650;
  config->font_size = 15.0f;
  config->enable_viewports = true;
  config->enable_dark_mode = false;
  // The share path passed here becomes the font directory.
  const auto s = imgui_utils::window_settings(*config, Config::share_path());
  EXPECT_EQ(s.client_display_width, 1300);
  EXPECT_EQ(s.server_display_height, 650);
  EXPECT_EQ(s.share_path, fs::path(config->share_path));
  EXPECT_EQ(s.font_directory, Config::share_path());
  EXPECT_EQ(s.font, config->font);
  EXPECT_EQ(s.font_bold, config->font_bold);
  EXPECT_EQ(s.font_size, 15.0f);
  EXPECT_TRUE(s.enable_viewports);
  EXPECT_FALSE(s.enable_dark_mode);
  EXPECT_EQ(imgui_utils::app_window("client", s).title, config->strings->explorer_title);
  EXPECT_EQ(imgui_utils::app_window("server", s).title, config->strings->engine_title);

  // The fonts the settings write into the share directory load as they are.
  HeadlessImGui gui;
  const auto fonts = imgui_utils::load_fonts(s);
  gui.build_fonts();
  EXPECT_FLOAT_EQ(fonts.text->FontSize, 15.0f);
  EXPECT_NE(fonts.text->FindGlyphNoFallback(0xF00C), nullptr);
  // A first heading other than the default font shows the bold face was found in the share
  // directory.
  EXPECT_STRNE(fonts.h1->ConfigData->Name, "ProggyClean.ttf, 13px");
}
