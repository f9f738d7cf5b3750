#pragma once
// The IQ family of planes: the assembled raw IQ of a requested region, one complex image per
// polarisation for every slice (one block of tiles of one recording and channel), written by the
// IQ assembler's worker from stored IQ tile chunks and read by its extraction. IQPlane and
// IQPlaneBuffer are the spectrogram family's plane and double buffer over this content; the IQ
// buffer's writer releases the content itself before it commits, waits in windows of 100 ms and
// takes back a COMPLETE plane that the reader never swapped in (plane_buffer.hpp).
//
// Threads: content operations run with the plane's content locked by the caller (the worker
// while it writes, the extraction while it reads); decode_iq_part may run on several threads at
// once for different tiles under the writer's lock. decode_iq_tile reads only the chunk: any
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

// One IQ tile chunk decoded whole and checked, not yet converted to complex samples (the
// reference path: place_iq_tile converts it).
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

// The rows [first, second) of a slice's image, counted from its first pixel row, that an
// extraction of [time_min, time_max] reads: from floor((time_min - time_origin) / row_sec) to
// floor((time_max - time_origin) / row_sec), plus the row holding time_max and one more (so that
// the kept region surely reaches time_max whatever the rounding), clipped to [0, height). Empty
// when the span misses the slice.
std::pair<int64_t, int64_t> iq_span_rows(double time_min, double time_max, double time_origin,
                                         double row_sec, int64_t height);

// The pixels of a slice that a plane keeps, counted from the slice's first pixel: rows
// [row_begin, row_end) along time, columns [col_begin, col_end) along frequency.
struct IQKeptBand {
  int64_t row_begin = 0;
  int64_t row_end = 0;
  int64_t col_begin = 0;
  int64_t col_end = 0;
};

// Where one tile's kept pixels lie: the rectangle of the tile's image and its place (x, y) in
// the slice's images.
struct IQTilePart {
  int row_begin = 0;  // in the tile
  int row_end = 0;
  int col_begin = 0;
  int col_end = 0;
  int x = 0;  // in the slice's images
  int y = 0;
  bool empty() const { return row_begin >= row_end || col_begin >= col_end; }
};

class IQPlaneContent {
 public:
  static constexpr const char* kPlaneLogger = "IQPlane";

  IQPlaneContent(const TileSize& tile_size, const std::string& name);

  // Takes the slices and sizes one pair of complex images and one mask per slice (tiles of the
  // slice along time by tiles along frequency), all cleared to 0: a tile that is never placed
  // (not listed, not delivered, rejected) reads as zeros, never as samples of an earlier region.
  // With `kept` (one band per slice) the images hold only those rows and columns, starting at
  // first_rows[k] and first_columns[k]: a request takes far fewer than a channel's tiles hold.
  // The covered region becomes the union of the slices' regions (of their kept pixels) on the
  // metadata's grid. The images live in one grow-only store per plane (kept between requests,
  // grown to a quarter more than asked; given back only when a request needs under a quarter of a
  // store above 256 MiB), so a request no larger than an earlier one touches no fresh memory.
  // Throws std::runtime_error "set_slices: slices is empty". The caller checks that the sizes are
  // sensible (the assembler refuses oversized slices).
  void set_slices(const std::vector<IQSlice>& slices, const TDCMetadata& metadata,
                  const std::vector<IQKeptBand>* kept = nullptr);
  // No slices, no images, and a region that contains nothing: what a failed assembly commits.
  void clear_slices();

  // The part of tile (ti, fi) of slice k that the images keep; empty when they keep none of it.
  // Throws std::runtime_error when the tile lies outside the slice.
  IQTilePart kept_part(size_t slice_index, int64_t ti, int64_t fi) const;

  // Decodes the kept part of one verified chunk of slice k straight into the images: only those
  // rows and columns are unfiltered and converted (magnitude exp((v - offset) / scale) and phase
  // w * 2 pi / 255, through per-tile tables). Any thread: callers run it in parallel for
  // different tiles while they hold the content for writing. False with the reason in `why`,
  // and nothing written, when the chunk cannot be used (the images' headers declare another size
  // or type than the tile's, they do not decode, or scale or offset are unusable).
  bool decode_iq_part(const fb::IqsChunk& chunk, size_t slice_index, std::string& why);

  // Decodes one verified chunk and places it into slice k (the reference path, below). Throws
  // std::runtime_error when the chunk cannot be used ("IQPlaneContent::set_iq_data: Decoded
  // spectrum has wrong height: {} != {}" and the like) or the tile lies outside the slice.
  void set_iq_data(const fb::IqsChunk& chunk, const size_t& slice_index);

  // The reference path, the halves of set_iq_data: whole tiles decoded by OpenCV and every kept
  // pixel converted by OpenCV's functions. Kept to check decode_iq_part against (tests and
  // benchmarks). decode_iq_tile returns false with the reason in `why` when the chunk cannot be
  // used. place_iq_tile converts the tile's kept pixels into slice k's images; it throws when the
  // tile lies outside the slice.
  static bool decode_iq_tile(const fb::IqsChunk& chunk, const TileSize& tile_size,
                             DecodedIQTile& out, std::string& why);
  void place_iq_tile(const DecodedIQTile& tile, size_t slice_index);

  // `b` lies inside the covered region, edges included; power ignored.
  bool contains(const tolvane_plugins::PortalBounds& b) const;
  // Widens the covered region to take in a lost part of the request (a channel that yields no
  // slice): the plane answers for it, as zeros, and the assembly counts it as lost.
  void cover(double part_time_min, double part_time_max, double part_freq_min,
             double part_freq_max);

  std::vector<std::vector<cv::Mat>> images;  // per slice: polarisation 0 and 1, CV_32FC2
  std::vector<cv::Mat> masks;                // per slice, CV_8UC1
  std::vector<int64_t> first_columns;        // per slice: the slice's pixel column of column 0
  std::vector<int64_t> first_rows;           // per slice: the slice's pixel row of row 0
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
  cv::Mat pixel_store_;  // 1 x n CV_32FC2: every slice's two images, one after the other
  cv::Mat mask_store_;   // 1 x n CV_8UC1: every slice's mask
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
