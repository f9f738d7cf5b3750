#pragma once
// What the "Candidate Tags" window does to a renderer's candidate queue, as plain functions over
// the queue, so that the window's ImGui drawing stays a thin layer over them: accepting and
// rejecting the selected candidates, the edit-tag toggle, label changes that follow the
// selection, collecting the outcome of saving, and the description's byte limit; and the sizes
// at which the window and its "Processing Raw Data" popup open.
//
// Threads: the GUI thread only. The walks take no lock: every user of the queue's list runs on
// the GUI thread (push and is_empty lock for the candidate-tag layer's sake).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "tolvane/client/frontend/candidate_tag.hpp"
#include "tolvane/client/frontend/overlay_interfaces.hpp"

namespace tolvane {

// Bytes of the description editor's buffer (the text plus its terminating zero).
inline constexpr size_t kDescriptionBufferSize = 2048;

// The two values every renderer of the process shares: the processing method chosen in the "Raw
// Data Processing" combo (0 at start) and the text buffer of the description editor.
size_t& demodulation_method_index();
std::array<char, kDescriptionBufferSize>& description_buffer();

// The first selected candidate in queue order; null when none is selected.
std::shared_ptr<CandidateTag> first_selected(const CandidateTagQueue& queue);

// Hands every selected candidate, in queue order, to `handler` (they stay in the queue). Returns
// how many were handed.
size_t accept_selected(CandidateTagQueue& queue, AcceptTagHandlerIface& handler);

// Removes every selected candidate from the queue.
void reject_selected(CandidateTagQueue& queue);

// After the edit-tag flag was toggled (either way): only the first selected candidate stays
// selected, and the selected count follows (0 or 1).
void apply_edit_toggle(CandidateTagQueue& queue);

// Label `primary` chosen in the row of `row`: every selected candidate whose primary label
// differs, and `row` itself, get that label and secondary label 0.
void choose_primary_label(CandidateTagQueue& queue, CandidateTag& row, int64_t primary);

// Secondary label `secondary` chosen in the row of `row`: every selected candidate with the row's
// primary label, and `row` itself, get it.
void choose_secondary_label(CandidateTagQueue& queue, CandidateTag& row, int64_t secondary);

// The outcome of saving, taken only while `handler` has nothing left: each saved candidate leaves
// the queue (the first entry with its uuid), each failed one is dropped from the handler's list
// and stays in the queue, still selected, to be accepted again.
void collect_outcomes(CandidateTagQueue& queue, AcceptTagHandlerIface& handler);

// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 character: the cut falls
// before the lead byte of a character that would not fit whole. The description goes on to a
// tag file, a cloud table item and SigMF metadata, all of which need valid UTF-8.
std::string cut_to_whole_characters(const std::string& text,
                                    size_t max_bytes = kDescriptionBufferSize - 1);

// --- Window sizes ---

// The size a window opens at and the smallest size it may take, in pixels.
struct WindowSizes {
  ImVec2 first;
  ImVec2 min;
};

// For a display (the main viewport's work area) and the font size. "Candidate Tags": the buttons,
// the processing row, the table's header and five rows with their description editors (ImGui's
// own first size fits only the buttons, the list stays hidden). The "Processing Raw Data" popup of
// a sink that fills the room it gets (the audio sink's player, sliders and plots), which ImGui
// would open (and reopen) at the size of its first, nearly empty frame. Neither is larger than
// the display; the first size at most 90 % of it.
WindowSizes candidate_window_sizes(ImVec2 display, float font_size);
WindowSizes processing_popup_sizes(ImVec2 display, float font_size);

// Before the window's Begin: its first size and centred place under `cond` (FirstUseEver: once
// per layout file; Appearing: each time it opens), and `sizes.min` as its lower bound always, so
// that a size kept in the layout file from an older run cannot hide the content either.
void set_next_window_sizes(const WindowSizes& sizes, ImGuiCond cond);

// --- The processing popup's place ---

// Where a popup opens beside the rectangle `avoid` (the Start button, screen pixels) inside the
// work area, `gap` apart from it: below it, else above, else to its right, else to its left - the
// first side whose room holds `min` - at `wanted` cut to that room (never below `min`), centred on
// the button along that side and kept inside the work area. Without such a side: the side with the
// most room, the size cut to it. The same layout gives the same place, and a second click on Start
// never lands on the popup.
struct PopupRect {
  ImVec2 pos;
  ImVec2 size;
};
PopupRect processing_popup_rect(const ImRect& work, const ImRect& avoid, ImVec2 wanted, ImVec2 min,
                                float gap);

// Before the "Processing Raw Data" popup's Begin: its place beside the Start button `start` when
// it opens, and again whenever it covers the button (an auto-resizing popup that grew, or one
// dragged there). A sink that fills its room (`fills_room`, the audio sink's player and plots) also
// gets its size (processing_popup_sizes), again when it is smaller than their minimum: it opened
// sized to another sink's output (the file sink's, which sizes itself) and the audio sink took
// over while it was open.
void set_next_processing_popup(const char* name, bool fills_room, const ImRect& start);

}  // namespace tolvane
