#include "tolvane/server/level_0/plane.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "tolvane/common/loggers.hpp"
#include "tolvane/server/level_0/guppi_to_spectrum.hpp"
#include "tolvane/server/level_0/tile_0_writer.hpp"

namespace tolvane {

Plane::Plane(std::shared_ptr<Tile0Writer> writer, PrecTime gridT, double gridF, int64_t height,
             int64_t width)
    : writer_(std::move(writer)),
      grid_{gridT, gridF, height, width},
      minimum_(std::numeric_limits<double>::max()),
      maximum_(std::numeric_limits<double>::lowest()),
      logger_(get_logger("Stage1Plane")) {
  grid_.check();
}

Plane::~Plane() { logger_->debug("Plane destructor"); }

int Plane::addSpectrum(std::shared_ptr<GuppiToSpectrum>& g2s, uint64_t rows, double span) {
  const int n = static_cast<int>(rows);
  return addSpectrum(g2s->specRow.rowRange(0, n), g2s->maskRows.rowRange(0, n), g2s->StartTime(),
                     g2s->row_period, g2s->lowest_frequency, g2s->bandwidth, span);
}

int Plane::addSpectrum(const cv::Mat& power_rows, const cv::Mat& mask_rows, const PrecTime& start,
                       double row_period, double lowest_frequency, double bandwidth, double span) {
  const double duration = power_rows.rows * row_period;
  const int located = locate_in_row(ti_, start, duration, PrecTime(), grid_.gridT, *logger_);
  if (located != kPlaced) return located;
  int64_t fi = static_cast<int64_t>(std::floor(lowest_frequency / grid_.gridF));
  logger_->trace("Lowest frequency = {} Hz", lowest_frequency);
  if (span == 0.0) span = bandwidth;

  // Tiles are picked (and fresh ones taken from the pool) in ascending frequency index, filled in
  // parallel (each touches only its own pixels), and their outcomes folded in the same order.
  struct Slot : PickedTile<Tile0> {
    Slot(int64_t f, std::shared_ptr<Tile0> t, bool is_fresh)
        : PickedTile<Tile0>(std::move(t), is_fresh), fi(f) {}
    int64_t fi;
  };
  std::vector<Slot> slots;
  for (; span + lowest_frequency > static_cast<double>(fi) * grid_.gridF; ++fi) {
    if (active_ && (fi < active_first_ || fi > active_last_)) continue;
    auto it = tiles_.find(fi);
    if (it != tiles_.end()) {
      if (it->second->fi() != fi) {
        throw std::runtime_error(
            fmt::format("Tile freq ind mismatch! {} vs {}", it->second->fi(), fi));
      }
      slots.emplace_back(fi, it->second, false);
    } else {
      slots.emplace_back(fi,
                         take_from_pool(pool_,
                                        [&] {
                                          return std::make_shared<Tile0>(0, 0, grid_.gridT,
                                                                         grid_.gridF, grid_.height,
                                                                         grid_.width, logger_);
                                        }),
                         true);
    }
  }
  // A pass that starts at the band's upper edge (the top channel only touches it) picks no tile;
  // the plane still moves on with the time rows, as a picked tile would have told it to.
  if (slots.empty()) {
    return reaches_later_row(ti_, start, duration, PrecTime(), grid_.gridT) ? kNextTimeRow
                                                                            : kPlaced;
  }
  // A fresh tile that nothing reached (the band ends less than a column above its edge) goes back
  // to the pool.
  return fill_in_pick_order(
      slots, pool_,
      [&](size_t i) {
        Slot& slot = slots[i];
        if (slot.fresh) {
          slot.tile->setIndex(ti_, slot.fi);
          slot.tile->expectRows(expected_.first, expected_.second);
        }
        slot.result = slot.tile->addSpectrum(power_rows, mask_rows, start, lowest_frequency,
                                             duration, bandwidth, &slot.added);
      },
      [&](size_t i) { tiles_.emplace(slots[i].fi, slots[i].tile); }, unsaved_);
}

void Plane::saveTiles() {
  if (!tiles_.empty()) {
    logger_->debug("Saving tiles {} to {}", tiles_.begin()->first, tiles_.rbegin()->first);
  }
  std::vector<std::shared_ptr<Tile0>> ordered;
  ordered.reserve(tiles_.size());
  for (const auto& [fi, tile] : tiles_) ordered.push_back(tile);
  for (const PowerEncoding& enc : writer_->saveTiles(ordered)) {
    // A tile without a fully covered pixel reports (0, 0), which is no power value.
    if (enc.valid) {
      minimum_ = std::min(minimum_, enc.low);
      maximum_ = std::max(maximum_, enc.high);
    }
  }
  unsaved_ = false;
}

void Plane::releaseTiles() {
  for (auto& [fi, tile] : tiles_) pool_.push_back(tile);
  tiles_.clear();
  unsaved_ = false;
}

std::deque<std::shared_ptr<Tile0>> Plane::takePool() {
  releaseTiles();
  return std::move(pool_);
}

void Plane::setActiveRange(int64_t first, uint64_t count) {
  active_first_ = first;
  active_last_ = first + static_cast<int64_t>(count) - 1;
  active_ = count != 0;
}

void Plane::setDataSpan(const PrecTime& start, const PrecTime& end) {
  has_span_ = true;
  span_start_ = start;
  span_end_ = end;
  setTimeIndex(ti_);
}

void Plane::setTimeIndex(int64_t ti) {
  ti_ = ti;
  expected_ = has_span_ ? rows_covered(grid_, ti, PrecTime(), span_start_, span_end_)
                        : std::pair<int64_t, int64_t>{0, 0};
}

}  // namespace tolvane
