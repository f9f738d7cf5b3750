#pragma once
// The time direction of a view, an int 0..7 from the settings: bit 0 set puts time horizontally
// (else vertically), bit 1 set flips time (pixel 0 shows time_max), bit 2 set flips frequency
// (pixel 0 shows freq_max). So the (time, frequency) directions of growth are 0 (down, right),
// 1 (right, down), 2 (up, right), 3 (left, down), 4 (down, left), 5 (right, up), 6 (up, left),
// 7 (left, up). Higher bits are ignored. Standard library only: overlay plug-ins use it too.

namespace tolvane {

inline bool is_time_vertical(const int& time_direction) { return (time_direction & 1) == 0; }
inline bool is_time_unflipped(const int& time_direction) { return (time_direction & 2) == 0; }
inline bool is_freq_unflipped(const int& time_direction) { return (time_direction & 4) == 0; }

// Maps pixel x of an axis n pixels long onto the values from a (pixel 0) to b (pixel n). Callers
// pass (min, max) or (max, min) by the direction bits.
inline double interpolate(const double& x, const double& a, const double& b, const float& n) {
  return x / static_cast<double>(n) * (b - a) + a;
}

}  // namespace tolvane
