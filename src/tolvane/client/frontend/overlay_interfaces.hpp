#pragma once
// The interfaces that tie a portal's overlays together, and the contract of overlay plug-ins.
//
// OverlayIface is what every layer and mouse tool of a portal is, built in or loaded from a
// plug-in library. Plug-ins are compiled separately against this header, so the order of its
// virtual operations, their argument types and the layouts of PortalBounds and MouseState are a
// binary contract: never reorder, insert or change an operation here (tests pin the vtable slots).
// With GCC the virtual destructor, the tenth declared operation, takes two vtable entries.
//
// This header is part of the plug-in SDK: it includes nothing of the project beyond the
// header-only PortalBounds and MouseState, and needs only OpenCV's and Dear ImGui's headers.
//
// None of the interfaces locks anything. Overlays of a portal's renderer are called on the GUI
// thread (the tag-acceptance worker drives the overlays of its own renderer on its thread).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tolvane/client/frontend/mouse_state.hpp"
#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {
struct CandidateTag;
}  // namespace tolvane

namespace tolvane_plugins {

using tolvane::MouseState;

// A layer (shown or hidden) or a mouse tool (one active at a time) of a spectral portal.
//
// Calling order in one renderer: construction; get_extra_fields; set_extra_field per name; init;
// reload_config (after the renderer is built and at every configuration reload); then per frame
// render_spec and render_psd; the controls panel asks the descriptive operations at any frame;
// show_popup while the overlay's popup is open; the destructor when the renderer goes.
class OverlayIface {
 public:
  // Reverse-domain identifier beginning "com.tolvane."; the key of the renderer's overlay map
  // (sorted order = drawing order) and the stem of the settings file.
  virtual const char* get_id() = 0;
  // True for a mouse tool, false for a layer; never changes over the overlay's life.
  virtual bool is_tool() = 0;
  // Label in the controls panel (a tool's label is one icon glyph).
  virtual const char* get_name() = 0;
  // Tooltip text in the controls panel.
  virtual const char* get_description() = 0;
  // Whether a right click opens a popup drawn by show_popup.
  virtual bool has_popup() = 0;
  // Asked when the user picks this tool: a non-empty text is logged and the tool is not chosen.
  virtual std::string get_select_error() = 0;
  // Asked of the active tool when a knob changes the view: true switches back to zoom-in.
  virtual bool resets_on_knob_change() = 0;
  // Names of the inputs the overlay wants from its owner (see hand_extra_fields).
  virtual std::vector<std::string> get_extra_fields() = 0;
  // One input; `value` is valid as documented for its name (the overlay copies what it keeps).
  virtual void set_extra_field(const std::string& name, void* value) = 0;
  // The owner releases the overlay through this (shared pointer or plain delete).
  virtual ~OverlayIface() = default;
  // Called once, after every extra field was handed.
  virtual void init() = 0;
  // Draws the content of the right-click popup; an ImGui popup is open while it runs.
  virtual void show_popup() = 0;
  // (Re)reads the settings from the YAML file at `path`; absent file: defaults.
  virtual void reload_config(const std::string& path) = 0;
  // Writes the settings to the YAML file at `path`; overlays call it after a change.
  virtual void save_config(const std::string& path) = 0;
  // Spectrogram-panel pass. `bounds`: what the panel shows (for layers, the bounds the active tool
  // requests this frame, if any). `mouse`: the shared mouse state or null. `canvas`: RGBA, 8 bit,
  // the panel's size, zero at the start; non-zero channels replace the picture's (see
  // composite_canvas). `requested`: for the active tool a copy of `bounds` it may change to ask
  // for another view; null for layers.
  virtual void render_spec(const int& time_direction, const PortalBounds& bounds, MouseState* mouse,
                           cv::Mat& canvas, PortalBounds* requested) = 0;
  // Power-spectrum-panel pass, with the same arguments.
  virtual void render_psd(const int& time_direction, const PortalBounds& bounds, MouseState* mouse,
                          cv::Mat& canvas, PortalBounds* requested) = 0;
};

// The entry point every overlay plug-in library exports, unmangled:
//   extern "C" __attribute__((visibility("default")))
//   tolvane_plugins::OverlayIface* createOverlayPlugin();
// It returns a new overlay that the caller owns and deletes through the virtual destructor, or
// null; it may throw. The library must be built with the Explorer's compiler, standard library and
// OpenCV, since objects and exceptions cross the boundary.
using OverlayFactory = OverlayIface* (*)();
inline constexpr const char* kOverlayFactorySymbol = "createOverlayPlugin";

}  // namespace tolvane_plugins

namespace tolvane {

// The receiver of tags that a tool draws: the overlay renderer, handed to the tools that ask for
// "tag_sender". It outlives every overlay it was handed to.
class CandidateTagSenderIface {
 public:
  virtual ~CandidateTagSenderIface() = default;
  // One drawn tag: the region, the view it was drawn in and that view's time direction, an 8-bit
  // mask of the size at which the accepted tag is rendered, and the label indices into
  // Strings::primary_labels and that label's secondary list.
  virtual void send_candidate_tag(const tolvane_plugins::PortalBounds& tag_bounds,
                                  const tolvane_plugins::PortalBounds& view_bounds,
                                  const int& time_direction, const cv::Mat& mask,
                                  int64_t primary_id, int64_t secondary_id) = 0;
};

// The background saver of accepted candidate tags. Called on the GUI thread while the
// implementation's worker runs; the implementation guards its own lists.
class AcceptTagHandlerIface {
 public:
  // Queues one candidate for saving.
  virtual void accept(std::shared_ptr<CandidateTag> candidate) = 0;
  // The oldest saved candidate, removed from the list; null when none.
  virtual std::shared_ptr<CandidateTag> pop_saved() = 0;
  // The oldest candidate whose saving failed, removed from the list; null when none.
  virtual std::shared_ptr<CandidateTag> pop_failed() = 0;
  // Candidates still to save, the one in work included.
  virtual size_t get_num_left() = 0;
  // Saved candidates not yet popped.
  virtual size_t get_num_saved() = 0;
  // Failed candidates not yet popped.
  virtual size_t get_num_failed() = 0;

 protected:
  // Not virtual, and not public: nobody releases an implementation through this interface.
  ~AcceptTagHandlerIface() = default;
};

}  // namespace tolvane
