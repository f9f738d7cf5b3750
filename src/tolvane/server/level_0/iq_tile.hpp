#pragma once
// One IQ tile being filled: the complex spectra of one GUPPI channel, one CV_32FC2 matrix per
// polarisation, plus an 8-bit coverage mask. IQ tiles count their frequency index from the
// channel's lower edge and their time index from the pass's time origin; complex samples must not
// be interpolated, so every placement has to be an exact whole-pixel translation (checked).
// Owned by one IQPlane on the job thread; recycled through the plane's pool. No locks.
#include <cstdint>
#include <memory>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/common/prec_time.hpp"
#include "tolvane/server/level_0/page_memory.hpp"
#include "tolvane/server/level_0/tile_placement.hpp"
#include "tolvane/server/level_0/tile_rows.hpp"

namespace tolvane {

class IQTile {
 public:
  // Throws std::runtime_error "gridT <= 0! {}" or "gridF <= 0! {}".
  IQTile(const PrecTime& gridT, double gridF, int64_t height, int64_t width, int64_t npol,
         std::shared_ptr<spdlog::logger> logger);

  // Places the tile and clears it: every row stale, the warp zero.
  void setRegion(int64_t ti, int64_t fi, int64_t fes, int64_t ci, const PrecTime& origin,
                 double channel_low);
  // The rows [first, end) this use is expected to fill (see PageMemory).
  void expectRows(int64_t first, int64_t end);

  // Adds the overlapping part of one channel's segment (views of R rows x L columns starting at
  // `start`, lower edge `f0` Hz, `duration` s, `bandwidth` Hz). Returns PlacementResult bits;
  // throws std::runtime_error when the placement is not a whole-pixel translation. `added`
  // (optional) tells whether anything reached the tile.
  int addSpectrum(const std::vector<cv::Mat>& iq_views, const cv::Mat& mask_view,
                  const PrecTime& start, double f0, double duration, double bandwidth,
                  bool* added = nullptr);

  int64_t ti() const { return ti_; }
  int64_t fi() const { return fi_; }
  int64_t fes() const { return fes_; }
  int64_t ci() const { return ci_; }
  const PrecTime& origin() const { return origin_; }
  double channelLow() const { return channel_low_; }
  const PrecTime& time_min() const { return window_.time_min; }
  const PrecTime& time_max() const { return window_.time_max; }
  double freq_min() const { return window_.freq_min; }
  double freq_max() const { return window_.freq_max; }
  // Per polarisation CV_32FC2, and the CV_8U coverage. Rows that rows() does not mark live are
  // stale (zeros).
  const std::vector<cv::Mat>& data() const { return data_; }
  const cv::Mat& mask() const { return mask_; }
  const TileRows& rows() const { return rows_; }

 private:
  int64_t ti_;
  int64_t fi_;
  int64_t fes_;
  int64_t ci_;
  PrecTime origin_;
  double channel_low_ = 0.0;
  TileWindow window_;
  std::shared_ptr<spdlog::logger> logger_;
  TileGrid grid_;
  PageMemory memory_;  // data_'s planes, then mask_
  std::vector<cv::Mat> data_;
  cv::Mat mask_;
  cv::Mat warp_;
  TileRows rows_;
};

}  // namespace tolvane
