#include "tolvane/client/frontend/display_area.hpp"

#include "tolvane/client/frontend/time_direction.hpp"

namespace tolvane {

DisplayArea::DisplayArea(cv::Size display_size, cv::Size psd_size) {
  power.create(display_size, CV_32FC1);
  mask.create(display_size, CV_8UC1);
  psd_gradient.create(psd_size, CV_8UC1);
}

void DisplayArea::resize(cv::Size display_size) {
  power.create(display_size, CV_32FC1);
  mask.create(display_size, CV_8UC1);
  has_data = false;
}

void DisplayArea::set_psd_size(cv::Size psd_size) {
  psd_gradient.create(psd_size, CV_8UC1);
  const int rows = psd_size.height, cols = psd_size.width;
  if (rows <= 0 || cols <= 0) return;
  if (is_time_vertical(time_direction)) {
    // Power runs up the panel: row 0 holds 255, the bottom row trunc(255 / rows).
    for (int i = 0; i < rows; ++i) {
      const float level = static_cast<float>(rows - i) / static_cast<float>(rows) * 255.0f;
      psd_gradient.row(i).setTo(static_cast<int>(level));
    }
  } else {
    // Power runs rightwards: column 0 holds 0, the last column trunc(255 (cols - 1) / cols).
    for (int i = 0; i < cols; ++i) {
      const float level = static_cast<float>(i) / static_cast<float>(cols) * 255.0f;
      psd_gradient.col(i).setTo(static_cast<int>(level));
    }
  }
}

}  // namespace tolvane
