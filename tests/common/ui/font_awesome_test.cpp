/*
 * Checks that each icon macro the program uses encodes the code point the icon set's metadata
 * gives for that name, lies between ICON_MIN_FA and ICON_MAX_FA, and has a glyph in the font
 * load_fonts builds. The metadata is read from the package under the source tree by a small line
 * parser, not a YAML library. The fonts come from the same package's webfonts directory, with no
 * text font, so the icons merge into ImGui's default font.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/ui/headless_imgui.hpp"
#include "tolvane/common/font_awesome.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace fs = std::filesystem;

namespace {

struct Icon {
  const char* name;  // as the icon set's metadata names it
  const char* utf8;
};

const Icon kIcons[] = {
    {"check", ICON_FA_CHECK},
    {"xmark", ICON_FA_XMARK},
    {"magnifying-glass-plus", ICON_FA_MAGNIFYING_GLASS_PLUS},
    {"magnifying-glass-minus", ICON_FA_MAGNIFYING_GLASS_MINUS},
    {"lock", ICON_FA_LOCK},
    {"tag", ICON_FA_TAG},
    {"arrows-up-down-left-right", ICON_FA_ARROWS_UP_DOWN_LEFT_RIGHT},
    {"arrow-left", ICON_FA_ARROW_LEFT},
    {"arrow-right", ICON_FA_ARROW_RIGHT},
    {"arrow-up", ICON_FA_ARROW_UP},
    {"arrow-down", ICON_FA_ARROW_DOWN},
    {"minus", ICON_FA_MINUS},
    {"fire", ICON_FA_FIRE},
    {"triangle-exclamation", ICON_FA_TRIANGLE_EXCLAMATION},
    {"folder", ICON_FA_FOLDER},
    {"trophy", ICON_FA_TROPHY},
    {"unlock", ICON_FA_UNLOCK},
    {"link", ICON_FA_LINK},
    {"cloud", ICON_FA_CLOUD},
    {"fire-extinguisher", ICON_FA_FIRE_EXTINGUISHER},
    {"thumbs-up", ICON_FA_THUMBS_UP},
    {"thumbs-down", ICON_FA_THUMBS_DOWN},
    {"trash", ICON_FA_TRASH},
    {"server", ICON_FA_SERVER},
    {"circle-pause", ICON_FA_CIRCLE_PAUSE},
    {"lock-open", ICON_FA_LOCK_OPEN},
    {"poop", ICON_FA_POOP},
    {"skull-crossbones", ICON_FA_SKULL_CROSSBONES},
};

// Decodes a three-byte UTF-8 sequence: four bits from the lead byte and six from each continuation
// byte, so EF 80 8C gives F000 | 000 | 0C = F00C. Other lengths decode wrongly, which the
// comparison with the metadata would show.
unsigned code_point(const char* utf8) {
  const auto* b = reinterpret_cast<const unsigned char*>(utf8);
  return ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu);  // three-byte forms
}

const fs::path kFontAwesome =
    fs::path(TOLVANE_SOURCE_DIR) / "node_modules/@fortawesome/fontawesome-free";

// name -> code point from the package's icons.yml ("name:" at the left, "  unicode: f00c").
std::map<std::string, unsigned> metadata_code_points() {
  std::map<std::string, unsigned> out;
  std::ifstream in(kFontAwesome / "metadata/icons.yml");
  std::string line, name;
  while (std::getline(in, line)) {
    // An unindented line ending in a colon starts a new icon; a name in single quotes has its
    // quotes stripped.
    if (!line.empty() && line[0] != ' ' && line.back() == ':') {
      name = line.substr(0, line.size() - 1);
      if (name.size() > 1 && name.front() == '\'') name = name.substr(1, name.size() - 2);
    } else if (line.rfind("  unicode: ", 0) == 0) {
      std::string hex = line.substr(11);
      if (!hex.empty() && hex.front() == '\'') hex = hex.substr(1, hex.size() - 2);
      out[name] = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
    }
  }
  return out;
}

}  // namespace

TEST(FontAwesome, CodePointsMatchTheIconSetAndTheLoadedFonts) {
  const auto metadata = metadata_code_points();
  // An unopened file yields an empty map, so more than a thousand entries shows the metadata was
  // found and parsed.
  ASSERT_GT(metadata.size(), 1000u);

  HeadlessImGui gui;
  tolvane::imgui_utils::WindowSettings s;
  s.font_directory = kFontAwesome / "webfonts";  // no text font here: icons merge into ImGui's
  const auto fonts = tolvane::imgui_utils::load_fonts(s);
  gui.build_fonts();

  for (const Icon& icon : kIcons) {
    const unsigned cp = code_point(icon.utf8);
    ASSERT_TRUE(metadata.count(icon.name)) << icon.name;
    EXPECT_EQ(cp, metadata.at(icon.name)) << icon.name;
    EXPECT_GE(cp, static_cast<unsigned>(ICON_MIN_FA));
    EXPECT_LE(cp, static_cast<unsigned>(ICON_MAX_FA));
    // A null glyph means the icon fonts did not cover this code point.
    EXPECT_NE(fonts.text->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr) << icon.name;
  }
}
