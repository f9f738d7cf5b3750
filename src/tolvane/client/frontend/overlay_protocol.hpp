#pragma once
// The rules every owner of pluggable components follows (the overlay renderer with its overlays,
// the IQ processing handler with its processors): handing extra inputs, where settings files lie,
// and how an overlay's canvas lands on the picture. Plain functions, no state; any thread.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

namespace tolvane {

// One input an owner can hand out: its name and a pointer to the value. What the pointer points to
// and how long it lives is fixed per name by the owner (for overlays: "collect_id" a std::string
// and "backend" a std::shared_ptr<BaseBackendClient>, both valid during the call only;
// "tag_sender" a CandidateTagSenderIface and "candidate_tag_queue" a CandidateTagQueue, both
// outliving the overlay's operations).
struct ExtraField {
  std::string_view name;
  void* value = nullptr;
};

// Asks `component` for the inputs it wants and hands each name found in `known` (compared exactly,
// in the component's order) through set_extra_field; each other name gets the warning "Unknown
// extra field: {}" and nothing. Then calls init once, also when nothing was asked for.
// `Component` is anything with get_extra_fields, set_extra_field(name, void*) and init.
template <class Component>
void hand_extra_fields(Component& component, std::span<const ExtraField> known,
                       spdlog::logger& logger) {
  for (const std::string& name : component.get_extra_fields()) {
    const auto field = std::find_if(known.begin(), known.end(),
                                    [&](const ExtraField& f) { return f.name == name; });
    if (field == known.end()) {
      logger.warn("Unknown extra field: {}", name);
      continue;
    }
    component.set_extra_field(name, field->value);
  }
  component.init();
}

// The kinds of component that keep a settings file, each in its own folder.
enum class ComponentKind { overlay, iq_proc, iq_sink };

// share/plugins/explorer/{overlay|iq_procs|iq_sinks}/config/{id}.yaml, after making its folder
// when missing (std::filesystem::filesystem_error when that fails). The id is the component's
// own constant identifier, never user input.
std::string component_settings_path(const std::filesystem::path& share, ComponentKind kind,
                                    std::string_view id);

// Lays an overlay's canvas onto the picture, channel by channel: a canvas channel that is not zero
// replaces the picture's channel, a zero leaves it. Both CV_8UC4 of one size, else
// std::invalid_argument.
void composite_canvas(const cv::Mat& canvas, cv::Mat& picture);

// Lays `canvas` onto `picture` as composite_canvas does and sets every canvas byte it laid back to
// zero, so that a canvas that was all zero before the overlays drew on it is all zero again
// without a clear of its own. Returns whether every alpha byte it laid was 255: a picture that
// was opaque then still is. Both CV_8UC4 of one size, else std::invalid_argument.
bool lay_canvas(cv::Mat& canvas, cv::Mat& picture);

// What a built-in overlay tells its renderer so that a frame where nothing changed is not drawn
// again: its drawing depends only on the time direction, the bounds, the canvas size, the mouse
// state and what look_changes() counts (its settings, the data it draws). Without a mouse state a
// renderer may then keep last frame's picture and call keep_frame in place of render_spec and
// render_psd. An overlay without this (a plug-in) is drawn every frame.
class SteadyLook {
 public:
  // Changes whenever the drawing for the same view would differ (a counter, never reset).
  virtual uint64_t look_changes() = 0;
  // A frame's work besides drawing, on a frame that keeps the last drawing (an open popup).
  virtual void keep_frame() {}
  virtual ~SteadyLook() = default;
};

}  // namespace tolvane
