#pragma once
// The PNG reader of the stages and the viewer. Grey 8-bit images without interlacing (what the
// stages write) are decoded here: chunk CRCs checked, the IDAT stream inflated by libdeflate in one
// call, rows unfiltered (any of the five filters). Every other PNG, and anything this path does not
// accept, goes to OpenCV's decoder, which reads every valid PNG; so the result is the same either
// way. decode_png_band reads a rectangle of a tile of known shape the same way, for grey, BGR and
// BGRA images, and unfilters only the rows and columns the rectangle needs.
//
// Any thread; each thread keeps its working buffers between calls (grow-only: the inflated image,
// (width x channels + 1) x height bytes, and its compressed stream, of the largest PNG the thread
// has decoded on this path).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace tolvane {

// What a PNG's header chunk (IHDR) declares, read without decoding anything: callers check a
// stored image's size and type before any pixel memory is allocated for it.
struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bit_depth = 0;
  uint8_t colour_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGB + alpha
  uint8_t interlace = 0;

  // The channels OpenCV's IMREAD_UNCHANGED gives for this type (a palette image decodes to 3).
  int channels() const;
};

// The header of `size` bytes that begin with the PNG signature and an IHDR chunk of 13 bytes
// (its CRC is not checked here; the decoder does); nothing for anything else.
std::optional<PngHeader> read_png_header(const uint8_t* data, size_t size);

// Why `size` bytes cannot be the stored tile image `what` ("spectrum", "mask") of `width` x
// `height` pixels of 8-bit `channels` (1: grey, 4: RGB + alpha), judged from the header alone, in
// the words of a decoding that went wrong: "Decoded {what} has wrong height: {} != {}" (bytes
// without the PNG signature and header, another image format included, count as 0 x 0), "...
// wrong width: {} != {}", or "Decoded {what} has {n} channels of {d} bits, not {channels} 8-bit
// channels". Empty when the header fits. So a hostile image is refused before any pixel memory is
// allocated for the size it declares (OpenCV would decode any format it knows, up to 2^30 pixels).
std::string png_tile_problem(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                             int channels, const char* what);

// Decodes `size` bytes of a PNG as it is stored (OpenCV's IMREAD_UNCHANGED); an empty matrix when
// they are no readable image.
cv::Mat decode_png(const uint8_t* data, size_t size);
// The same into `out`, whose memory is reused when it already has the image's size and type.
void decode_png(const uint8_t* data, size_t size, cv::Mat& out);

// The shape a caller requires of a stored image: its size and its channels as decode_png gives
// them (1 grey, 3 BGR, 4 BGRA), 8 bits each.
struct PngShape {
  int width = 0;
  int height = 0;
  int channels = 0;
};

// A rectangle of an image's pixels: rows [row_begin, row_end), columns [col_begin, col_end).
struct PngBand {
  int row_begin = 0;
  int row_end = 0;
  int col_begin = 0;
  int col_end = 0;
};

// Decodes the pixels of `band` of a PNG whose header declares exactly `shape` into `out`
// (band rows x band columns, CV_8UC(channels), what decode_png gives cut to the band), reused
// when it already has that size and type. False, without allocating any pixel memory, when the
// header declares another size, depth or channel count or `band` is empty or not inside the
// image; false when the bytes do not decode.
//
// A non-interlaced 8-bit grey, RGB or RGBA image is inflated whole (its checksum checked), but
// its rows are unfiltered only from the band's first row, or from the nearest row before it that
// its filters depend on, and only up to the band's last column; inflation cannot stop early, as
// libdeflate leaves the output undefined for a stream cut short. Any other PNG is decoded whole
// by decode_png and the band copied out.
bool decode_png_band(const uint8_t* data, size_t size, const PngShape& shape, const PngBand& band,
                     cv::Mat& out);

// Decodes `size` bytes as one 8-bit grey image into `out` (memory reused when it fits), with the
// pixels OpenCV's IMREAD_GRAYSCALE gives: 8-bit grey PNGs through the fast path, anything else
// (and anything the fast path refuses) through OpenCV. `out` is empty when the bytes are no
// readable image, OpenCV's own failures included. The viewer's power tiles come this way.
void decode_grey_png(const uint8_t* data, size_t size, cv::Mat& out);

}  // namespace tolvane
