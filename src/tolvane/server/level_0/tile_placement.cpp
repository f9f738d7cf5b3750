/*
 * Holds the grid arithmetic that places spectrum batches into power tiles. tile_window turns a
 * tile index into absolute time and frequency bounds. rows_covered and the locate functions
 * compare a time span against those bounds and return a PlacementResult code.
 * batch_columns_in_tile and batch_in_tile find which batch columns reach the tile and build the
 * axis-aligned linear map from batch pixels to tile pixels. AxisMap::store writes that map out as
 * a 2 x 3 matrix.
 */
#include "tolvane/server/level_0/tile_placement.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace tolvane {

void TileGrid::check() const {
  // A positive step on both axes is required, since every index and pixel conversion below divides
  // by these values.
  if (gridT <= 0.0) throw std::runtime_error(fmt::format("gridT <= 0! {}", gridT.to_string()));
  if (gridF <= 0.0) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF));
}

TileWindow tile_window(const TileGrid& grid, int64_t ti, int64_t fi, const PrecTime& time_origin,
                       double freq_origin) {
  TileWindow w;
  // Each tile is a half-open span of one grid step; for example, gridT 10 s, ti 3 and origin 0
  // give [30, 40) s.
  w.time_min = grid.gridT * ti + time_origin;
  w.time_max = grid.gridT * (ti + 1) + time_origin;
  w.freq_min = static_cast<double>(fi) * grid.gridF + freq_origin;
  w.freq_max = static_cast<double>(fi + 1) * grid.gridF + freq_origin;
  return w;
}

std::pair<int64_t, int64_t> rows_covered(const TileGrid& grid, int64_t ti,
                                         const PrecTime& time_origin, const PrecTime& start,
                                         const PrecTime& end) {
  // Only the time bounds are used, so the frequency index and origin are passed as zero.
  const TileWindow w = tile_window(grid, ti, 0, time_origin, 0.0);
  const PrecTime from = std::max(start, w.time_min);
  const PrecTime to = std::min(end, w.time_max);
  // A span that misses the tile covers no rows.
  if (!(from < to)) return {0, 0};
  const double rows = static_cast<double>(grid.height);
  // Starts round down and ends round up, so partly covered rows count. With height 100 and gridT
  // 10 s, offsets 2.55 s and 7.01 s give rows [25, 71).
  const auto row_at = [&](const PrecTime& t, bool up) {
    const double r = ((t - w.time_min) / grid.gridT).to_double() * rows;
    return std::clamp<int64_t>(static_cast<int64_t>(up ? std::ceil(r) : std::floor(r)), 0,
                               grid.height);
  };
  return {row_at(from, false), row_at(to, true)};
}

int locate_in_row(int64_t ti, const PrecTime& start, double duration, const PrecTime& time_origin,
                  const PrecTime& gridT, spdlog::logger& logger) {
  const double s = ((start - time_origin) / gridT).to_double();
  const double e = ((start + duration - time_origin) / gridT).to_double();
  // The start lies in a later tile. If it sits less than 1e-5 of a step past that tile's boundary,
  // it is treated as the next row rather than an error.
  if (ti < static_cast<int64_t>(std::floor(s))) {
    if (s - std::floor(s) < 1e-5) {
      logger.debug("Spectrum belongs in next time grid position. Return early");
      return kNextTimeRow;
    }
    logger.error("Spectrum too late");
    return kTooLate;
  }
  if (static_cast<int64_t>(std::floor(e)) < ti) {
    logger.error("Spectrum too early");
    return kTooEarly;
  }
  return kPlaced;
}

bool reaches_later_row(int64_t ti, const PrecTime& start, double duration,
                       const PrecTime& time_origin, const PrecTime& gridT) {
  const double e = ((start + duration - time_origin) / gridT).to_double();
  // Also true when the end falls exactly on the next boundary, since floor(e) is then ti + 1.
  return ti < static_cast<int64_t>(std::floor(e));
}

