/*
 * Builds the shared help texts and draws the help, About and language widgets with ImGui.
 * split_usage_text turns one Markdown text into heading/body sections, which
 * show_how_to_use_window draws as collapsing headers. The About window combines about_header,
 * support_paragraph and the agreement and licence texts. Each window calls OpenPopup on every
 * frame its flag is set, and calls EndPopup only after a BeginPopupModal that returned true.
 */
#include "tolvane/common/ui/help_windows.hpp"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>
#include <imgui.h>

#include "tolvane/common/ui/imgui_markdown.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/common/ui/support_contacts.hpp"

namespace tolvane {

// The embedded licence bytes and their length, read as text by licence_texts().
extern const unsigned char licence_texts_md[];
extern const std::size_t licence_texts_md_size;

namespace {

constexpr std::string_view kBlanks = " \n\r\t";

// Returns the text without leading and trailing blanks, or an empty view when it is all blanks: "
// ab \n" gives "ab".
std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

YAML::Node split_usage_text(std::string_view text, spdlog::logger& logger) {
  YAML::Node sections(YAML::NodeType::Sequence);
  const size_t start = text.find_first_not_of(kBlanks);
  std::string_view rest = start == std::string_view::npos ? std::string_view() : text.substr(start);
  size_t previous_depth = 0;
  while (!rest.empty() && rest.front() == '#') {
    // Text made only of "#" characters makes find_first_not_of return npos, which the min turns
    // into the text's length.
    const size_t depth = std::min(rest.find_first_not_of('#'), rest.size());
    if (depth > previous_depth + 1) {
      logger.error("Invalid usage info section depth: {}", depth);
      break;
    }
    const size_t line_end = std::min(rest.find('\n'), rest.size());
    // The heading's text starts after the "#"s and the one character that follows them.
    const std::string_view heading_line =
        depth + 1 < line_end ? rest.substr(depth + 1, line_end - depth - 1) : std::string_view();
    // E.g. "# Start\nText\n## Sub\nMore" gives {"Start##howto", "Text"} and {"  Sub##howto",
    // "More"}. ImGui hides the "##" suffix from the label, but it keeps the ID apart from other
    // widgets.
    std::string heading = std::string(depth > 1 ? 2 * (depth - 1) : 0, ' ');
    heading += trim(heading_line);
    heading += "##howto";

    const std::string_view after = line_end < rest.size() ? rest.substr(line_end + 1) : "";
    // The first "#" anywhere in the rest ends the body, not only one at a line start; the text
    // from that "#" on is then read as the next heading.
    const size_t next = std::min(after.find('#'), after.size());
    YAML::Node section;
    section["heading"] = heading;
    section["body"] = std::string(trim(after.substr(0, next)));
    sections.push_back(section);
    previous_depth = depth;
    rest = after.substr(next);
  }
  return sections;
}

std::string about_header(const std::string& title) {
  return fmt::format("# {}\nVersion: {}\nDate: {}\n\n", title, kTolvaneVersion, kTolvaneDate);
}

std::string support_paragraph(const std::string& program) {
  return fmt::format(
      "For help with the {}, write to [support]({}). For anything else, such as working with us "
      "or using the collections you make, send a [general inquiry]({}). News and guides are on "
      "our [web site]({}).\n",
      program, support_contacts::kSupportLink, support_contacts::kInquiriesLink,
      support_contacts::kWebsiteLink);
}

std::string_view licence_texts() { return embedded_text(licence_texts_md, licence_texts_md_size); }

std::string open_source_notices(std::string_view components) {
  return std::string(components) + "\n" + std::string(licence_texts());
}

void show_how_to_use_window(bool& open, const YAML::Node& usage_info, const Strings& strings) {
  if (!open) return;
  const char* title = strings.how_to_use_label.c_str();
  ImGui::OpenPopup(title);
  const float font = ImGui::GetFontSize();
  ImGui::SetNextWindowSize(ImVec2(45 * font, 40 * font), ImGuiCond_FirstUseEver);
  // Passing &open lets the title bar's close button clear the flag; once it is false, the early
  // return above stops the popup from being reopened.
  if (!ImGui::BeginPopupModal(title, &open)) return;
  // Each section's "heading" and "body" are read as strings, so usage_info must have
  // split_usage_text's shape.
  for (const YAML::Node& section : usage_info) {
    const std::string heading = section["heading"].as<std::string>();
    if (ImGui::CollapsingHeader(heading.c_str(), ImGuiTreeNodeFlags_Bullet)) {
      render_markdown(section["body"].as<std::string>(), imgui_utils::markdown_config);
    }
  }
  if (ImGui::Button(strings.ok_label.c_str())) {
    open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void show_about_window(bool& open, std::string& header, const AboutTexts& texts,
                       const Strings& strings) {
  if (!open) return;
  const char* title = strings.about_label.c_str();
  ImGui::OpenPopup(title);
  ImGui::SetNextWindowSize(ImVec2(300, 400), ImGuiCond_FirstUseEver);
  if (!ImGui::BeginPopupModal(title, &open)) return;
  // The header is formatted once and kept in the caller's string for later frames.
  if (header.empty()) header = about_header(texts.title);
  render_markdown(header, imgui_utils::markdown_config);
  render_markdown(texts.support, imgui_utils::markdown_config);
  ImGui::Separator();
  if (ImGui::CollapsingHeader("EULA")) {
    render_markdown(texts.agreement, imgui_utils::markdown_config);
  }
  if (ImGui::CollapsingHeader("Open Source Licenses")) {
    render_markdown(texts.open_source, imgui_utils::markdown_config);
  }
  // Without ok_button, the window closes only by its close button.
  if (texts.ok_button && ImGui::Button(strings.ok_label.c_str())) {
    open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void show_language_selector(int& choice, ConfigStruct& config, spdlog::logger& logger,
                            bool& changed) {
  // A negative choice means not yet read: the settings' language is taken once, and after that the
  // combo's own value is kept.
  if (choice < 0) choice = config.language;
  const char* languages[] = {"English"};
  const int before = choice;
  ImGui::Combo(config.strings->language_label.c_str(), &choice, languages, IM_ARRAYSIZE(languages));
  if (choice != before) {
    config.language = choice;
    // The strings table is rebuilt for the new language, so labels read from config.strings change
    // from their next use.
    config.strings = make_strings(config);
    logger.info("Language set to {}", choice);
    changed = true;
  }
}

}  // namespace tolvane
