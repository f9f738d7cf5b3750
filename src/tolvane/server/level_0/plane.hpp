#pragma once
// The Engine's level-0 power plane: the tiles of one time row of the tile grid, filled batch by
// batch from the spectrum engine and handed to the Tile0Writer when the row is complete. Tiles are
// recycled through a pool. Used by the stage-1 driver on the job thread only; no locks. Inside a
// call, the tiles are filled and encoded on OpenCV's worker threads, one tile per task, while
// picking tiles, the pool and writing stay on the calling thread in frequency order.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/common/prec_time.hpp"
#include "tolvane/server/level_0/tile_0.hpp"

namespace tolvane {

class GuppiToSpectrum;
class Tile0Writer;

class Plane {
 public:
  // Throws std::runtime_error "gridT <= 0! {}" or "gridF <= 0! {}".
  Plane(std::shared_ptr<Tile0Writer> writer, PrecTime gridT, double gridF, int64_t height,
        int64_t width);
  ~Plane();
  Plane(const Plane&) = delete;
  Plane& operator=(const Plane&) = delete;

  // Adds the first `rows` rows of the engine's batch to every tile of the current time row that it
  // overlaps. `span` limits the frequency range walked (Hz above the lowest frequency; 0 = the
  // whole bandwidth). Returns PlacementResult bits: 0 added, 1 save and move to the next row and
  // add again (also when the batch reached none of the row's tiles), 2 too late, 16 too early.
  int addSpectrum(std::shared_ptr<GuppiToSpectrum>& g2s, uint64_t rows, double span);
  // Same, from the batch matrices themselves (the checkpoint restore and benchmarks use this).
  int addSpectrum(const cv::Mat& power_rows, const cv::Mat& mask_rows, const PrecTime& start,
                  double row_period, double lowest_frequency, double bandwidth, double span);

  // Hands every tile, in ascending frequency index, to the writer (which encodes them on all cores
  // and writes them in that order) and folds the power bounds it reports into getMinMax (tiles
  // without a valid pixel are not folded in). Tiles stay in place. All are written on return.
  void saveTiles();
  // Moves every tile to the back of the pool.
  void releaseTiles();
  // The pool, with every tile released into it, for the next plane of the same tile size (tiles
  // keep their memory from pass to pass, so no page is faulted in and zeroed again).
  std::deque<std::shared_ptr<Tile0>> takePool();
  // Starts with `pool` (tiles of this plane's grid, from takePool) instead of an empty pool.
  void adoptPool(std::deque<std::shared_ptr<Tile0>> pool) { pool_ = std::move(pool); }
  void setActiveRange(int64_t first, uint64_t count);
  // The time the data are expected to cover (an estimate), which tells the tiles of each time row
  // which of their rows they will fill (see PageMemory). Without it, small pages.
  void setDataSpan(const PrecTime& start, const PrecTime& end);
  void setTimeIndex(int64_t ti);
  int64_t timeIndex() const { return ti_; }
  bool hasUnsavedData() const { return unsaved_; }
  // Running minimum and maximum of the saved tiles' power (dB); the largest and the lowest double
  // while nothing with a valid pixel was saved.
  std::pair<double, double> getMinMax() const { return {minimum_, maximum_}; }
  // The tiles of the current time row by frequency index (read by tests and the driver).
  const std::map<int64_t, std::shared_ptr<Tile0>>& tiles() const { return tiles_; }
  size_t poolSize() const { return pool_.size(); }

 private:
  std::shared_ptr<Tile0Writer> writer_;
  TileGrid grid_;
  double minimum_;
  double maximum_;
  std::shared_ptr<spdlog::logger> logger_;
  std::map<int64_t, std::shared_ptr<Tile0>> tiles_;
  std::deque<std::shared_ptr<Tile0>> pool_;
  bool active_ = false;
  int64_t active_first_ = 0;
  int64_t active_last_ = 0;
  int64_t ti_ = 0;
  bool unsaved_ = false;
  bool has_span_ = false;
  PrecTime span_start_;
  PrecTime span_end_;
  // The rows [first, end) the tiles of this time row expect to fill, from the data span.
  std::pair<int64_t, int64_t> expected_{0, 0};
};

}  // namespace tolvane