int locate_in_tile(int64_t ti, const TileWindow& window, const PrecTime& time_origin,
                   const PrecTime& gridT, const BatchSpan& batch, spdlog::logger& logger) {
  const double s = ((batch.start - time_origin) / gridT).to_double();
  const double e = ((batch.start + batch.duration - time_origin) / gridT).to_double();
  // Checks run in a fixed order (late, left, right, early), and the first that fails decides the
  // code.
  if (ti < static_cast<int64_t>(std::floor(s))) {
    logger.error("spectrum too late");
    return kTooLate;
  }
  // The band lies wholly below the tile; a top edge exactly on freq_min still counts as touching.
  if (window.freq_min > batch.f0 + batch.bandwidth) {
    logger.warn("spectrum too far left");
    return kTooFarLeft;
  }
  if (batch.f0 > window.freq_max) {
    logger.warn("spectrum too far right");
    return kTooFarRight;
  }
  if (static_cast<int64_t>(std::floor(e)) < ti) {
    logger.error("spectrum too early");
    return kTooEarly;
  }
  // The guard avoids formatting the time strings unless trace output is on.
  if (logger.should_log(spdlog::level::trace)) {
    logger.trace("addSpectrum with bounds freq({},{}) time({},{})", batch.f0,
                 batch.f0 + batch.bandwidth, batch.start.to_string(),
                 (batch.start + batch.duration).to_string());
    logger.trace("tile bounds freq({}, {}), time({},{})", window.freq_min, window.freq_max,
                 window.time_min.to_string(), window.time_max.to_string());
  }
  // A batch that meets the tile but runs past its end returns kNextTimeRow instead of kPlaced.
  return reaches_later_row(ti, batch.start, batch.duration, time_origin, gridT) ? kNextTimeRow
                                                                                : kPlaced;
}

std::optional<std::pair<int, int>> batch_columns_in_tile(double tile_freq_min, double tile_span_hz,
                                                         double band_start_hz, double hz_per_column,
                                                         int columns, spdlog::logger& logger) {
  // These are the fractional batch columns at the tile's two frequency edges. For example, with
  // the tile at 1000..2000 Hz, the band starting at 900 Hz and 10 Hz per column, they are 10 and
  // 110.
  const double scol_0_d = (tile_freq_min - band_start_hz) / hz_per_column;
  const double scol_W_d = (tile_freq_min + tile_span_hz - band_start_hz) / hz_per_column;
  int c0 = 0;
  // The tile begins below the band, so columns start at 0.
  if (scol_0_d < 0) {
    logger.trace("scol_0_d < 0: {}", scol_0_d);
  } else if (scol_0_d > columns - 1) {
    // The band's top edge lies less than one column above the tile's lower edge: no column
    // reaches this tile, so there is nothing to add.
    logger.trace("scol_0_d > spectrum.cols-1: {}; nothing to add", scol_0_d);
    return std::nullopt;
  } else {
    c0 = static_cast<int>(std::floor(scol_0_d));
  }
  // c1 is an exclusive end; it stays at all columns when the tile's top edge lies beyond the
  // band's last column.
  int c1 = columns;
  if (scol_W_d < 0) {
    throw std::runtime_error("scol_W_d < 0");
  } else if (scol_W_d > columns - 1) {
    logger.trace("scol_W_d > spectrum.cols-1: {}", scol_W_d);
  } else {
    c1 = static_cast<int>(std::ceil(scol_W_d));
  }
  logger.trace("scol(0) = {}. scol(tileW) = {}", c0, c1);
  return std::make_pair(c0, c1);
}

// Row-major layout of x' = ax * x + bx and y' = ay * y + by, with no shear terms.
void AxisMap::store(cv::Mat& warp) const {
  warp.create(2, 3, CV_64F);
  auto* w = warp.ptr<double>();
  w[0] = ax;
  w[1] = 0.0;
  w[2] = bx;
  w[3] = 0.0;
  w[4] = ay;
  w[5] = by;
}

std::optional<BatchInTile> batch_in_tile(const TileGrid& grid, const TileWindow& window,
                                         const BatchSpan& batch, int columns, int rows,
                                         spdlog::logger& logger) {
  // --- Batch columns at the tile's two frequency edges ---
  const double g = batch.bandwidth / columns;
  const auto reach =
      batch_columns_in_tile(window.freq_min, grid.gridF, batch.f0, g, columns, logger);
  if (!reach) return std::nullopt;

  // --- Axis-aligned map, from absolute tile coordinates ---
  BatchInTile b;
  b.c0 = reach->first;
  b.c1 = reach->second;
  const double px_per_hz = grid.pixelsPerHz();
  const double rows_per_sec = grid.rowsPerSecond();
  b.map.ax = px_per_hz * g;
  // Batch x counts from column c0, so the offset is that column's frequency above the tile's lower
  // edge, in pixels.
  b.map.bx = (b.c0 * g + batch.f0 - window.freq_min) * px_per_hz;
  // Tile rows per batch row; by is the batch start's offset from the tile start, in rows.
  b.map.ay = rows_per_sec * (batch.duration / rows);
  b.map.by = rows_per_sec * (batch.start - window.time_min).to_double();
  return b;
}

}  // namespace tolvane
