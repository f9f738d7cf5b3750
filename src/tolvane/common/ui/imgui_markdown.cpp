/*
 * Draws Markdown into the current ImGui window in two layers. md_parse reports blocks, spans and
 * text to MarkdownWalker, which tracks lists, links, images, code and top-level order and turns
 * them into MarkdownPainter calls. ImGuiMarkdownPainter lays those calls out as word-wrapped text
 * runs and hands styling to the config's format callback. The default callback pushes fonts and
 * colours and pops them at the matching end call. render_markdown ties the layers together for one
 * text per call; nothing is kept between calls.
 */
#include "tolvane/common/ui/imgui_markdown.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <md4c.h>

namespace tolvane {
namespace {

// --- Parsing: md4c events to painter calls ---

// "&amp;" and friends as md4c hands them over; anything unknown is drawn as written.
std::string decode_entity(std::string_view entity) {
  if (entity == "&amp;") return "&";
  if (entity == "&lt;") return "<";
  if (entity == "&gt;") return ">";
  if (entity == "&quot;") return "\"";
  if (entity == "&apos;") return "'";
  if (entity == "&nbsp;") return " ";
  // Numeric entities: "&#65;" reads the digits "65" in base 10 and gives "A"; "&#x263A;" reads
  // "263A" in base 16. "&#;" is too short and comes back as written.
  if (entity.size() > 3 && entity[1] == '#' && entity.back() == ';') {
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    const std::string digits(entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3)));
    char32_t cp = 0;
    try {
      cp = static_cast<char32_t>(std::stoul(digits, nullptr, hex ? 16 : 10));
    } catch (const std::exception&) {
      return std::string(entity);
    }
    // Zero, values past the Unicode range and surrogate halves cannot be encoded, so each becomes
    // one fixed three-byte sequence.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "\xEF\xBF\xBD";
    std::string out;
    // UTF-8 by code point size: e.g. 0xE9 takes two bytes, 0xC0|(0xE9>>6) = 0xC3 and
    // 0x80|(0xE9&0x3F) = 0xA9.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  }
  return std::string(entity);
}

std::string attribute_text(const MD_ATTRIBUTE& attr) {
  return attr.text ? std::string(attr.text, attr.size) : std::string();
}

// One parse: follows md4c's block and span events and turns them into painter calls.
class MarkdownWalker {
 public:
  explicit MarkdownWalker(MarkdownPainter& painter) : painter_(painter) {}

