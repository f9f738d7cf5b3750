#pragma once
// The mouse and drag state shared by the spectral portals' panels and their tools. One instance
// lives in the Explorer's window and is handed by pointer to every portal. Written on the GUI
// thread; setters lock `mutex`, getters are plain reads, and the two flags are atomics so that a
// reader on another thread sees whole values.
#include <atomic>
#include <cstdint>
#include <mutex>

#include <imgui.h>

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
};

}  // namespace tolvane
