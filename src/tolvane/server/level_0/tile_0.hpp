#pragma once
// One level-0 power tile being filled: `height` x `width` pixels (rows time, columns frequency)
// covering [ti * gridT, (ti + 1) * gridT) seconds x [fi * gridF, (fi + 1) * gridF) Hz. Batches of
// spectrum rows are laid in by an axis-aligned bilinear resampling; `power` adds up dB values and
// `mask` counts coverage (saturating at 255 where a row landed). Only the rows that `rows()` marks
// live hold values of the tile's current use: the others count as zeros and are left untouched
// (see TileRows). Owned by one Plane on the job thread, filled by one task at a time; recycled
// through the plane's pool (setIndex resets it). No locks.
#include <cstdint>
#include <memory>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/common/prec_time.hpp"
#include "tolvane/server/level_0/axis_warp.hpp"
#include "tolvane/server/level_0/page_memory.hpp"
#include "tolvane/server/level_0/tile_placement.hpp"
#include "tolvane/server/level_0/tile_rows.hpp"

namespace tolvane {

class Tile0 {
 public:
  // Throws std::runtime_error for gridT <= 0, gridF <= 0 or a zoom level other than 0.
  Tile0(int64_t tz, int64_t fz, const PrecTime& gridT, double gridF, int64_t height, int64_t width,
        std::shared_ptr<spdlog::logger> logger);

  // Places the tile at (ti, fi) and clears it: every row stale, the warp zero.
  void setIndex(int64_t ti, int64_t fi);
  // The rows [first, end) this use is expected to fill (see PageMemory).
  void expectRows(int64_t first, int64_t end);

  // Adds the part of a batch (R rows x L columns, starting at `start`, lowest frequency `f0` Hz,
  // `duration` s, `bandwidth` Hz) that overlaps the tile. Returns a PlacementResult bit.
  // `added` (optional) tells whether any column of the batch reached the tile: a band whose top
  // edge lies less than one column above the tile's lower edge adds nothing (result: the time
  // bit alone).
  int addSpectrum(const cv::Mat& power_rows, const cv::Mat& mask_rows, const PrecTime& start,
                  double f0, double duration, double bandwidth, bool* added = nullptr);

  int64_t ti() const { return ti_; }
  int64_t fi() const { return fi_; }
  int64_t tz() const { return tz_; }
  int64_t fz() const { return fz_; }
  int64_t height() const { return grid_.height; }
  int64_t width() const { return grid_.width; }
  const PrecTime& time_min() const { return window_.time_min; }
  const PrecTime& time_max() const { return window_.time_max; }
  double freq_min() const { return window_.freq_min; }
  double freq_max() const { return window_.freq_max; }
  // CV_32F, dB added up; CV_8U coverage. Rows that rows() does not mark live are stale (zeros).
  const cv::Mat& power() const { return power_; }
  const cv::Mat& mask() const { return mask_; }
  const TileRows& rows() const { return rows_; }
  const cv::Mat& warp() const { return warp_; }  // 2 x 3 CV_64F, batch -> tile pixels

 private:
  int64_t ti_;
  int64_t fi_;
  int64_t tz_ = 0;
  int64_t fz_ = 0;
  TileGrid grid_;
  TileWindow window_;
  std::shared_ptr<spdlog::logger> logger_;
  PageMemory memory_;  // power_'s rows, then mask_'s
  cv::Mat power_;
  cv::Mat mask_;
  cv::Mat warp_;
  TileRows rows_;
  AxisTaps column_taps_;  // reused from batch to batch
  AxisTaps row_taps_;
};

}  // namespace tolvane
