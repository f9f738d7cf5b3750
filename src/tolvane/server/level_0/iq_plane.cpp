/*
 * Cuts batches of complex spectrum rows (one matrix per polarisation) into IQ tiles keyed by
 * channel and frequency index, and hands the held tiles to an IQTileWriter. setActiveChannels must
 * come first: it maps each active channel to its band, empties the tile maps and returns their
 * tiles to the pool. The time index and data span fix which grid row a batch must fall in and
 * which rows fresh tiles expect. Tiles leave the maps only through releaseTiles, into pool_, from
 * which later picks and takePool draw.
 */
#include "tolvane/server/level_0/iq_plane.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>

#include "tolvane/common/loggers.hpp"
#include "tolvane/server/level_0/guppi_to_spectrum.hpp"
#include "tolvane/server/level_0/iq_tile_writer.hpp"
#include "tolvane/server/level_0/tile_placement.hpp"

namespace tolvane {

IQPlane::IQPlane(std::shared_ptr<IQTileWriter> writer, PrecTime gridT, double gridF, int64_t height,
                 int64_t width, int64_t nfft, bool ascending)
    : writer_(std::move(writer)),
      grid_{gridT, gridF, height, width},
      nfft_(nfft),
      ascending_(ascending),
      logger_(get_logger("IQPlane")) {
  grid_.check();
}

IQPlane::~IQPlane() { logger_->debug("IQPlane destructor"); }

void IQPlane::setActiveChannels(const PrecTime& origin, int64_t first_channel, uint64_t count,
                                double channel_rate, double lowest_frequency,
                                const double activeFreqRange[2]) {
  // releaseTiles clears unsaved_, so allowing this call with unsaved data would send filled tiles
  // back to the pool without their ever being saved.
  if (unsaved_) throw std::runtime_error("Cannot change active channels with unsaved data");
  releaseTiles();
  origin_ = origin;
  activeFreqRange_ = {activeFreqRange[0], activeFreqRange[1]};
  bands_.clear();
  tiles_.clear();
  const auto n = static_cast<int64_t>(count);
  for (int64_t d = 0; d < n; ++d) {
    const int64_t c = first_channel + d;
    // Descending channels take the bands from the top: with n = 4, d = 0 gets slot 3, so low = 3 *
    // channel_rate + lowest_frequency.
    const int64_t slot = ascending_ ? d : n - d - 1;
    const double low = static_cast<double>(slot) * channel_rate + lowest_frequency;
    const double high = static_cast<double>(slot + 1) * channel_rate + lowest_frequency;
    bands_[c] = {low, high};
    // An empty map per active channel, so that the loops over tiles_ see every channel, filled or
    // not.
    tiles_[c];
  }
  setTimeIndex(0);
  // The highest frequency index a channel may use: a rate of 2.5 MHz on a 1 MHz grid gives 2.
  maxFreqInd_ = static_cast<int64_t>(std::floor(channel_rate / grid_.gridF));
}

void IQPlane::setTimeIndexFrom(const PrecTime& t) {
  // floor rather than truncation, so a time just before origin_ gives row -1, not 0.
  setTimeIndex(static_cast<int64_t>(std::floor(((t - origin_) / grid_.gridT).to_double())));
}

void IQPlane::setTimeIndex(int64_t ti) {
  ti_ = ti;
  // Without a data span no rows are expected: (0, 0).
  expected_ = has_span_ ? rows_covered(grid_, ti, origin_, span_start_, span_end_)
                        : std::pair<int64_t, int64_t>{0, 0};
}

void IQPlane::setDataSpan(const PrecTime& start, const PrecTime& end) {
  has_span_ = true;
  span_start_ = start;
  span_end_ = end;
  // Recomputes the expected rows of the current time row against the new span.
  setTimeIndex(ti_);
}

int IQPlane::addSpectrum(std::shared_ptr<GuppiToSpectrum>& g2s, uint64_t rows, double span) {
  // Only the first `rows` rows of the batch are valid; rowRange views them without copying.
  const int n = static_cast<int>(rows);
  std::vector<cv::Mat> iq;
  iq.reserve(g2s->iqRows.size());
  for (const auto& m : g2s->iqRows) iq.push_back(m.rowRange(0, n));
  return addSpectrum(iq, g2s->maskRows.rowRange(0, n), g2s->StartTime(), g2s->row_period, span);
}

int IQPlane::addSpectrum(const std::vector<cv::Mat>& iq_rows, const cv::Mat& mask_rows,
                         const PrecTime& start, double row_period, double span) {
  const int rows = mask_rows.rows;
  const double duration = rows * row_period;
  // Any outcome but kPlaced goes back to the caller before npol_ or any tile is touched.
  const int located = locate_in_row(ti_, start, duration, origin_, grid_.gridT, *logger_);
  if (located != kPlaced) return located;
  // Fresh tiles are built with this many polarisations.
  npol_ = static_cast<int64_t>(iq_rows.size());
  logger_->debug("Splitting spectrum into {} channels of size {} x {}", bands_.size(), nfft_, rows);
  if (bands_.empty()) return kPlaced;
  const int64_t lowest_channel = bands_.begin()->first;
  const int64_t highest_channel = bands_.rbegin()->first;

  // Tiles are picked (and fresh ones taken from the pool) channel by channel in ascending
  // frequency index, filled in parallel (each touches only its own pixels), and their outcomes
  // folded in the same order.
  struct Segment {
    std::vector<cv::Mat> views;
    cv::Mat mask_view;
    double low;
    double high;
  };
  struct Slot : PickedTile<IQTile> {
    Slot(const Segment* s, std::map<int64_t, std::shared_ptr<IQTile>>* t, int64_t channel,
         int64_t f, std::shared_ptr<IQTile> it, bool is_fresh)
        : PickedTile<IQTile>(std::move(it), is_fresh),
          segment(s),
          channel_tiles(t),
          c(channel),
          fi(f) {}
    const Segment* segment;
    std::map<int64_t, std::shared_ptr<IQTile>>* channel_tiles;
    int64_t c;
    int64_t fi;
  };
  std::vector<Segment> segments;
  segments.reserve(bands_.size());  // slots point into it
  std::vector<Slot> slots;
  for (const auto& [c, band] : bands_) {
    const auto [low, high] = band;
    // Column segment of channel c in a row, matching the spectrum engine's low-to-high layout:
    // channels 10 to 13 descending put channel 10 at k = 3, columns [3 * nfft, 4 * nfft).
    const int64_t k = ascending_ ? c - lowest_channel : highest_channel - c;
    const cv::Range cols(static_cast<int>(k * nfft_), static_cast<int>((k + 1) * nfft_));
    Segment& segment = segments.emplace_back();
    for (const auto& m : iq_rows) segment.views.push_back(m.colRange(cols));
    segment.mask_view = mask_rows.colRange(cols);
    segment.low = low;
    segment.high = high;

    logger_->trace("Channel {}-{} Hz", low, high);
    // A nonzero span overrides the channel's own width as the extent to tile.
    const double w = span != 0.0 ? span : high - low;
    auto& channel_tiles = tiles_[c];
    // Tile fi covers [low + fi * gridF, low + (fi + 1) * gridF); with w = 2.5 MHz and gridF = 1
    // MHz, fi runs 0, 1, 2.
    for (int64_t fi = 0; w > static_cast<double>(fi) * grid_.gridF; ++fi) {
      if (fi > maxFreqInd_) {
        logger_->debug("freqInd {} > maxFreqInd {}", fi, maxFreqInd_);
        break;
      }
      // Tiles wholly outside the active range are skipped; a tile that only touches an edge still
      // counts as overlapping.
      if (static_cast<double>(fi) * grid_.gridF + low > activeFreqRange_[1] ||
          static_cast<double>(fi + 1) * grid_.gridF + low < activeFreqRange_[0]) {
        logger_->trace("freqInd {} does not overlap activeFreqRange", fi);
        continue;
      }
      logger_->trace("freqInd {} overlaps activeFreqRange", fi);
      auto it = channel_tiles.find(fi);
      if (it != channel_tiles.end()) {
        const auto& tile = it->second;
        // A tile kept under key fi of channel c must itself carry that frequency and channel
        // index.
        if (tile->fi() != fi) {
          throw std::runtime_error(fmt::format("Tile freq ind mismatch! {} vs {}", tile->fi(), fi));
        }
        if (tile->ci() != c) {
          throw std::runtime_error(
              fmt::format("Tile channel ind mismatch! {} vs {}", tile->ci(), c));
        }
        slots.emplace_back(&segment, &channel_tiles, c, fi, tile, false);
      } else {
        slots.emplace_back(&segment, &channel_tiles, c, fi,
                           take_from_pool(pool_,
                                          [&] {
                                            return std::make_shared<IQTile>(
                                                grid_.gridT, grid_.gridF, grid_.height, grid_.width,
                                                npol_, logger_);
                                          }),
                           true);
      }
    }
  }
  // No tile picked: the plane still moves on with the time rows (as the power plane does).
  if (slots.empty()) {
    return reaches_later_row(ti_, start, duration, origin_, grid_.gridT) ? kNextTimeRow : kPlaced;
  }
  // A fresh tile that nothing reached goes back to the pool: not kept, not counted as data.
  return fill_in_pick_order(
      slots, pool_,
      [&](size_t i) {
        Slot& slot = slots[i];
        const Segment& seg = *slot.segment;
        // Only fresh tiles get their region and expected rows here; kept tiles got both when first
        // picked.
        if (slot.fresh) {
          slot.tile->setRegion(ti_, slot.fi, fes_, slot.c, origin_, seg.low);
          slot.tile->expectRows(expected_.first, expected_.second);
        }
        // The outcome and the `added` flag stay in the slot until fill_in_pick_order folds them in
        // pick order.
        slot.result = slot.tile->addSpectrum(seg.views, seg.mask_view, start, seg.low, duration,
                                             seg.high - seg.low, &slot.added);
      },
      [&](size_t i) { slots[i].channel_tiles->emplace(slots[i].fi, slots[i].tile); }, unsaved_);
}

void IQPlane::saveFilledTiles() {
  std::vector<std::shared_ptr<IQTile>> ordered;
  // tiles_ and its inner maps are ordered, so tiles go to the writer by ascending channel, then
  // ascending frequency index.
  for (const auto& [c, channel_tiles] : tiles_) {
    if (channel_tiles.empty()) continue;
    logger_->debug("Channel {}: Saving tiles {} to {}", c, channel_tiles.begin()->first,
                   channel_tiles.rbegin()->first);
    for (const auto& [fi, tile] : channel_tiles) ordered.push_back(tile);
  }
  writer_->saveTiles(ordered);
  // Saved tiles stay held and keep being filled by later batches; only releaseTiles hands them
  // back to the pool.
  unsaved_ = false;
}

std::deque<std::shared_ptr<IQTile>> IQPlane::takePool() {
  // Releasing first puts every held tile into the pool, so the caller receives all of them.
  releaseTiles();
  return std::move(pool_);
}

void IQPlane::releaseTiles() {
  for (auto& [c, channel_tiles] : tiles_) {
    // The channel keeps its (now empty) map, so it stays active.
    for (auto& [fi, tile] : channel_tiles) pool_.push_back(tile);
    channel_tiles.clear();
  }
  unsaved_ = false;
}

}  // namespace tolvane
