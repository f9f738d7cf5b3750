#pragma once
// The fonts built into the programs (Cousine Regular and Bold, Font Awesome 6 solid, brands and
// regular), and writing them into the share directory where the window set-up loads them. The
// data are generated from the font files at build time and never change: any thread.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace tolvane {

struct EmbeddedFont {
  std::string_view file_name;  // the built-in name in the share directory
  std::span<const unsigned char> bytes;
};

// The five fonts in the order they are written.
std::span<const EmbeddedFont> embedded_fonts();

// Writes each built-in font into `share_directory` under its built-in name (never under a name
// taken from the settings, so a setting cannot make it overwrite another file). A font whose
// file already holds the same bytes is left alone; others are replaced by temporary file and
// rename. Failures are logged, not reported.
void write_embedded_fonts(const std::filesystem::path& share_directory);

// The same into Config::share_path().
void write_embedded_fonts();

}  // namespace tolvane
