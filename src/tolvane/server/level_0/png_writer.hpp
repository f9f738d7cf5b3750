#pragma once
// PNG writers for the stages' 8-bit tiles. `encode_tile_png` is what the stages write with:
// OpenCV's encoder at its defaults (libpng, zlib level 1, run-length strategy), the fastest in
// bench/png_bench and in stage 1 as a whole; grey tiles go through encode_grey_tile_png, which
// stores the same bytes with memory kept on its thread. `encode_png` is a small writer over
// libdeflate kept for that comparison: 8-bit tiles (grey, or OpenCV's BGRA stored as RGBA, as
// imencode stores it) as one IHDR, one IDAT holding a single zlib stream made by libdeflate, and
// IEND. Every row carries the same filter. Any PNG decoder reads the result; the stages and the
// Explorer still decode with OpenCV, which reads every valid PNG.
//
// Any thread; each thread keeps its working buffers (about two images' worth) between calls.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace tolvane {

// PNG row filters (the filter type byte of each row).
enum class PngFilter : uint8_t { NONE = 0, SUB = 1, UP = 2, AVERAGE = 3, PAETH = 4 };

// The libdeflate writer's defaults (its fastest settings in bench/png_bench).
inline constexpr int kPngLevel = 1;
inline constexpr PngFilter kPngFilter = PngFilter::NONE;

// Encodes `image` (CV_8UC1 or CV_8UC4, any size from 1 x 1) into `out` (replaced). Throws
// std::invalid_argument for another type or an empty image, std::runtime_error when compression
// fails.
void encode_png(const cv::Mat& image, std::vector<uint8_t>& out, int level = kPngLevel,
                PngFilter filter = kPngFilter);

// Encodes a tile (CV_8UC1 or CV_8UC4) as the stages store it, into `out` (replaced). Throws
// std::invalid_argument for another type or an empty image, std::runtime_error when encoding
// fails. Any thread.
void encode_tile_png(const cv::Mat& image, std::vector<uint8_t>& out);

}  // namespace tolvane
