#include "tolvane/client/frontend/candidate_tags_window.hpp"

#include <algorithm>

namespace tolvane {

size_t& demodulation_method_index() {
  static size_t index = 0;
  return index;
}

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
  queue.candidates.remove_if([](const auto& candidate) { return candidate->selected; });
}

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
    if (candidate->selected && candidate->primary_id != primary) {
      candidate->primary_id = primary;
      candidate->secondary_id = 0;
    }
  }
  row.primary_id = primary;
  row.secondary_id = 0;
}

void choose_secondary_label(CandidateTagQueue& queue, CandidateTag& row, int64_t secondary) {
  for (const auto& candidate : queue.candidates) {
    if (candidate->selected && candidate->primary_id == row.primary_id) {
      candidate->secondary_id = secondary;
    }
  }
  row.secondary_id = secondary;
}

namespace {

// Removes the first entry of the queue with the uuid of `popped`.
void remove_first_with_uuid(CandidateTagQueue& queue, const CandidateTag& popped) {
  const auto it = std::find_if(queue.candidates.begin(), queue.candidates.end(),
                               [&](const auto& c) { return c->uuid == popped.uuid; });
  if (it != queue.candidates.end()) queue.candidates.erase(it);
}

}  // namespace

void collect_outcomes(CandidateTagQueue& queue, AcceptTagHandlerIface& handler) {
  if (handler.get_num_left() != 0) return;
  while (handler.get_num_left() == 0) {
    const auto saved = handler.pop_saved();
    if (!saved) break;
    remove_first_with_uuid(queue, *saved);
  }
  while (handler.get_num_left() == 0) {
    if (!handler.pop_failed()) break;
  }
}

std::string cut_to_whole_characters(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to the lead byte of the character that byte
  // `max_bytes` belongs to; that character does not fit whole, so the cut falls before it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace tolvane
