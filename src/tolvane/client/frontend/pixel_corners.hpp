#pragma once
// Placing a region of time and frequency on a spectrogram canvas, and back: the mapping that the
// tag layers share. Stateless; any thread.
#include <opencv2/core.hpp>

#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

// The corners of `region` on a canvas that shows `shown` under `time_direction` (see
// time_direction.hpp): p1 holds the start of both axes (time_min, freq_min unless flipped), p2
// their end, x along the columns and y along the rows. Computed in doubles and not clipped, so
// corners may lie far outside the canvas, or be infinite or NaN for a view of no extent.
void to_pixel_corners(const tolvane_plugins::PortalBounds& region, const int& time_direction,
                      const tolvane_plugins::PortalBounds& shown, const cv::Mat& canvas,
                      cv::Point2f& p1, cv::Point2f& p2);

// The inverse for a rectangle of canvas pixels (non-negative width and height): writes the time
// and frequency bounds under `rect` into `region` and leaves its power bounds alone.
void pixel_rect_to_region(const cv::Rect2f& rect, const int& time_direction,
                          const tolvane_plugins::PortalBounds& shown, const cv::Mat& canvas,
                          tolvane_plugins::PortalBounds& region);

}  // namespace tolvane
