#pragma once
// The Engine's IQ plane: the IQ tiles of one time row for the active channels of a frequency pass.
// Each channel's segment of `nfft` bins of the batch's complex rows is tiled on its own grid
// (frequency from the channel's lower edge, time from the pass's origin). Tiles are recycled
// through a pool. Used by the stage-1 driver on the job thread only; no locks. Inside a call,
// the tiles are filled and encoded on OpenCV's worker threads, one tile per task, while picking
// tiles, the pool and writing stay on the calling thread in channel and frequency order.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/common/prec_time.hpp"
#include "tolvane/server/level_0/iq_tile.hpp"

namespace tolvane {

class GuppiToSpectrum;
class IQTileWriter;

class IQPlane {
 public:
  // Throws std::runtime_error "gridT <= 0! {}" or "gridF <= 0! {}".
  IQPlane(std::shared_ptr<IQTileWriter> writer, PrecTime gridT, double gridF, int64_t height,
          int64_t width, int64_t nfft, bool ascending);
  ~IQPlane();
  IQPlane(const IQPlane&) = delete;
  IQPlane& operator=(const IQPlane&) = delete;

  // Starts a frequency pass over channels [first_channel, first_channel + count) whose rows begin
  // at `lowest_frequency` Hz. Throws "Cannot change active channels with unsaved data".
  void setActiveChannels(const PrecTime& origin, int64_t first_channel, uint64_t count,
                         double channel_rate, double lowest_frequency,
                         const double activeFreqRange[2]);

  // Adds the first `rows` rows of the engine's IQ batch. `span` limits the frequency range walked
  // in each channel (0: the channel's band). Returns PlacementResult bits as the power plane does.
  int addSpectrum(std::shared_ptr<GuppiToSpectrum>& g2s, uint64_t rows, double span);
  // Same, from the batch matrices themselves (one CV_32FC2 matrix per polarisation).
  int addSpectrum(const std::vector<cv::Mat>& iq_rows, const cv::Mat& mask_rows,
                  const PrecTime& start, double row_period, double span);

  // Hands every tile (channels ascending, each in ascending frequency index) to the writer, which
  // encodes them on all cores and writes them in that order. All are written on return.
  void saveFilledTiles();
  void releaseTiles();
  // The pool, with every tile released into it, for the next IQ plane of the same grid (tiles
  // keep their memory from pass to pass), and a pool to start with instead of an empty one.
  std::deque<std::shared_ptr<IQTile>> takePool();
  void adoptPool(std::deque<std::shared_ptr<IQTile>> pool) { pool_ = std::move(pool); }
  // The time the data are expected to cover (an estimate), as Plane::setDataSpan.
  void setDataSpan(const PrecTime& start, const PrecTime& end);
  void nextTimeRow() { setTimeIndex(ti_ + 1); }
  void setFes(int64_t fes) { fes_ = fes; }
  // ti = floor((t - origin) / gridT).
  void setTimeIndexFrom(const PrecTime& t);
  void setTimeIndex(int64_t ti);
  int64_t timeIndex() const { return ti_; }
  bool hasUnsavedData() const { return unsaved_; }
  // Band (low, high) in Hz of each active channel.
  const std::map<int64_t, std::pair<double, double>>& channelBands() const { return bands_; }
  const std::map<int64_t, std::map<int64_t, std::shared_ptr<IQTile>>>& tiles() const {
    return tiles_;
  }

 private:
  std::shared_ptr<IQTileWriter> writer_;
  TileGrid grid_;
  int64_t nfft_;
  bool ascending_;
  int64_t npol_ = 2;
  std::shared_ptr<spdlog::logger> logger_;
  std::map<int64_t, std::map<int64_t, std::shared_ptr<IQTile>>> tiles_;
  std::deque<std::shared_ptr<IQTile>> pool_;
  PrecTime origin_;
  std::map<int64_t, std::pair<double, double>> bands_;
  int64_t ti_ = 0;
  int64_t fes_ = 0;
  int64_t maxFreqInd_ = 0;
  std::array<double, 2> activeFreqRange_{0.0, 0.0};
  bool unsaved_ = false;
  bool has_span_ = false;
  PrecTime span_start_;
  PrecTime span_end_;
  std::pair<int64_t, int64_t> expected_{0, 0};  // rows the tiles of this time row expect
};

}  // namespace tolvane
