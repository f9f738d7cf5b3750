#include "tolvane/client/frontend/overlays/tag_outline.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "tolvane/client/frontend/pixel_corners.hpp"

namespace tolvane {

namespace {

// OpenCV's largest line thickness.
constexpr int kMaxLineWidth = 32767;

bool finite_region(const tolvane_plugins::PortalBounds& b) {
  return std::isfinite(b.time_min) && std::isfinite(b.time_max) && std::isfinite(b.freq_min) &&
         std::isfinite(b.freq_max);
}

bool finite_point(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

bool outline_corners(const tolvane_plugins::PortalBounds& region, const int& time_direction,
                     const tolvane_plugins::PortalBounds& shown, const cv::Mat& canvas,
                     cv::Point2f& p1, cv::Point2f& p2) {
  if (!finite_region(region) || !finite_region(shown)) return false;
  to_pixel_corners(region, time_direction, shown, canvas, p1, p2);
  return finite_point(p1) && finite_point(p2);
}

int drawable_thickness(int width) { return std::clamp(width, 1, kMaxLineWidth); }

cv::Point canvas_point(const cv::Point2f& p, const cv::Mat& canvas, int margin) {
  const auto m = static_cast<float>(margin);
  const float x = std::clamp(p.x, -m, static_cast<float>(canvas.cols) + m);
  const float y = std::clamp(p.y, -m, static_cast<float>(canvas.rows) + m);
  return cv::Point(cvRound(x), cvRound(y));
}

void draw_outline(cv::Mat& canvas, const cv::Point2f& p1, const cv::Point2f& p2,
                  const cv::Scalar& colour, int thickness) {
  const int width = drawable_thickness(thickness);
  const cv::Point a = canvas_point(p1, canvas, width + 2);
  const cv::Point b = canvas_point(p2, canvas, width + 2);
  if (std::abs(p1.x - p2.x) < 1.0f || std::abs(p1.y - p2.y) < 1.0f) {
    cv::line(canvas, a, b, colour, width, cv::LINE_AA, 0);
  } else {
    cv::rectangle(canvas, a, b, colour, width, cv::LINE_AA, 0);
  }
}

cv::Rect outline_extent(const cv::Mat& canvas, const cv::Point2f& p1, const cv::Point2f& p2,
                        int thickness) {
  const int width = drawable_thickness(thickness);
  const cv::Point a = canvas_point(p1, canvas, width + 2);
  const cv::Point b = canvas_point(p2, canvas, width + 2);
  // Half the thickness on each side of the line, its round ends and a pixel of anti-aliasing.
  const int reach = width / 2 + 2;
  const cv::Point lo(std::min(a.x, b.x) - reach, std::min(a.y, b.y) - reach);
  const cv::Point hi(std::max(a.x, b.x) + reach + 1, std::max(a.y, b.y) + reach + 1);
  return cv::Rect(lo, hi);
}

}  // namespace tolvane
