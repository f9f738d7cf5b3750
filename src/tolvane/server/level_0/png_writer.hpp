#pragma once
// The stages' PNG writer: 8-bit tiles (grey, or OpenCV's BGRA stored as RGBA, as imencode stores
// it) as one IHDR, one IDAT holding a single zlib stream made by libdeflate, and IEND. Every row
// carries the same filter. Any PNG decoder reads the result; the stages and the Explorer still
// decode with OpenCV, which reads every valid PNG.
//
// Any thread; each thread keeps its working buffers (about two images' worth) between calls.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace tolvane {

// PNG row filters (the filter type byte of each row).
enum class PngFilter : uint8_t { NONE = 0, SUB = 1, UP = 2, AVERAGE = 3, PAETH = 4 };

// What the stages write with (chosen by bench/png_bench: fastest within ~10 % of the smallest).
inline constexpr int kPngLevel = 1;
inline constexpr PngFilter kPngFilter = PngFilter::NONE;

// Encodes `image` (CV_8UC1 or CV_8UC4, any size from 1 x 1) into `out` (replaced). Throws
// std::invalid_argument for another type or an empty image, std::runtime_error when compression
// fails.
void encode_png(const cv::Mat& image, std::vector<uint8_t>& out, int level = kPngLevel,
                PngFilter filter = kPngFilter);

}  // namespace tolvane
