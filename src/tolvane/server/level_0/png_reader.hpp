#pragma once
// The stages' PNG reader. Grey 8-bit images without interlacing (what the stages write) are
// decoded here: chunk CRCs checked, the IDAT stream inflated by libdeflate in one call, rows
// unfiltered (any of the five filters). Every other PNG, and anything this path does not accept,
// goes to OpenCV's decoder, which reads every valid PNG; so the result is the same either way.
//
// Any thread; each thread keeps its working buffers between calls.
#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

namespace tolvane {

// Decodes `size` bytes of a PNG as it is stored (OpenCV's IMREAD_UNCHANGED); an empty matrix when
// they are no readable image.
cv::Mat decode_png(const uint8_t* data, size_t size);
// The same into `out`, whose memory is reused when it already has the image's size and type.
void decode_png(const uint8_t* data, size_t size, cv::Mat& out);

}  // namespace tolvane
