#pragma once
// Placing batches of spectrum rows into level-0 tiles: what the power tiles and the IQ tiles, and
// their planes, share. A tile grid has gridT seconds x gridF Hz per tile and height x width pixels,
// counted from a time origin and a frequency origin (power tiles: the Unix epoch and 0 Hz; IQ
// tiles: the pass's time origin and their channel's lower edge). Here: a tile's window, where a
// batch lies against a tile row and against a tile, which batch columns reach a tile, the
// axis-aligned map from batch columns and rows to tile pixels, and filling the picked tiles of a
// row on all cores with their outcomes applied in pick order. What only IQ tiles need (whole-pixel
// placement, the tenth-of-a-pixel overlap rule) stays with IQTile.
//
// Values and free functions; any thread (fill_in_pick_order: the job thread).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/common/prec_time.hpp"
#include "tolvane/server/level_0/parallel_each.hpp"

namespace tolvane {

// Result bits of the stage-1 placement operations (planes and tiles); or-ed together.
enum PlacementResult : int {
  kPlaced = 0,
  kNextTimeRow = 1,  // the batch belongs to, or reaches into, a later time row
  kTooLate = 2,
  kTooFarLeft = 4,
  kTooFarRight = 8,
  kTooEarly = 16,
};

struct TileGrid {
  PrecTime gridT;      // seconds per tile row
  double gridF = 0.0;  // Hz per tile column
  int64_t height = 0;  // pixel rows (time)
  int64_t width = 0;   // pixel columns (frequency)

