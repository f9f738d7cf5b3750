/*
 * Maps a region of time and frequency onto canvas pixels and back, given the bounds the canvas
 * shows and the time direction. Both public functions split the work into a time axis and a
 * frequency axis, decide which canvas dimension carries each, and hand each axis to a linear
 * helper; the two helpers undo each other up to rounding for the same view and extent.
 */
#include "tolvane/client/frontend/pixel_corners.hpp"

#include "tolvane/client/frontend/time_direction.hpp"

namespace tolvane {

namespace {

// Start and end pixel of [lo, hi] on an axis of `extent` pixels showing [view_lo, view_hi].
void axis_to_pixels(double lo, double hi, double view_lo, double view_hi, bool forward,
                    double extent, float& start, float& end) {
  const double span = view_hi - view_lo;
  if (forward) {
    // Example: view [0, 10] over 200 pixels, region [2, 4] gives start 40, end 80.
    start = static_cast<float>((lo - view_lo) / span * extent);
    end = static_cast<float>((hi - view_lo) / span * extent);
  } else {
    // Flipped, the same region gives start 120, end 160, so start stays the smaller pixel.
    start = static_cast<float>((view_hi - hi) / span * extent);
    end = static_cast<float>((view_hi - lo) / span * extent);
  }
}

// The inverse: the values under pixels [s, s + e] of that axis.
void pixels_to_axis(double s, double e, double view_lo, double view_hi, bool forward, double extent,
                    double& lo, double& hi) {
  const double span = view_hi - view_lo;
  if (forward) {
    lo = s / extent * span + view_lo;
    hi = (s + e) / extent * span + view_lo;
  } else {
    // Flipped, pixel s is the high end: view [0, 10] over 200 pixels with s = 40, e = 40 gives hi
    // 8, lo 6.
    hi = view_hi - s / extent * span;
    lo = view_hi - (s + e) / extent * span;
  }
}

}  // namespace

void to_pixel_corners(const tolvane_plugins::PortalBounds& region, const int& time_direction,
                      const tolvane_plugins::PortalBounds& shown, const cv::Mat& canvas,
                      cv::Point2f& p1, cv::Point2f& p2) {
  // Time runs along the rows when vertical, else along the columns; frequency takes the other
  // dimension.
  const bool vertical = is_time_vertical(time_direction);
  const double rows = canvas.rows;
  const double cols = canvas.cols;
  float t0 = 0.0f, t1 = 0.0f, f0 = 0.0f, f1 = 0.0f;
  axis_to_pixels(region.time_min, region.time_max, shown.time_min, shown.time_max,
                 is_time_unflipped(time_direction), vertical ? rows : cols, t0, t1);
  axis_to_pixels(region.freq_min, region.freq_max, shown.freq_min, shown.freq_max,
                 is_freq_unflipped(time_direction), vertical ? cols : rows, f0, f1);
  // cv::Point2f is (column, row), so the axes are swapped back into x and y order.
  if (vertical) {
    p1 = cv::Point2f(f0, t0);
    p2 = cv::Point2f(f1, t1);
  } else {
    p1 = cv::Point2f(t0, f0);
    p2 = cv::Point2f(t1, f1);
  }
}

void pixel_rect_to_region(const cv::Rect2f& rect, const int& time_direction,
                          const tolvane_plugins::PortalBounds& shown, const cv::Mat& canvas,
                          tolvane_plugins::PortalBounds& region) {
  const bool vertical = is_time_vertical(time_direction);
  const double x = rect.x, y = rect.y, w = rect.width, h = rect.height;
  const double rows = canvas.rows;
  const double cols = canvas.cols;
  // The time axis reads the rectangle's y and height when time is vertical, its x and width
  // otherwise.
  pixels_to_axis(vertical ? y : x, vertical ? h : w, shown.time_min, shown.time_max,
                 is_time_unflipped(time_direction), vertical ? rows : cols, region.time_min,
                 region.time_max);
  pixels_to_axis(vertical ? x : y, vertical ? w : h, shown.freq_min, shown.freq_max,
                 is_freq_unflipped(time_direction), vertical ? cols : rows, region.freq_min,
                 region.freq_max);
}

}  // namespace tolvane