  int enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_UL:
        lists_.push_back({false, 0});
        break;
      case MD_BLOCK_OL:
        lists_.push_back({true, static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start});
        break;
      case MD_BLOCK_LI:
        if (!lists_.empty() && lists_.back().ordered) {
          // An ordered list reported as starting at 3 gives "3.", "4.", ... in item order.
          painter_.begin_item(fmt::format("{}.", lists_.back().next_number++));
        } else {
          painter_.begin_item("");
        }
        break;
      case MD_BLOCK_H:
        // Levels 4 to 6 are drawn as level 3, since the formats cover only three levels.
        heading_level_ =
            std::clamp(static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level), 1, 3);
        painter_.begin_format(MarkdownFormatType::kHeading, heading_level_);
        break;
      case MD_BLOCK_P:
        // Paragraphs at the top were separated by an empty line in the text: keep it.
        if (lists_.empty() && (previous_top_ == MD_BLOCK_P || previous_top_ == MD_BLOCK_UL ||
                               previous_top_ == MD_BLOCK_OL || previous_top_ == MD_BLOCK_CODE)) {
          painter_.end_line();
        }
        break;
      case MD_BLOCK_HR:
        painter_.separator();
        break;
      case MD_BLOCK_CODE:
        in_code_ = true;
        break;
      default:
        break;
    }
    // depth_ counts the open blocks below the document, so it is back at 0 exactly when a
    // top-level block is left.
    if (type != MD_BLOCK_DOC) ++depth_;
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type, void*) {
    switch (type) {
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        lists_.pop_back();
        break;
      case MD_BLOCK_LI:
        painter_.end_item();
        break;
      case MD_BLOCK_H:
        painter_.end_format(MarkdownFormatType::kHeading, heading_level_);
        break;
      case MD_BLOCK_P:
        painter_.end_line();
        break;
      case MD_BLOCK_CODE:
        in_code_ = false;
        break;
      default:
        break;
    }
    if (type != MD_BLOCK_DOC && --depth_ == 0) previous_top_ = type;
    return 0;
  }

  int enter_span(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM:
        painter_.begin_format(MarkdownFormatType::kEmphasis, 0);
        break;
      case MD_SPAN_STRONG:
        painter_.begin_format(MarkdownFormatType::kStrong, 0);
        break;
      case MD_SPAN_A:
        // Link targets are stacked, so text inside emphasis inside a link still carries the link's
        // href.
        links_.push_back(attribute_text(static_cast<MD_SPAN_A_DETAIL*>(detail)->href));
        break;
      case MD_SPAN_IMG:
        ++image_depth_;  // no image callback: images and their alt text are not drawn
        break;
      default:
        break;
    }
    return 0;
  }

  int leave_span(MD_SPANTYPE type, void*) {
    switch (type) {
      case MD_SPAN_EM:
        painter_.end_format(MarkdownFormatType::kEmphasis, 0);
        break;
      case MD_SPAN_STRONG:
        painter_.end_format(MarkdownFormatType::kStrong, 0);
        break;
      case MD_SPAN_A:
        links_.pop_back();
        break;
      case MD_SPAN_IMG:
        --image_depth_;
        break;
      default:
        break;
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, std::string_view text) {
    if (image_depth_ > 0) return 0;
    const std::string_view link = links_.empty() ? std::string_view() : links_.back();
    switch (type) {
      case MD_TEXT_SOFTBR:  // the texts are written line by line
      case MD_TEXT_BR:
        painter_.end_line();
        break;
      case MD_TEXT_ENTITY:
        painter_.text(decode_entity(text), link);
        break;
      case MD_TEXT_NULLCHAR:
        painter_.text("\xEF\xBF\xBD", link);
        break;
      default:
        // Code block text arrives with its newlines, which draw_code turns into end_line calls.
        if (in_code_) {
          draw_code(text);
        } else {
          painter_.text(text, link);
        }
        break;
    }
    return 0;
  }

 private:
  struct List {
    bool ordered;
    unsigned next_number;
  };

  // E.g. "a\nb\n" draws "a", ends the line, draws "b" and ends the line; an empty line in the code
  // gives end_line alone.
  void draw_code(std::string_view text) {
    while (!text.empty()) {
      const auto nl = text.find('\n');
      if (nl == std::string_view::npos) {
        painter_.text(text, {});
        return;
      }
      if (nl > 0) painter_.text(text.substr(0, nl), {});
      painter_.end_line();
      text.remove_prefix(nl + 1);
    }
  }

  MarkdownPainter& painter_;
  std::vector<List> lists_;
  std::vector<std::string> links_;
  int heading_level_ = 1;
  int image_depth_ = 0;
  int depth_ = 0;
  bool in_code_ = false;
  MD_BLOCKTYPE previous_top_ = MD_BLOCK_DOC;
};

// --- Drawing with ImGui ---

// Draws into the current window. Text runs continue the current line (SameLine without spacing)
// and are cut at word boundaries where the line is full.
class ImGuiMarkdownPainter final : public MarkdownPainter {
 public:
  // Only a reference to config is held, so the config must outlive the painter.
  explicit ImGuiMarkdownPainter(const MarkdownConfig& config) : config_(config) {}

  ~ImGuiMarkdownPainter() override {
    // Closes a marker line left open and removes indents still applied, so widgets drawn after the
    // text start at the window's own indent.
    if (line_ == Line::kAfterMarker) ImGui::NewLine();
    for (float w : indents_) ImGui::Unindent(w);
  }

