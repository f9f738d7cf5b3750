#pragma once
// The PNG encoder of the grey planes stages 2 and 3 store. It writes the bytes of OpenCV's encoder
// at its defaults (what encode_tile_png uses: libpng with every row Sub-filtered, zlib at level 1
// with the run-length strategy), through the same libpng and zlib calls, but without that encoder's
// cost per image: libpng's and zlib's working memory (about a quarter of a megabyte) comes from
// blocks this thread keeps from image to image. Through malloc it is asked for and freed with
// every image, and the allocator hands the freed top of its heap back to the system, so each
// image faulted those pages in again.
//
// Any thread; each thread keeps its own blocks.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace tolvane {

// Encodes `image` (CV_8UC1, not empty) into `out` (replaced, its memory reused). Throws
// std::invalid_argument for another image, std::runtime_error when libpng fails.
void encode_grey_tile_png(const cv::Mat& image, std::vector<uint8_t>& out);

}  // namespace tolvane
