#pragma once
// The mouse and drag state shared by the spectral portals' panels and their tools. One instance
// lives in the Explorer's window and is handed by pointer to every portal. Written on the GUI
// thread; setters lock `mutex`, getters are plain reads, and the two flags are atomics written by
// sequentially consistent exchanges, so that a reader on another thread sees whole values.
//
// Drag ownership: a panel that sees the left button go down inside it while no other panel owns
// the drag calls set_down_pos and set_owner with its id; while it owns a drag it stores each
// frame whether the button was released (set_released), then set_up_pos on release or
// set_drag_pos otherwise. Once its tools have seen a released drag it sets the owner back to 0.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>

#include <imgui.h>
#include <opencv2/core.hpp>

namespace tolvane {

struct MouseState {
  ImVec2 down_pos{0.0f, 0.0f};        // where the left button went down inside a panel (screen)
  ImVec2 drag_pos{0.0f, 0.0f};        // latest position during the drag
  ImVec2 up_pos{0.0f, 0.0f};          // where the drag was released
  ImVec2 origin{0.0f, 0.0f};          // top-left corner of the panel image under work
  ImVec2 size{0.0f, 0.0f};            // width and height of that image in pixels
  std::atomic<bool> dragging{false};  // from mouse-down inside a panel until release
  std::atomic<bool> released{false};  // in the frame in which the owning panel saw the release
  ImVec2 mouse_pos{0.0f, 0.0f};       // current mouse position
  uint64_t owner = 0;                 // id of the panel that owns the drag; 0: none
  std::mutex mutex;                   // taken by every setter

  // --- Reads (no lock) ---
  ImVec2 get_down_pos() const { return down_pos; }
  ImVec2 get_drag_pos() const { return drag_pos; }
  ImVec2 get_origin() const { return origin; }
  ImVec2 get_size() const { return size; }
  uint64_t get_owner() const { return owner; }
  bool is_dragging() const { return dragging.load(); }
  bool is_released() const { return released.load(); }
  ImVec2 get_mouse_pos_in_panel() const {
    return ImVec2(mouse_pos.x - origin.x, mouse_pos.y - origin.y);
  }
  ImVec2 get_down_pos_in_panel() const {
    return ImVec2(down_pos.x - origin.x, down_pos.y - origin.y);
  }
  void get_drag_delta(float& dx, float& dy) const {
    dx = drag_pos.x - down_pos.x;
    dy = drag_pos.y - down_pos.y;
  }
  // Whether `p` lies on the panel image; its right and bottom edges count as inside.
  bool contains(const ImVec2& p) const {
    return origin.x <= p.x && p.x - origin.x <= size.x && origin.y <= p.y &&
           p.y - origin.y <= size.y;
  }
  // Whether the released drag was a click: the release lies within kClickSlop pixels of the press
  // on both axes (Dear ImGui's own drag threshold), as a hand that clicks moves a little.
  static constexpr float kClickSlop = 6.0f;
  bool is_click() const {
    return std::fabs(up_pos.x - down_pos.x) <= kClickSlop &&
           std::fabs(up_pos.y - down_pos.y) <= kClickSlop;
  }
  // The dragged rectangle relative to the panel image, not clipped to it. Single precision,
  // rounded half to even; width and height are rounded from the float difference of the
  // corners, so a drag of 30.5 pixels is 30 wide wherever it starts.
  cv::Rect get_selection_rect() const;

  // --- Writes (under `mutex`) ---
  void set_size(const ImVec2& value) {
    std::lock_guard lock(mutex);
    size = value;
  }
  void set_owner(const uint64_t& value) {
    std::lock_guard lock(mutex);
    owner = value;
  }
  void set_mouse_pos(const ImVec2& value) {
    std::lock_guard lock(mutex);
    mouse_pos = value;
  }
  // A press starts a new drag at `value`: its drag position starts there too, so that a release
  // without movement (a click, a touchpad tap) is an empty drag and never reuses the positions of
  // the drag before it.
  void set_down_pos(const ImVec2& value) {
    std::lock_guard lock(mutex);
    down_pos = value;
    drag_pos = value;
    dragging.exchange(true);
  }
  void set_drag_pos(const ImVec2& value) {
    std::lock_guard lock(mutex);
    drag_pos = value;
  }
  void set_origin(const ImVec2& value) {
    std::lock_guard lock(mutex);
    origin = value;
  }
  void set_released(const bool& value) {
    std::lock_guard lock(mutex);
    released.exchange(value);
  }
  void set_up_pos(const ImVec2& value) {
    std::lock_guard lock(mutex);
    up_pos = value;
    dragging.exchange(false);
  }
};

}  // namespace tolvane