  void begin_format(MarkdownFormatType type, int level) override {
    format(type, level, true, false);
    // Resetting the state keeps the heading's first piece from being joined by SameLine to the
    // text before it.
    if (type == MarkdownFormatType::kHeading) line_ = Line::kEmpty;
  }

  void end_format(MarkdownFormatType type, int level) override {
    if (type == MarkdownFormatType::kHeading) finish_line();
    format(type, level, false, false);
  }

  void text(std::string_view text, std::string_view link) override {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
      // kText means the last piece ended inside this line, so SameLine with no spacing continues
      // it.
      if (line_ == Line::kText) ImGui::SameLine(0.0f, 0.0f);
      ImFont* font = ImGui::GetFont();
      // The ratio of the size in use to the font's base size, needed for the wrap measurement.
      const float scale = ImGui::GetFontSize() / font->FontSize;
      const float room = ImGui::GetContentRegionAvail().x;
      // CalcWordWrapPositionA returns where the text stops fitting in room; with no room left, cut
      // == p sends the loop into the cases below.
      const char* cut = room > 0.0f ? font->CalcWordWrapPositionA(scale, p, end, room) : p;
      if (cut == p) {
        if (line_ != Line::kEmpty) {  // not one word fits behind what is there: next line
          ImGui::NewLine();
          line_ = Line::kEmpty;
          continue;
        }
        // Not one word fits on an empty line: draw the word anyway and let it overflow.
        cut = std::find(p + 1, end, ' ');
      }
      draw_piece(std::string_view(p, static_cast<std::size_t>(cut - p)), link);
      p = cut;
      // E.g. with room for "alpha beta" of "alpha beta gamma", that part is drawn, the blank is
      // skipped and line_ becomes kEmpty. No SameLine follows, so "gamma" lands on the next line.
      if (p < end) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;  // a wrapped line starts at a word
        line_ = Line::kEmpty;
      } else {
        line_ = Line::kText;
      }
    }
  }

  void end_line() override {
    // After a text piece, ImGui has already moved to the next line, so only an empty or marker
    // line needs NewLine; two calls in a row therefore give one empty line.
    if (line_ != Line::kText) ImGui::NewLine();
    line_ = Line::kEmpty;
  }

  void begin_item(std::string_view marker) override {
    // An item that begins right after another marker, as in a nested list, first moves below it.
    if (line_ == Line::kAfterMarker) ImGui::NewLine();
    float indent = 0.0f;
    if (marker.empty()) {
      ImGui::Bullet();  // leaves the cursor on the bullet's line
      // Indenting by the bullet-to-label spacing lines wrapped lines up with the text after the
      // bullet.
      indent = ImGui::GetTreeNodeToLabelSpacing();
    } else {
      const float x0 = ImGui::GetCursorPosX();
      ImGui::TextUnformatted(marker.data(), marker.data() + marker.size());
      ImGui::SameLine();
      // The marker's width plus SameLine's spacing, measured from x0, becomes the indent of the
      // item's following lines.
      indent = ImGui::GetCursorPosX() - x0;
    }
    ImGui::Indent(indent);
    indents_.push_back(indent);
    line_ = Line::kAfterMarker;
  }

  void end_item() override {
    finish_line();
    if (!indents_.empty()) {
      ImGui::Unindent(indents_.back());
      indents_.pop_back();
    }
  }

  void separator() override {
    finish_line();
    ImGui::Separator();
  }

 private:
  enum class Line { kEmpty, kAfterMarker, kText };

  void format(MarkdownFormatType type, int level, bool start, bool hovered) {
    // Styling happens only in the callback; with none set, every format is drawn as plain text.
    if (config_.format_callback) config_.format_callback({type, level, hovered, &config_}, start);
  }

  // The next item goes below whatever is on the current line.
  void finish_line() {
    if (line_ == Line::kAfterMarker) ImGui::NewLine();
    line_ = Line::kEmpty;
  }

  // Each wrapped piece of a link is its own item, so each piece gets its own hover, click and
  // underline.
  void draw_piece(std::string_view piece, std::string_view link) {
    if (link.empty()) {
      ImGui::TextUnformatted(piece.data(), piece.data() + piece.size());
      return;
    }
    format(MarkdownFormatType::kLink, 0, true, false);
    ImGui::TextUnformatted(piece.data(), piece.data() + piece.size());
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      if (ImGui::IsItemClicked(ImGuiMouseButton_Left) && config_.link_callback) {
        config_.link_callback({piece, link, config_.user_data, false});
      }
    }
    // The end call comes after the item, so the callback can read the item's rectangle and the
    // hover state.
    format(MarkdownFormatType::kLink, 0, false, hovered);
  }

  const MarkdownConfig& config_;
  Line line_ = Line::kEmpty;
  std::vector<float> indents_;
};

}  // namespace

