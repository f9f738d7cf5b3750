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

// IQ tiles are placed on the grid of their (recording, channel) pair: tile (ti, fi) spans
// [time_origin + ti * gridSec, time_origin + (ti + 1) * gridSec) x [freq_origin + fi * gridHz,
// freq_origin + (fi + 1) * gridHz), the origin being the GridOrigin stored in the pair's chunks.
struct IQSlice {
  int64_t ti_min = 0;
  int64_t ti_max = 0;
  int64_t fi_min = 0;
  int64_t fi_max = 0;
  int64_t fes = 0;           // position of the recording in iqFiles
  int64_t channel = 0;       // channel of that recording
  double time_origin = 0.0;  // seconds since the epoch
  double freq_origin = 0.0;  // Hz

  // "Freq: 1-2 @ fes 0 channel 17. Time: 4-4".
  std::string describe() const;

  // The region the slice covers (seconds since the epoch, Hz): origin + index * grid, the
  // product first.
  double time_start(const double& grid_sec) const {
    return static_cast<double>(ti_min) * grid_sec + time_origin;
  }
  double time_end(const double& grid_sec) const {
    return static_cast<double>(ti_max + 1) * grid_sec + time_origin;
  }
  double freq_start(const double& grid_hz) const {
    return static_cast<double>(fi_min) * grid_hz + freq_origin;
  }
  double freq_end(const double& grid_hz) const {
    return static_cast<double>(fi_max + 1) * grid_hz + freq_origin;
  }
};

}  // namespace tolvane