  // Throws std::runtime_error "gridT <= 0! {}" or "gridF <= 0! {}".
  void check() const;
  double pixelsPerHz() const { return static_cast<double>(width) / gridF; }
  double rowsPerSecond() const { return static_cast<double>(height) / gridT.to_double(); }
};

// The window of one tile: [time_min, time_max) x [freq_min, freq_max).
struct TileWindow {
  PrecTime time_min;
  PrecTime time_max;
  double freq_min = 0.0;
  double freq_max = 0.0;
};

// Tile (ti, fi) of a grid counted from `time_origin` and `freq_origin` (Hz).
TileWindow tile_window(const TileGrid& grid, int64_t ti, int64_t fi, const PrecTime& time_origin,
                       double freq_origin);

// The pixel rows [first, end) of tile row `ti` (a grid counted from `time_origin`) that data
// covering [start, end) reach; (0, 0) when they do not meet.
std::pair<int64_t, int64_t> rows_covered(const TileGrid& grid, int64_t ti,
                                         const PrecTime& time_origin, const PrecTime& start,
                                         const PrecTime& end);

// A batch of spectrum rows: from `start` over `duration` seconds, from `f0` over `bandwidth` Hz.
struct BatchSpan {
  PrecTime start;
  double duration = 0.0;
  double f0 = 0.0;
  double bandwidth = 0.0;
};

// Where a batch lies against tile row `ti` of a grid counted from `time_origin`: kNextTimeRow when
// it starts in a later row within 1e-5 of that row's start (it belongs there), kTooLate when it
// starts later otherwise, kTooEarly when it ends before the row, else kPlaced. Refusals are
// logged.
int locate_in_row(int64_t ti, const PrecTime& start, double duration, const PrecTime& time_origin,
                  const PrecTime& gridT, spdlog::logger& logger);

// Whether a batch from `start` over `duration` seconds reaches past tile row `ti` of a grid
// counted from `time_origin` into a later one: what the row bit (kNextTimeRow) of a placement
// says. A plane whose batch reached none of its tiles reports it from here, so that it follows
// the time rows all the same.
bool reaches_later_row(int64_t ti, const PrecTime& start, double duration,
                       const PrecTime& time_origin, const PrecTime& gridT);

// Where a batch lies against tile `ti` with window `window` on a grid counted from `time_origin`:
// the refusal bit (kTooLate, kTooFarLeft, kTooFarRight, kTooEarly; logged) when they do not meet,
// else kNextTimeRow when the batch reaches into a later tile row, else kPlaced.
int locate_in_tile(int64_t ti, const TileWindow& window, const PrecTime& time_origin,
                   const PrecTime& gridT, const BatchSpan& batch, spdlog::logger& logger);
// Whether a locate_in_tile result lets the batch into the tile.
inline bool meets_tile(int located) { return located == kPlaced || located == kNextTimeRow; }

// The batch columns [c0, c1) that reach a tile spanning [tile_freq_min, tile_freq_min +
// tile_span_hz), for a batch of `columns` columns of `hz_per_column` starting at band_start_hz;
// none when the band's top edge lies less than one column above the tile's lower edge. Throws
// "scol_W_d < 0" when the tile lies wholly below the band.
std::optional<std::pair<int, int>> batch_columns_in_tile(double tile_freq_min, double tile_span_hz,
                                                         double band_start_hz, double hz_per_column,
                                                         int columns, spdlog::logger& logger);

// The axis-aligned map from a batch to a tile's pixels: column c0 + k lands at x = ax * k + bx,
// row r at y = ay * r + by.
struct AxisMap {
  double ax = 0.0;
  double bx = 0.0;
  double ay = 0.0;
  double by = 0.0;
  // Writes the map as the 2 x 3 affine matrix [ax 0 bx; 0 ay by] into `warp` (CV_64F).
  void store(cv::Mat& warp) const;
};

// The part of a batch that reaches a tile: its columns [c0, c1) and where they land.
struct BatchInTile {
  int c0 = 0;
  int c1 = 0;
  AxisMap map;
};

// Where a batch of `rows` x `columns` (columns spread evenly over its bandwidth) lands in the tile
// with window `window`; none when no column reaches the tile (see batch_columns_in_tile).
std::optional<BatchInTile> batch_in_tile(const TileGrid& grid, const TileWindow& window,
                                         const BatchSpan& batch, int columns, int rows,
                                         spdlog::logger& logger);

// --- Filling the tiles of a row ---

// One tile picked for a batch: one the row holds already, or a fresh one from the pool.
template <class Tile>
struct PickedTile {
  PickedTile(std::shared_ptr<Tile> t, bool is_fresh) : tile(std::move(t)), fresh(is_fresh) {}
  std::shared_ptr<Tile> tile;
  bool fresh;
  bool added = false;    // set by the fill: the batch reached the tile
  int result = kPlaced;  // set by the fill: its PlacementResult bits
};

// The tile at the front of `pool`, or a new one from `make` when the pool is empty.
template <class Tile, class Make>
std::shared_ptr<Tile> take_from_pool(std::deque<std::shared_ptr<Tile>>& pool, const Make& make) {
  if (pool.empty()) return make();
  std::shared_ptr<Tile> tile = pool.front();
  pool.pop_front();
  return tile;
}

// Fills the picked tiles on OpenCV's worker threads (`fill(i)` touches only tile i and sets its
// `added` and `result`), then applies the outcomes in pick order, so the row and the pool come out
// as one thread would leave them: rethrows the first failure, ors the results, hands each fresh
// tile that received data to `keep(i)`, puts each fresh tile that received none back at the
// front of `pool` (it does not count as data) and sets `unsaved` when any tile received data.
template <class Picked, class Tile, class Fill, class Keep>
int fill_in_pick_order(std::vector<Picked>& picked, std::deque<std::shared_ptr<Tile>>& pool,
                       const Fill& fill, const Keep& keep, bool& unsaved) {
  const auto failed = run_each_in_parallel(picked.size(), fill);
  int result = kPlaced;
  for (size_t i = 0; i < picked.size(); ++i) {
    if (failed[i]) std::rethrow_exception(failed[i]);
    Picked& p = picked[i];
    result |= p.result;
    if (p.added) {
      if (p.fresh) keep(i);
      unsaved = true;
    } else if (p.fresh) {
      pool.push_front(p.tile);
    }
  }
  return result;
}

}  // namespace tolvane