// --- Public entry points ---

void default_markdown_format_callback(const MarkdownFormatInfo& info, bool start) {
  const MarkdownConfig& config = *info.config;
  switch (info.type) {
    case MarkdownFormatType::kHeading: {
      const MarkdownHeadingFormat& f = config.heading_formats[std::clamp(info.level, 1, 3) - 1];
      if (start) {
        if (f.font) ImGui::PushFont(f.font);
        // NewLine before and after keeps each heading apart from the text around it; a heading
        // with no font uses the current one.
        ImGui::NewLine();
      } else {
        if (f.separator) ImGui::Separator();
        ImGui::NewLine();
        if (f.font) ImGui::PopFont();
      }
      break;
    }
    case MarkdownFormatType::kEmphasis:
      if (start) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
      } else {
        ImGui::PopStyleColor();
      }
      break;
    case MarkdownFormatType::kStrong: {
      // Strong text uses the level-3 heading font; without that font, strong text looks like plain
      // text.
      ImFont* font = config.heading_formats[2].font;
      if (font && start) ImGui::PushFont(font);
      if (font && !start) ImGui::PopFont();
      break;
    }
    case MarkdownFormatType::kLink:
      if (start) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_ButtonHovered]);
      } else {
        // The underline runs along the bottom edge of the piece just drawn, in the hovered button
        // colour while the mouse is over it.
        ImVec2 from = ImGui::GetItemRectMin();
        const ImVec2 to = ImGui::GetItemRectMax();
        from.y = to.y;
        const ImGuiCol colour = info.item_hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Button;
        ImGui::GetWindowDrawList()->AddLine(from, to, ImGui::GetColorU32(colour), 1.0f);
        ImGui::PopStyleColor();
      }
      break;
  }
}

bool render_markdown(std::string_view text, MarkdownPainter& painter) {
  MarkdownWalker walker(painter);
  MD_PARSER parser{};
  parser.abi_version = 0;
  // Indented text stays ordinary text rather than code, and raw HTML is not parsed as HTML.
  parser.flags = MD_FLAG_NOINDENTEDCODEBLOCKS | MD_FLAG_NOHTML;
  // Lambdas without captures convert to the C function pointers md4c expects; the walker is passed
  // as the user data pointer.
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    return static_cast<MarkdownWalker*>(u)->enter_block(t, d);
  };
  parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    return static_cast<MarkdownWalker*>(u)->leave_block(t, d);
  };
  parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) {
    return static_cast<MarkdownWalker*>(u)->enter_span(t, d);
  };
  parser.leave_span = [](MD_SPANTYPE t, void* d, void* u) {
    return static_cast<MarkdownWalker*>(u)->leave_span(t, d);
  };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    return static_cast<MarkdownWalker*>(u)->text(t, std::string_view(s, n));
  };
  // True when md_parse returns 0; the walker's callbacks always return 0, so they never stop a
  // parse.
  return md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &walker) == 0;
}

void render_markdown(std::string_view text, const MarkdownConfig& config) {
  ImGuiMarkdownPainter painter(config);
  // The cast picks the painter overload above. The painter's destructor at the end of this call
  // closes any open marker line and indents.
  render_markdown(text, static_cast<MarkdownPainter&>(painter));
}

}  // namespace tolvane
