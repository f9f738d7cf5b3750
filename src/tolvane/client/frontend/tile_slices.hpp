#pragma once
// Rectangles of tiles that the assemblers fetch: a Slice of spectrogram tiles at one zoom-level
// pair, an IQSlice of IQ tiles of one channel. Both ends of each index range are included. Plain
// values; `describe` is for log lines only and is never parsed.
#include <cstdint>
#include <string>

#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

struct Slice {
  int64_t ti_min = 0;
  int64_t ti_max = 0;
  int64_t fi_min = 0;
  int64_t fi_max = 0;
  uint8_t tz = 0;  // time zoom level
  uint8_t fz = 0;  // frequency zoom level

  // "Freq: 0-3 @ 5. Time: 10-12 @ 2": frequency range and zoom first, then time.
  std::string describe() const;

  // The region the slice covers, in seconds since the epoch and Hz: tile index i at zoom z spans
  // [i * 2^z * grid, (i + 1) * 2^z * grid). The shift is on the 64-bit index, the product in
  // double.
  double time_start(const double& grid_sec) const;
  double time_end(const double& grid_sec) const;
  double freq_start(const double& grid_hz) const;
  double freq_end(const double& grid_hz) const;
  // `b` lies inside that region in time and frequency (edges inside); power is ignored.
  bool contains(const tolvane_plugins::PortalBounds& b, const double& grid_sec,
                const double& grid_hz) const;
};

struct IQSlice {
  int64_t ti_min = 0;
  int64_t ti_max = 0;
  int64_t fi_min = 0;
  int64_t fi_max = 0;
  uint8_t fes = 0;      // front-end-settings index
  uint8_t channel = 0;  // channel index

  // "Freq: 1-2 @ fes 0 channel 17. Time: 4-4".
  std::string describe() const;
};

}  // namespace tolvane
