#pragma once
// Work over an image's rows in bands, the bands at once on OpenCV's threads: for work on
// full-screen images that takes one core milliseconds a frame and that each band can do on its
// own rows. Any thread.
#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

namespace tolvane {

// How many bands `rows` rows are cut into: each at least `min_rows` rows, at most `most` bands
// (OpenCV's thread count unless given), and one at least.
inline int row_band_count(int rows, int min_rows, int most = cv::getNumThreads()) {
  return std::clamp(rows / std::max(min_rows, 1), 1, std::max(most, 1));
}

// Calls body(k, rows of band k) for the `bands` bands of rows 0 .. rows - 1, at once on OpenCV's
// threads (one band runs on the calling thread). Nothing for no rows.
template <class Body>
void in_row_bands(int rows, int bands, const Body& body) {
  if (rows <= 0) return;
  cv::parallel_for_(
      cv::Range(0, bands),
      [&](const cv::Range& range) {
        for (int k = range.start; k < range.end; ++k) {
          body(k, cv::Range(rows * k / bands, rows * (k + 1) / bands));
        }
      },
      bands);
}

}  // namespace tolvane
