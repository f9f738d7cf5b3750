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
#include "tolvane/server/level_0/parallel_each.hpp"
#include "tolvane/server/level_0/tile_0_writer.hpp"

namespace tolvane {

Plane::Plane(std::shared_ptr<Tile0Writer> writer, PrecTime gridT, double gridF, int64_t height,
             int64_t width)
    : writer_(std::move(writer)),
      gridT_(gridT),
      gridF_(gridF),
      height_(height),
      width_(width),
      minimum_(std::numeric_limits<double>::max()),
      maximum_(std::numeric_limits<double>::lowest()),
      logger_(get_logger("Stage1Plane")) {
  if (gridT_ <= 0.0) throw std::runtime_error(fmt::format("gridT <= 0! {}", gridT_.to_string()));
  if (gridF_ <= 0.0) throw std::runtime_error(fmt::format("gridF <= 0! {}", gridF_));
}

Plane::~Plane() { logger_->debug("Plane destructor"); }

int Plane::addSpectrum(std::shared_ptr<GuppiToSpectrum>& g2s, const uint64_t& rows, double span) {
  const int n = static_cast<int>(rows);
  return addSpectrum(g2s->specRow.rowRange(0, n), g2s->maskRows.rowRange(0, n), g2s->StartTime(),
                     g2s->row_period, g2s->lowest_frequency, g2s->bandwidth, span);
}

int Plane::addSpectrum(const cv::Mat& power_rows, const cv::Mat& mask_rows, const PrecTime& start,
                       double row_period, double lowest_frequency, double bandwidth, double span) {
  const double duration = power_rows.rows * row_period;
  const double s = (start / gridT_).to_double();
  const double e = ((start + duration) / gridT_).to_double();
  if (ti_ < static_cast<int64_t>(std::floor(s))) {
    if (s - std::floor(s) < 1e-5) {
      logger_->debug("Spectrum belongs in next time grid position. Return early");
      return kNextTimeRow;
    }
    logger_->error("Spectrum too late");
    return kTooLate;
  }
  if (static_cast<int64_t>(std::floor(e)) < ti_) {
    logger_->error("Spectrum too early");
    return kTooEarly;
  }
  int64_t fi = static_cast<int64_t>(std::floor(lowest_frequency / gridF_));
  logger_->trace("Lowest frequency = {} Hz", lowest_frequency);
  if (span == 0.0) span = bandwidth;

  // Tiles are picked (and fresh ones taken from the pool) in ascending frequency index, filled in
  // parallel (each touches only its own pixels), and their outcomes folded in the same order.
  struct Slot {
    Slot(int64_t f, std::shared_ptr<Tile0> t, bool is_fresh)
        : fi(f), tile(std::move(t)), fresh(is_fresh) {}
    int64_t fi;
    std::shared_ptr<Tile0> tile;
    bool fresh;
    bool added = false;
    int result = kPlaced;
  };
  std::vector<Slot> slots;
  for (; span + lowest_frequency > static_cast<double>(fi) * gridF_; ++fi) {
    if (active_ && (fi < active_first_ || fi > active_last_)) continue;
    auto it = tiles_.find(fi);
    if (it != tiles_.end()) {
      if (it->second->fi() != fi) {
        throw std::runtime_error(
            fmt::format("Tile freq ind mismatch! {} vs {}", it->second->fi(), fi));
      }
      slots.emplace_back(fi, it->second, false);
    } else if (!pool_.empty()) {
      slots.emplace_back(fi, pool_.front(), true);
      pool_.pop_front();
    } else {
      slots.emplace_back(
          fi, std::make_shared<Tile0>(0, 0, gridT_, gridF_, height_, width_, logger_), true);
    }
  }
  const auto failed = run_each_in_parallel(slots.size(), [&](size_t i) {
    Slot& slot = slots[i];
    if (slot.fresh) slot.tile->setIndex(ti_, slot.fi);
    slot.result = slot.tile->addSpectrum(power_rows, mask_rows, start, lowest_frequency, duration,
                                         bandwidth, &slot.added);
  });

  int result = kPlaced;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (failed[i]) std::rethrow_exception(failed[i]);
    Slot& slot = slots[i];
    result |= slot.result;
    if (slot.added) {
      if (slot.fresh) tiles_.emplace(slot.fi, slot.tile);
      unsaved_ = true;
    } else if (slot.fresh) {
      // Nothing reached the tile (the band ends less than a column above its edge): it goes
      // back where it came from and does not count as data.
      pool_.push_front(slot.tile);
    }
  }
  return result;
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

void Plane::setActiveRange(const int64_t& first, const uint64_t& count) {
  active_first_ = first;
  active_last_ = first + static_cast<int64_t>(count) - 1;
  active_ = count != 0;
}

void Plane::setTimeIndex(const int64_t& ti) { ti_ = ti; }

}  // namespace tolvane
