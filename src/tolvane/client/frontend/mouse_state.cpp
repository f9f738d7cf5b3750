/*
 * Turns the press and latest drag positions, both in screen coordinates, into a rectangle measured
 * from the panel image's origin.
 */
#include "tolvane/client/frontend/mouse_state.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane {

namespace {

// Nearest integer, ties to even (the default floating-point rounding mode).
int round_even(float v) { return static_cast<int>(std::nearbyint(v)); }

}  // namespace

cv::Rect MouseState::get_selection_rect() const {
  const ImVec2 d = down_pos, g = drag_pos, o = origin;
  // Sorted corners make any drag direction alike: from (50,40) to (20,10) spans x 20..50, y
  // 10..40.
  const float x_lo = std::min(d.x, g.x), x_hi = std::max(d.x, g.x);
  const float y_lo = std::min(d.y, g.y), y_hi = std::max(d.y, g.y);
  const float left = x_lo - o.x, right = x_hi - o.x;
  const float top = y_lo - o.y, bottom = y_hi - o.y;
  return cv::Rect(round_even(left), round_even(top), round_even(right - left),
                  round_even(bottom - top));
}

}  // namespace tolvane
