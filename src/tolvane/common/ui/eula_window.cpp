/*
 * Draws the agreement screen into the caller's current window and reports the pressed button as an
 * EulaAnswer. It keeps no state, so the caller must call it every frame and act on kAccept or
 * kDecline itself. kEulaText is the Markdown shown in the scrolling region.
 */
#include "tolvane/common/ui/eula_window.hpp"

#include <imgui.h>

#include "tolvane/common/ui/imgui_markdown.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

// The wording awaits its owner; the structure (terms, data, no warranty) is what the programs need.
const char* const kEulaText =
    "# End-User License Agreement\n"
    "This agreement is between you and the makers of Tolvane Engine and Tolvane Explorer (\"the "
    "software\").\n"
    "\n"
    "## Use\n"
    "* You may install and use the software to process, view, tag and listen to radio telescope "
    "recordings and the collections made from them.\n"
    "* You may share the collections and tags you make, subject to the terms of the data they "
    "come from.\n"
    "\n"
    "## Data\n"
    "* The software downloads public recordings and, when you log in to the public backend, "
    "reads and writes shared collections and tags in the cloud.\n"
    "* Tags you share, with their images and descriptions, can be seen by other users.\n"
    "* Error reports may be sent to the makers when you enable them on the login page.\n"
    "\n"
    "## No warranty\n"
    "The software is provided \"as is\", without warranty of any kind. In no event shall the "
    "makers be liable for any claim, damages or other liability arising from the use of the "
    "software.\n"
    "\n"
    "## Acceptance\n"
    "By pressing **Accept** you agree to these terms. Pressing **Decline** closes the program.\n";

// Returns kNone on every frame without a click; a press is reported only in the frame it happens.
EulaAnswer show_eula_window(const Strings& strings) {
  EulaAnswer answer = EulaAnswer::kNone;
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetTextLineHeight());
  imgui_utils::align_center(strings.eula_prompt);
  ImGui::TextUnformatted(strings.eula_prompt.c_str());

  const float line = ImGui::GetTextLineHeightWithSpacing();
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + line, ImGui::GetCursorPosY() + line));
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // The region is inset by one line on the left and right and leaves four lines below for the gap
  // and the buttons. E.g. with 600 x 500 available and 20-pixel lines, it is 560 x 420.
  ImGui::BeginChild("EULA", ImVec2(avail.x - 2 * line, avail.y - 4 * line), true);
  render_markdown(kEulaText, imgui_utils::markdown_config);
  ImGui::EndChild();

  // The width of both buttons: each label plus frame padding on both sides, plus item spacing.
  const float buttons = ImGui::CalcTextSize(strings.accept_label.c_str()).x +
                        ImGui::CalcTextSize(strings.decline_label.c_str()).x +
                        4 * style.FramePadding.x + 2 * style.ItemSpacing.x;
  const float gap = (ImGui::GetContentRegionAvail().x - buttons) * 0.5f;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + line);
  // Half the spare width centres the pair, e.g. 600 available and 160 for the buttons give a gap
  // of 220. A window narrower than the buttons gets no shift rather than a negative one.
  if (gap > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + gap);
  if (ImGui::Button(strings.accept_label.c_str())) answer = EulaAnswer::kAccept;
  ImGui::SameLine();
  if (ImGui::Button(strings.decline_label.c_str())) answer = EulaAnswer::kDecline;
  return answer;
}

}  // namespace tolvane
