#pragma once
// Axis-aligned bilinear placement of a source image into a destination image: the map
// dst = scale * src + shift on each axis (no rotation or shear), sampled at every destination pixel
// whose inverse lies within one pixel of the source, with zero outside the source (as an affine
// warp with a constant zero border does). Only the destination rows and columns the source
// touches are visited. Stateless; any thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tolvane {

// For one axis: the destination indices the source touches, each with its two source taps.
struct AxisTaps {
  std::vector<int> dst;  // destination index
  std::vector<int> i0;   // first source tap (clamped into the source when a weight is 0)
  std::vector<int> i1;   // second source tap
  std::vector<float> w0;
  std::vector<float> w1;

  // dst = scale * src + shift, source length `n`, destination length `dst_len`.
  void build(double scale, double shift, int n, int dst_len) {
    dst.clear();
    i0.clear();
    i1.clear();
    w0.clear();
    w1.clear();
    if (n <= 0 || dst_len <= 0 || scale == 0.0 || !std::isfinite(scale) || !std::isfinite(shift)) {
      return;
    }
    // Destination indices whose source coordinate lies in (-1, n): a narrow window, found
    // directly rather than by scanning the whole destination. The window is clamped to the
    // destination while still a double: an int cast of a value beyond its range is undefined.
    const double lo = scale > 0 ? scale * -1.0 + shift : scale * n + shift;
    const double hi = scale > 0 ? scale * n + shift : scale * -1.0 + shift;
    const double first_d = std::max(0.0, std::floor(lo));
    const double last_d = std::min(static_cast<double>(dst_len - 1), std::ceil(hi));
    if (!(first_d <= last_d)) return;
    const int first = static_cast<int>(first_d);
    const int last = static_cast<int>(last_d);
    for (int d = first; d <= last; ++d) {
      const double s = (d - shift) / scale;
      if (!(s > -1.0 && s < n)) continue;
      const double f = std::floor(s);
      const int a = static_cast<int>(f);
      const float w = static_cast<float>(s - f);
      float wa = 1.0f - w;
      float wb = w;
      int ia = a;
      int ib = a + 1;
      if (ia < 0) {
        wa = 0.0f;
        ia = 0;
      }
      if (ib >= n) {
        wb = 0.0f;
        ib = n - 1;
      }
      if (wa == 0.0f && wb == 0.0f) continue;
      dst.push_back(d);
      i0.push_back(ia);
      i1.push_back(ib);
      w0.push_back(wa);
      w1.push_back(wb);
    }
  }
};

}  // namespace tolvane
