#include "tolvane/server/level_0/plane.hpp"

#include <cmath>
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

int Plane::addSpectrum(std::shared_ptr<GuppiToSpectrum>& g2s, const uint64_t& rows,
                       double span) {
  const int n = static_cast<int>(rows);
  return addSpectrum(g2s->specRow.rowRange(0, n), g2s->maskRows.rowRange(0, n), g2s->StartTime(),
                     g2s->row_period, g2s->lowest_frequency, g2s->bandwidth, span);
}

int Plane::addSpectrum(const cv::Mat& power_rows, const cv::Mat& mask_rows,
                       const PrecTime& start, double row_period, double lowest_frequency,
                       double bandwidth, double span) {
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

  int result = kPlaced;
  while (span + lowest_frequency > static_cast<double>(fi) * gridF_) {
    if (!active_ || (fi >= active_first_ && fi <= active_last_)) {
      auto it = tiles_.find(fi);
      const bool fresh = it == tiles_.end();
      std::shared_ptr<Tile0> tile;
      if (fresh) {
        if (!pool_.empty()) {
          tile = pool_.front();
          pool_.pop_front();
        } else {
          tile = std::make_shared<Tile0>(0, 0, gridT_, gridF_, height_, width_, logger_);
        }
        tile->setIndex(ti_, fi);
      } else {
        tile = it->second;
      }
      if (tile->fi() != fi) {
        throw std::runtime_error(fmt::format("Tile freq ind mismatch! {} vs {}", tile->fi(), fi));
      }
      bool added = false;
      result |= tile->addSpectrum(power_rows, mask_rows, start, lowest_frequency, duration,
                                  bandwidth, &added);
      if (added) {
        if (fresh) tiles_.emplace(fi, tile);
        unsaved_ = true;
      } else if (fresh) {
        // Nothing reached the tile (the band ends less than a column above its edge): it goes
        // back where it came from and does not count as data.
        pool_.push_front(tile);
      }
    }
    ++fi;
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
