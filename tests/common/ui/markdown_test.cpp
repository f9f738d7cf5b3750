/*
 * Tests render_markdown in two ways. A RecordingPainter turns each painter callback into one line
 * of text, so the exact call sequence can be compared. HeadlessImGui frames are then checked
 * through their logged text, cursor movement and draw-list vertices. Each ImGui test brackets
 * rendering with gui.begin() and gui.end(). The multi-frame tests depend on ImGui's IO state, such
 * as mouse position and buttons, carrying over from one frame to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ui/headless_imgui.hpp"
#include "tolvane/common/ui/imgui_markdown.hpp"

using namespace tolvane;

namespace {

// Writes every painter call as one line of text.
class RecordingPainter final : public MarkdownPainter {
 public:
  // Calls are kept in arrival order, and the tests compare the whole vector, so one extra or
  // missing callback fails the test.
  std::vector<std::string> calls;

  void begin_format(MarkdownFormatType type, int level) override {
    calls.push_back("begin " + name(type, level));
  }
  void end_format(MarkdownFormatType type, int level) override {
    calls.push_back("end " + name(type, level));
  }
  void text(std::string_view text, std::string_view link) override {
    // A non-empty link marks a link run. The quotes keep edge spaces visible, as in "text 'See '".
    calls.push_back(link.empty() ? "text '" + std::string(text) + "'"
                                 : "link '" + std::string(text) + "' -> " + std::string(link));
  }
  void end_line() override { calls.push_back("end_line"); }
  void begin_item(std::string_view marker) override {
    calls.push_back("item '" + std::string(marker) + "'");
  }
  void end_item() override { calls.push_back("end_item"); }
  void separator() override { calls.push_back("separator"); }

 private:
  // Only headings use level, so kHeading at level 2 gives "h2". A value outside the switch falls
  // through to "?".
  static std::string name(MarkdownFormatType type, int level) {
    switch (type) {
      case MarkdownFormatType::kHeading:
        return "h" + std::to_string(level);
      case MarkdownFormatType::kEmphasis:
        return "em";
      case MarkdownFormatType::kStrong:
        return "strong";
      case MarkdownFormatType::kLink:
        return "link";
    }
    return "?";
  }
};

std::vector<std::string> record(const std::string& text) {
  RecordingPainter painter;
  // A false result is reported here but does not stop the test, so the call sequence is still
  // returned and compared.
  EXPECT_TRUE(render_markdown(text, painter));
  return painter.calls;
}

using Calls = std::vector<std::string>;
using Lines = std::vector<std::string>;

// Splits on '\n', strips trailing spaces and drops lines left empty. With "<=", the text after the
// last newline is still read: once start equals the size, find returns npos, min clamps it to
// size, the empty piece is skipped and start passes the end.
Lines non_empty_lines(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, nl - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace

// Levels deeper than three are drawn as h3, so "####" yields "begin h3".
TEST(Markdown, HeadingsUpToThreeLevels) {
  EXPECT_EQ(record("# One\n## Two\n### Three\n#### Four\n"),
            (Calls{"begin h1", "text 'One'", "end h1", "begin h2", "text 'Two'", "end h2",
                   "begin h3", "text 'Three'", "end h3", "begin h3", "text 'Four'", "end h3"}));
}

// Each source line ends with one end_line, and a blank line adds a second one, which keeps the gap
// between paragraphs.
TEST(Markdown, LinesOfAParagraphStayLinesAndParagraphsKeepTheirGap) {
  EXPECT_EQ(record("First line\nsecond line\n\nNext paragraph\n"),
            (Calls{"text 'First line'", "end_line", "text 'second line'", "end_line", "end_line",
                   "text 'Next paragraph'", "end_line"}));
}

// Four leading spaces do not start a code block: the text arrives with its indent removed.
TEST(Markdown, IndentedTextIsNotCode) {
  EXPECT_EQ(record("Intro\n\n    indented text\n"),
            (Calls{"text 'Intro'", "end_line", "end_line", "text 'indented text'", "end_line"}));
}

// Bullets get an empty marker. A continuation line stays inside its item after an end_line. A
// deeper indent opens a nested item, and both items close before the next sibling starts.
TEST(Markdown, BulletsNestAndContinue) {
  EXPECT_EQ(record("* one\n  more of one\n    * nested\n* two\n"),
            (Calls{"item ''", "text 'one'", "end_line", "text 'more of one'", "item ''",
                   "text 'nested'", "end_item", "end_item", "item ''", "text 'two'", "end_item"}));
  // Ordered items pass their own number as the marker, so a list starting at 3 is not renumbered.
  EXPECT_EQ(record("3. three\n4. four\n"), (Calls{"item '3.'", "text 'three'", "end_item",
                                                  "item '4.'", "text 'four'", "end_item"}));
}

TEST(Markdown, LinksEmphasisAndStrong) {
  // The underscore inside the link target starts no emphasis, "&amp;" arrives as "&", and the
  // backtick span is passed as plain text without its backticks.
  EXPECT_EQ(record("See [the site](https://example.org/a_b) *now* **bold** &amp; `x`\n"),
            (Calls{"text 'See '", "link 'the site' -> https://example.org/a_b", "text ' '",
                   "begin em", "text 'now'", "end em", "text ' '", "begin strong", "text 'bold'",
                   "end strong", "text ' '", "text '&'", "text ' '", "text 'x'", "end_line"}));
}

// HTML tags stay literal text. The image produces no call at all, and "---" becomes a separator
// after a single end_line.
TEST(Markdown, HtmlIsTextAndImagesAreNotDrawn) {
  EXPECT_EQ(record("a <b>c</b> ![alt](x.png)\n\n---\n"),
            (Calls{"text 'a <b>c</b> '", "end_line", "separator"}));
}

// --- Drawn with ImGui ---

TEST(MarkdownImGui, DrawsHeadingsParagraphLinesBulletsAndLinks) {
  HeadlessImGui gui;
  MarkdownConfig config;
  gui.begin();
  render_markdown("# Title\nLine *one*\nLine two\n\n* item\n\n[link](https://example.org)\n",
                  config);
  // ImGui's log writes what is drawn line by line (separators as dashes) and joins the runs of
  // one line with a blank ("Line " + " " + "one"); empty lines are dropped here.
  EXPECT_EQ(non_empty_lines(gui.end()), (Lines{"Title", "--------------------------------",
                                               "Line  one", "Line two", "item", "link"}));
  // A positive vertex count shows the content was actually drawn, not only logged.
  EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
}

TEST(MarkdownImGui, WrapsLongLinesAtTheWindowEdge) {
  HeadlessImGui gui;
  MarkdownConfig config;
  // The 200 passed to begin sets the room the long line has to fit in.
  gui.begin(200.0f);
  const ImVec2 start = ImGui::GetCursorPos();
  render_markdown("word word word word word word word word word word word word word\n", config);
  const float height = ImGui::GetCursorPosY() - start.y;
  const std::string logged = gui.end();
  // More than 2.5 line heights means the text took at least three lines, and the log is printed if
  // it did not.
  EXPECT_GT(height, 2.5f * ImGui::GetTextLineHeight()) << logged;
  // Every word is drawn once.
  std::size_t words = 0;
  // Searching again from p + 1 counts every occurrence. Thirteen matches mean wrapping neither
  // dropped nor repeated a word.
  for (std::size_t p = logged.find("word"); p != std::string::npos; p = logged.find("word", p + 1))
    ++words;
  EXPECT_EQ(words, 13u) << logged;
}

TEST(MarkdownImGui, ClickedLinkReachesTheCallback) {
  // The callback lambda captures nothing, so it reports through this static. clear() removes any
  // value left by an earlier run in the same process.
  static std::string clicked;
  clicked.clear();
  HeadlessImGui gui;
  MarkdownConfig config;
  config.link_callback = [](const MarkdownLinkCallbackData& d) { clicked = std::string(d.link); };
  const std::string text = "[go here](https://example.org/x)\n";
  // Frame 1 finds where the link lies; frames 2 and 3 press and release the mouse over it.
  gui.begin();
  render_markdown(text, config);
  // The last item drawn is the link, so its rectangle gives the point to click.
  const ImVec2 centre((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                      (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
  gui.end();
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = centre;
  // The press is seen in frame 2 and the release in frame 3, after which the callback must have
  // received the link.
  io.MouseDown[0] = true;
  gui.begin();
  render_markdown(text, config);
  gui.end();
  io.MouseDown[0] = false;
  gui.begin();
  render_markdown(text, config);
  gui.end();
  EXPECT_EQ(clicked, "https://example.org/x");
}

TEST(MarkdownImGui, LinkUnderlineTakesTheHoveredColourOnlyWhileHovered) {
  HeadlessImGui gui;
  MarkdownConfig config;
  const std::string text = "[a link](https://example.org)\n";
  // Counts the vertices of the window's draw list painted in `colour`.
  const auto vertices_in = [](ImGuiCol colour) {
    const ImU32 want = ImGui::GetColorU32(colour);
    int n = 0;
    for (const ImDrawVert& v : ImGui::GetWindowDrawList()->VtxBuffer) n += v.col == want;
    return n;
  };
  gui.begin();
  render_markdown(text, config);
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  const int plain_button = vertices_in(ImGuiCol_Button);
  const int plain_hovered = vertices_in(ImGuiCol_ButtonHovered);
  gui.end();
  // Not hovered: the underline is one quad in the Button colour, and the glyphs are drawn in
  // ButtonHovered.
  EXPECT_EQ(plain_button, 4);   // the underline
  EXPECT_GT(plain_hovered, 4);  // the glyphs

  // The mouse is moved to the link's centre, measured in the first frame, before the next frame
  // starts.
  ImGui::GetIO().MousePos = ImVec2((lo.x + hi.x) / 2, (lo.y + hi.y) / 2);
  gui.begin();
  render_markdown(text, config);
  const int hovered_button = vertices_in(ImGuiCol_Button);
  const int hovered_hovered = vertices_in(ImGuiCol_ButtonHovered);
  gui.end();
  EXPECT_EQ(hovered_button, 0);
  // Hovered: the underline's four vertices move from the Button count to the ButtonHovered count.
  EXPECT_EQ(hovered_hovered, plain_hovered + 4);
}
