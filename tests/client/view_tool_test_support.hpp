#pragma once
// The panel and the drags that the view tools' tests share.
#include <imgui.h>

#include "tolvane/client/frontend/mouse_state.hpp"
#include "tolvane/common/portal_bounds.hpp"

namespace tolvane::test {

inline const ImVec2 kOrigin(50, 20);
inline const tolvane_plugins::PortalBounds kShown(0, 300, 1000, 1400, -10, 30);

// A 400 x 300 panel at kOrigin with a drag from `from` to `to` (panel pixels), in progress or
// released in this frame.
inline void drag(MouseState& mouse, ImVec2 from, ImVec2 to, bool released) {
  mouse.set_origin(kOrigin);
  mouse.set_size(ImVec2(400, 300));
  mouse.set_down_pos(ImVec2(kOrigin.x + from.x, kOrigin.y + from.y));
  mouse.set_drag_pos(ImVec2(kOrigin.x + to.x, kOrigin.y + to.y));
  mouse.set_released(released);
  if (released) mouse.set_up_pos(ImVec2(kOrigin.x + to.x, kOrigin.y + to.y));
}

}  // namespace tolvane::test
