/*
 * Implements the candidate window's queue operations as free functions over a CandidateTagQueue
 * and an AcceptTagHandlerIface, plus the sizing and placement of the window and its processing
 * popup. Accepting, rejecting, label changes and the edit toggle all walk the list and act on
 * candidates whose selected flag is set. Saving is a two-step exchange: accept_selected hands
 * candidates to the handler, and later calls to collect_outcomes remove the saved ones once the
 * handler reports none left. The size and place functions must run before the matching ImGui
 * Begin.
 */
#include "tolvane/client/frontend/candidate_tags_window.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <utility>

#include <imgui_internal.h>

namespace tolvane {

// A function-local static, so one index is made on the first call and shared by every caller for
// the life of the process.
size_t& demodulation_method_index() {
  static size_t index = 0;
  return index;
}

// Value-initialised with {}, so the buffer starts all zeros and holds an empty terminated string.
std::array<char, kDescriptionBufferSize>& description_buffer() {
  static std::array<char, kDescriptionBufferSize> buffer{};
  return buffer;
}

std::shared_ptr<CandidateTag> first_selected(const CandidateTagQueue& queue) {
  for (const auto& candidate : queue.candidates) {
    if (candidate->selected) return candidate;
  }
  return nullptr;
}

// Handed candidates stay listed; they leave only when collect_outcomes finds them among the
// handler's saved ones.
size_t accept_selected(CandidateTagQueue& queue, AcceptTagHandlerIface& handler) {
  size_t handed = 0;
  for (const auto& candidate : queue.candidates) {
    if (!candidate->selected) continue;
    handler.accept(candidate);
    ++handed;
  }
  return handed;
}

void reject_selected(CandidateTagQueue& queue) {
  // Unselected candidates keep their order; selected_count is left as it was.
  queue.candidates.remove_if([](const auto& candidate) { return candidate->selected; });
}

// Example: selections [no, yes, yes] become [no, yes, no] with selected_count 1; with none
// selected the count ends at 0.
void apply_edit_toggle(CandidateTagQueue& queue) {
  queue.selected_count = 0;
  for (const auto& candidate : queue.candidates) {
    if (!candidate->selected) continue;
    if (queue.selected_count == 0) {
      queue.selected_count = 1;
    } else {
      candidate->selected = false;
    }
  }
}

void choose_primary_label(CandidateTagQueue& queue, CandidateTag& row, int64_t primary) {
  for (const auto& candidate : queue.candidates) {
    // Only candidates whose primary label changes lose their secondary label; one already on
    // `primary` keeps its secondary_id.
    if (candidate->selected && candidate->primary_id != primary) {
      candidate->primary_id = primary;
      candidate->secondary_id = 0;
    }
  }
  // `row` is set even when it is not selected, so the edited row always shows the choice.
  row.primary_id = primary;
  row.secondary_id = 0;
}

void choose_secondary_label(CandidateTagQueue& queue, CandidateTag& row, int64_t secondary) {
  for (const auto& candidate : queue.candidates) {
    // Matching on the row's primary label keeps a secondary index from being applied under a
    // primary label whose secondary list differs.
    if (candidate->selected && candidate->primary_id == row.primary_id) {
      candidate->secondary_id = secondary;
    }
  }
  row.secondary_id = secondary;
}

namespace {

// Removes the first entry of the queue with the uuid of `popped`.
void remove_first_with_uuid(CandidateTagQueue& queue, const CandidateTag& popped) {
  // Only the first match is erased, so a duplicated uuid leaves the later entries in the queue.
  const auto it = std::find_if(queue.candidates.begin(), queue.candidates.end(),
                               [&](const auto& c) { return c->uuid == popped.uuid; });
  if (it != queue.candidates.end()) queue.candidates.erase(it);
}

}  // namespace

void collect_outcomes(CandidateTagQueue& queue, AcceptTagHandlerIface& handler) {
  // While saving is under way nothing is taken, so saved and failed results are read only after
  // the handler is done.
  if (handler.get_num_left() != 0) return;
  // The count is rechecked on every pass, so if it turns non-zero mid-drain the rest waits for a
  // later call.
  while (handler.get_num_left() == 0) {
    const auto saved = handler.pop_saved();
    if (!saved) break;
    remove_first_with_uuid(queue, *saved);
  }
  while (handler.get_num_left() == 0) {
    // Failed candidates are only popped and discarded; their queue entries stay untouched.
    if (!handler.pop_failed()) break;
  }
}

std::string cut_to_whole_characters(const std::string& text, size_t max_bytes) {
  // Text within the limit comes back unchanged.
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to the lead byte of the character that byte
  // `max_bytes` belongs to; that character does not fit whole, so the cut falls before it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // Example: "ab" then the two-byte é (C3 A9), max_bytes 3: byte 3 is A9, a continuation, so end
  // steps back to 2 and the result is "ab".
  return text.substr(0, end);
}

// --- Window sizes ---

namespace {

// `first_fonts` and `min_fonts` in font sizes, fitted to `display`.
WindowSizes fitted_sizes(ImVec2 display, float font_size, ImVec2 first_fonts, ImVec2 min_fonts) {
  const auto fit = [&](float first, float min, float room) {
    const float lower = std::min(min * font_size, room);
    // Example: font 16, first 64, min 40, room 1000 gives lower 640 and first min(1024, 900) =
    // 900; with room 500 both become 500.
    return std::pair(std::max(lower, std::min(first * font_size, 0.9f * room)), lower);
  };
  const auto [w, min_w] = fit(first_fonts.x, min_fonts.x, display.x);
  const auto [h, min_h] = fit(first_fonts.y, min_fonts.y, display.y);
  return {ImVec2(w, h), ImVec2(min_w, min_h)};
}

}  // namespace

WindowSizes candidate_window_sizes(ImVec2 display, float font_size) {
  // At font 16 on a 1920 x 1080 display this gives 1024 x 384 first and 640 x 224 minimum.
  return fitted_sizes(display, font_size, ImVec2(64, 24), ImVec2(40, 14));
}

WindowSizes processing_popup_sizes(ImVec2 display, float font_size) {
  return fitted_sizes(display, font_size, ImVec2(64, 48), ImVec2(52, 36));
}

void set_next_window_sizes(const WindowSizes& sizes, ImGuiCond cond) {
  // Pivot (0.5, 0.5) makes the position the window's centre, so it sits at the middle of the work
  // area.
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetWorkCenter(), cond, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(sizes.first, cond);
  // Set without a condition, so the lower bound holds every frame even when `cond` skips position
  // and size.
  ImGui::SetNextWindowSizeConstraints(sizes.min, ImVec2(FLT_MAX, FLT_MAX));
}

// --- The processing popup's place ---

PopupRect processing_popup_rect(const ImRect& work, const ImRect& avoid, ImVec2 wanted, ImVec2 min,
                                float gap) {
  // The room on each side of the button: below, above, right, left.
  const std::array<ImVec2, 4> room = {
      ImVec2(work.GetWidth(), work.Max.y - avoid.Max.y - gap),
      ImVec2(work.GetWidth(), avoid.Min.y - gap - work.Min.y),
      ImVec2(work.Max.x - avoid.Max.x - gap, work.GetHeight()),
      ImVec2(avoid.Min.x - gap - work.Min.x, work.GetHeight()),
  };
  size_t side = 0;
  bool fits = false;
  // Sides are tried in the fixed order of `room`; the first whose room meets `min` in both axes
  // wins.
  for (size_t i = 0; i < room.size() && !fits; ++i) {
    if (room[i].x >= min.x && room[i].y >= min.y) {
      side = i;
      fits = true;
    }
  }
  if (!fits) {
    const auto area = [](ImVec2 r) { return std::max(r.x, 0.0f) * std::max(r.y, 0.0f); };
    // Otherwise the largest area, with negative room counted as zero; the strict comparison keeps
    // the earlier side on ties.
    for (size_t i = 1; i < room.size(); ++i) {
      if (area(room[i]) > area(room[side])) side = i;
    }
  }
  // Room is floored at 1 pixel, so a negative room never yields a negative size.
  const ImVec2 r(std::max(room[side].x, 1.0f), std::max(room[side].y, 1.0f));
  // On a fitting side the size is raised to `min`, then cut to the room; without one, `wanted` is
  // only cut.
  const ImVec2 size(std::min(fits ? std::max(wanted.x, min.x) : wanted.x, r.x),
                    std::min(fits ? std::max(wanted.y, min.y) : wanted.y, r.y));
  // Centred on the button along the side, inside the work area.
  const auto centred = [](float centre, float extent, float lo, float hi) {
    // Clamped to `lo` last, so `lo` wins when the extent exceeds the range. Example: centre 500,
    // extent 200, range 0..550 gives min(400, 350) = 350.
    return std::max(lo, std::min(centre - extent * 0.5f, hi - extent));
  };
  const ImVec2 c = avoid.GetCenter();
  ImVec2 pos;
  switch (side) {
    case 0:
      pos = ImVec2(centred(c.x, size.x, work.Min.x, work.Max.x), avoid.Max.y + gap);
      break;
    case 1:
      // The popup's bottom edge sits `gap` above the button.
      pos = ImVec2(centred(c.x, size.x, work.Min.x, work.Max.x), avoid.Min.y - gap - size.y);
      break;
    case 2:
      pos = ImVec2(avoid.Max.x + gap, centred(c.y, size.y, work.Min.y, work.Max.y));
      break;
    default:
      pos = ImVec2(avoid.Min.x - gap - size.x, centred(c.y, size.y, work.Min.y, work.Max.y));
      break;
  }
  return {pos, size};
}

void set_next_processing_popup(const char* name, bool fills_room, const ImRect& start) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImRect work(viewport->WorkPos, ImVec2(viewport->WorkPos.x + viewport->WorkSize.x,
                                              viewport->WorkPos.y + viewport->WorkSize.y));
  // Null before the popup's first Begin; each use below checks for that.
  const ImGuiWindow* window = ImGui::FindWindowByName(name);
  const float font = ImGui::GetFontSize();
  const float gap = ImGui::GetStyle().ItemSpacing.y;
  const WindowSizes sizes = processing_popup_sizes(viewport->WorkSize, font);
  // A popup that sizes itself is placed by its size of the last frame while it is open; when it
  // opens, by a fixed guess (not by whatever it showed the last time), so that it always opens at
  // the same place.
  const bool open = window != nullptr && window->WasActive;
  const ImVec2 own = open ? window->SizeFull : ImVec2(24.0f * font, 6.0f * font);
  const PopupRect place = fills_room
                              ? processing_popup_rect(work, start, sizes.first, sizes.min, gap)
                              : processing_popup_rect(work, start, own, own, gap);
  const bool covers =
      window != nullptr &&
      ImRect(window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y))
          .Overlaps(start);
  const bool small = fills_room && window != nullptr &&
                     (window->SizeFull.x < sizes.min.x || window->SizeFull.y < sizes.min.y);
  // Always re-places the popup every frame while it covers Start or is too small; Appearing places
  // it only as it opens and leaves a user's drag alone.
  const ImGuiCond cond = covers || small ? ImGuiCond_Always : ImGuiCond_Appearing;
  ImGui::SetNextWindowPos(place.pos, cond);
  // A self-sizing popup gets only its place; its size stays ImGui's.
  if (!fills_room) return;
  ImGui::SetNextWindowSize(place.size, cond);
  // The minimum is cut to the placed size, so a room smaller than the minimum cannot force the
  // popup back over the button.
  ImGui::SetNextWindowSizeConstraints(
      ImVec2(std::min(sizes.min.x, place.size.x), std::min(sizes.min.y, place.size.y)),
      ImVec2(FLT_MAX, FLT_MAX));
}

}  // namespace tolvane
