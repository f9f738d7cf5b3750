/*
 * Converts slice tile ranges into seconds and Hz by shifting each index by its zoom level and
 * scaling by the grid step. It then tests whether a portal's bounds fall inside that region. Both
 * kinds of slice also format their ranges for log lines.
 */
#include "tolvane/client/frontend/tile_slices.hpp"

#include <fmt/format.h>

namespace tolvane {

// The zoom levels and indices are one-byte numbers: widened so they print as digits.
std::string Slice::describe() const {
  return fmt::format("Freq: {}-{} @ {}. Time: {}-{} @ {}", fi_min, fi_max, unsigned{fz}, ti_min,
                     ti_max, unsigned{tz});
}

double Slice::time_start(const double& grid_sec) const {
  return static_cast<double>(ti_min << tz) * grid_sec;
}
double Slice::time_end(const double& grid_sec) const {
  // The end uses ti_max + 1, so the last tile is included. For example, ti_max = 12, tz = 2 and
  // grid 0.5 s give (13 << 2) * 0.5 = 26 s.
  return static_cast<double>((ti_max + 1) << tz) * grid_sec;
}
double Slice::freq_start(const double& grid_hz) const {
  return static_cast<double>(fi_min << fz) * grid_hz;
}
double Slice::freq_end(const double& grid_hz) const {
  return static_cast<double>((fi_max + 1) << fz) * grid_hz;
}

bool Slice::contains(const tolvane_plugins::PortalBounds& b, const double& grid_sec,
                     const double& grid_hz) const {
  // Edges count as inside. Bounds ending exactly at time_end or freq_end still pass.
  return b.time_min >= time_start(grid_sec) && b.time_max <= time_end(grid_sec) &&
         b.freq_min >= freq_start(grid_hz) && b.freq_max <= freq_end(grid_hz);
}

std::string IQSlice::describe() const {
  return fmt::format("Freq: {}-{} @ fes {} channel {}. Time: {}-{}", fi_min, fi_max, fes, channel,
                     ti_min, ti_max);
}

}  // namespace tolvane
