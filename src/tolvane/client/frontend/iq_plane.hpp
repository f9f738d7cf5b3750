#pragma once
// The IQ family of planes: the assembled raw IQ of a requested region, one complex image per
// polarisation for every slice (one block of tiles of one recording and channel), written by the
// IQ assembler's worker from stored IQ tile chunks and read by its extraction. IQPlane and
// IQPlaneBuffer are the spectrogram family's plane and double buffer over this content; the IQ
// buffer's writer releases the content itself before it commits, waits in windows of 100 ms and
// takes back a COMPLETE plane that the reader never swapped in (plane_buffer.hpp).
//
// Threads: content operations run with the plane's content locked by the caller (the worker
// while it writes, the extraction while it reads). decode_iq_tile reads only the chunk: any
// thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/plane.hpp"
#include "tolvane/client/frontend/plane_buffer.hpp"
#include "tolvane/client/frontend/tile_slices.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

namespace fb {
struct IqsChunk;
}

// One IQ tile chunk decoded and checked, not yet converted to complex samples (which happens
// when it is placed, only for the columns the slice keeps).
struct DecodedIQTile {
  int64_t ti = 0;
  int64_t fi = 0;
  cv::Mat iq;        // CV_8UC4, tile size: log-magnitude of polarisation 0 and 1, then phases
  cv::Mat mask;      // CV_8UC1, tile size
  double alpha = 0;  // 1 / scale
  float beta = 0;    // -offset / scale
};

// The columns [first, second) of a slice's image, counted from the slice's first pixel column,
// that the band [freq_min, freq_max] takes: floor((f - freq_origin) / column_hz) at both ends,
// widened outwards to multiples of 4 columns and clipped to [0, width). Empty (first >= second)
// when the band misses the slice.
std::pair<int64_t, int64_t> iq_band_columns(double freq_min, double freq_max, double freq_origin,
                                            double column_hz, int64_t width);

class IQPlaneContent {
 public:
  static constexpr const char* kPlaneLogger = "IQPlane";

  IQPlaneContent(const TileSize& tile_size, const std::string& name);

  // Takes the slices and sizes one pair of complex images and one mask per slice (tiles of the
  // slice along time by tiles along frequency), all cleared to 0: a tile that is never placed
  // (not listed, not delivered, rejected) reads as zeros, never as samples of an earlier region.
  // With `columns` (one [first, last) range of the slice's pixel columns per slice) the images
  // hold only those columns, starting at first_columns[k]: a channel's tiles are often far wider
  // than the band a request takes. The covered region becomes the union of the slices' regions
  // (of their kept columns) on the metadata's grid. Throws std::runtime_error "set_slices: slices
  // is empty". The caller checks that the sizes are sensible (the assembler refuses oversized
  // slices).
  void set_slices(const std::vector<IQSlice>& slices, const TDCMetadata& metadata,
                  const std::vector<std::pair<int64_t, int64_t>>* columns = nullptr);
  // No slices, no images, and a region that contains nothing: what a failed assembly commits.
  void clear_slices();

  // Decodes one verified chunk and places it into slice k. Throws std::runtime_error when an
  // image does not decode to a 4-channel (IQ) or 1-channel (mask) 8-bit image of the tile size
  // ("IQPlaneContent::set_iq_data: Decoded spectrum has wrong height: {} != {}" and the like),
  // when scale or offset are unusable, or when the tile lies outside the slice.
  void set_iq_data(const fb::IqsChunk& chunk, const size_t& slice_index);

  // The halves of set_iq_data. decode_iq_tile returns false with the reason in `why` when the
  // chunk cannot be used (its images, its scale or offset). place_iq_tile converts the tile's
  // columns that slice k keeps, magnitude = exp((v - offset) / scale) and phase = w * 2 pi / 255,
  // into its images; it throws when the tile lies outside the slice.
  static bool decode_iq_tile(const fb::IqsChunk& chunk, const TileSize& tile_size,
                             DecodedIQTile& out, std::string& why);
  void place_iq_tile(const DecodedIQTile& tile, size_t slice_index);

  // `b` lies inside the covered region, edges included; power ignored.
  bool contains(const tolvane_plugins::PortalBounds& b) const;

  std::vector<std::vector<cv::Mat>> images;  // per slice: polarisation 0 and 1, CV_32FC2
  std::vector<cv::Mat> masks;                // per slice, CV_8UC1
  std::vector<int64_t> first_columns;        // per slice: the slice's pixel column of column 0
  std::vector<IQSlice> slices;
  double freq_min = 0.0;
  double freq_max = 0.0;
  double time_min = 0.0;
  double time_max = 0.0;

  const TileSize& tile_size() const { return tile_size_; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  TileSize tile_size_;
  DecodedIQTile scratch_;
};

using IQPlane = BasicPlane<IQPlaneContent>;

class IQPlaneBuffer
    : public BasicPlaneBuffer<IQPlane, HundredMillisecondWindow, /*kUnlockOnCommit=*/false,
                              /*kReclaimComplete=*/true> {
 public:
  IQPlaneBuffer(const TileSize& tile_size, const std::string& name)
      : BasicPlaneBuffer(tile_size, name, "IQPlaneBuffer") {}
};

}  // namespace tolvane
