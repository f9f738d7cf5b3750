#pragma once
// The text windows both programs share, each called with the program's own texts: the "How to
// use" help (its Markdown text split into collapsing sections), the About window (header, support
// paragraph, agreement, open-source notices) and the language selector of the configuration
// windows. The windows are modal popups opened while their flag is set and closed by clearing it.
// GUI thread only, inside the caller's window; split_usage_text needs no window.
#include <cstddef>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

#include "tolvane/common/settings/config_struct.hpp"
#include "tolvane/common/strings.hpp"

namespace tolvane {

// The version and date both programs show in their About header.
inline constexpr const char* kTolvaneVersion = "2.2.0";
inline constexpr const char* kTolvaneDate = "2026-01-12";

// Splits a Markdown text of "#" headings into a sequence of maps {"heading", "body"}. A heading
// keeps its text after the "#"s and one character, trimmed, with "##howto" appended and two
// spaces put before it for every level beyond the first; a body runs to the next "#" (trimmed).
// A heading deeper than the previous one plus 1 logs "Invalid usage info section depth: {}" and
// ends the split; the sections before it stay. Leading blanks are skipped; text that does not
// begin with "#" ends the split.
YAML::Node split_usage_text(std::string_view text, spdlog::logger& logger);

// "# {title}\nVersion: {version}\nDate: {date}\n\n".
std::string about_header(const std::string& title);
// The support paragraph with its three contact links (build settings), naming `program`.
std::string support_paragraph(const std::string& program);
// The full texts of the licences the notices name, one level-1 heading each.
std::string_view licence_texts();
// A program's open-source notices: `components` (its own list of what it links or ships), a
// newline, then licence_texts().
std::string open_source_notices(std::string_view components);
// The bytes a program embeds with tolvane_embed_resource, as text.
inline std::string_view embedded_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// "How to use": while `open`, a modal popup (45 x 40 font heights on its first appearance) with
// one bulleted collapsing header per section of `usage_info` and an "OK" button that clears
// `open`; its close button clears it too.
void show_how_to_use_window(bool& open, const YAML::Node& usage_info, const Strings& strings);

// What an About window shows.
struct AboutTexts {
  std::string title;             // the program's title, in the header
  std::string support;           // Markdown
  std::string_view agreement;    // Markdown, under "EULA"
  std::string_view open_source;  // Markdown, under "Open Source Licenses"
  bool ok_button = false;        // ends with an "OK" button that clears `open`
};

// "About": while `open`, a modal popup (300 x 400 on its first appearance) with the header (made
// into `header` on first use and then kept), the support paragraph, a separator and the two
// collapsing headers "EULA" and "Open Source Licenses".
void show_about_window(bool& open, std::string& header, const AboutTexts& texts,
                       const Strings& strings);

// The "Language" combo over {"English"}. `choice` is taken from the settings the first time
// (while negative). A change stores the language and a new Strings table in `config`, logs
// "Language set to {}" and sets `changed`.
void show_language_selector(int& choice, ConfigStruct& config, spdlog::logger& logger,
                            bool& changed);

}  // namespace tolvane
