#pragma once
// Markdown drawn with Dear ImGui, parsed by md4c. The help, agreement and error texts of both
// programs are written line by line, so a soft line break is drawn as a new line and indented
// blocks are not code. Headings 1-3 (deeper levels as 3), single and strong emphasis, links,
// bullet and numbered lists with indented continuation lines, thematic breaks and fenced code are
// drawn; everything wraps at the window's edge. GUI thread only, inside an ImGui window.
#include <array>
#include <string>
#include <string_view>

struct ImFont;

namespace tolvane {

struct MarkdownConfig;

struct MarkdownLinkCallbackData {
  std::string_view text;  // the link's visible text (of the piece that was clicked)
  std::string_view link;  // the target between the parentheses
  void* user_data = nullptr;
  bool is_image = false;
};
using MarkdownLinkCallback = void (*)(const MarkdownLinkCallbackData& data);

struct MarkdownHeadingFormat {
  ImFont* font = nullptr;  // null keeps the current font
  bool separator = true;   // a separator under the heading
};

enum class MarkdownFormatType { kHeading, kEmphasis, kStrong, kLink };

struct MarkdownFormatInfo {
  MarkdownFormatType type = MarkdownFormatType::kHeading;
  int level = 0;              // heading level 1..3
  bool item_hovered = false;  // links, at the end of a piece: whether the piece is hovered
  const MarkdownConfig* config = nullptr;
};
// Called at the start and the end of each formatted run (for links: of each drawn piece).
using MarkdownFormatCallback = void (*)(const MarkdownFormatInfo& info, bool start);

// Headings push their font and a new line before, and a separator, a new line and the font pop
// after; links are drawn in the hovered-button colour and underlined in that colour while
// hovered, in the button colour otherwise; single emphasis takes the disabled-text colour and
// strong emphasis the H3 font.
void default_markdown_format_callback(const MarkdownFormatInfo& info, bool start);

struct MarkdownConfig {
  MarkdownLinkCallback link_callback = nullptr;
  const char* link_icon = "";  // kept for a link tooltip; no tooltip is drawn
  std::array<MarkdownHeadingFormat, 3> heading_formats{};
  void* user_data = nullptr;
  MarkdownFormatCallback format_callback = default_markdown_format_callback;
};

// What the renderer asks of the screen. render_markdown draws with ImGui; tests record the calls.
class MarkdownPainter {
 public:
  virtual ~MarkdownPainter() = default;
  virtual void begin_format(MarkdownFormatType type, int level) = 0;
  virtual void end_format(MarkdownFormatType type, int level) = 0;
  // Continues the current line, wrapping at the right edge; `link` is empty for plain text.
  virtual void text(std::string_view text, std::string_view link) = 0;
  // Ends the current line; on a line with nothing on it this leaves an empty line.
  virtual void end_line() = 0;
  // Starts a list item: a bullet for an empty marker, else the marker ("3."); continuation lines
  // are indented to the item's text until end_item.
  virtual void begin_item(std::string_view marker) = 0;
  virtual void end_item() = 0;
  virtual void separator() = 0;
};

// Parses `text` and drives `painter`. Returns false when md4c refuses the text (nothing more is
// drawn then).
bool render_markdown(std::string_view text, MarkdownPainter& painter);

// Draws `text` into the current ImGui window with `config`.
void render_markdown(std::string_view text, const MarkdownConfig& config);

}  // namespace tolvane
