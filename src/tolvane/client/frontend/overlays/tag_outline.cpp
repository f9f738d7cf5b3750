#include "tolvane/client/frontend/overlays/tag_outline.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <opencv2/imgproc.hpp>

#include "tolvane/client/frontend/pixel_corners.hpp"
#include "tolvane/client/frontend/row_bands.hpp"

namespace tolvane {

namespace {

// OpenCV's largest line thickness.
constexpr int kMaxLineWidth = 32767;

bool finite_region(const tolvane_plugins::PortalBounds& b) {
  return std::isfinite(b.time_min) && std::isfinite(b.time_max) && std::isfinite(b.freq_min) &&
         std::isfinite(b.freq_max);
}

bool finite_point(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// How far a band's scratch image reaches past the band, in pixels. Where an image's border cuts an
// anti-aliased edge, OpenCV weights the edge's cut end, which changes up to three pixels next to
// that border: past the band, those pixels are never copied.
constexpr int kBandReach = 4;
// A band has at least this many rows: thinner ones cost more in outlines drawn twice than they
// gain.
constexpr int kMinBandRows = 32;

// An outline placed on a canvas: its integer ends, whether it is drawn as a line, and the pixels
// it may touch.
struct Placed {
  cv::Point a, b;
  bool line = false;
  cv::Rect extent;

  // A line that is neither vertical nor horizontal: cutting it where a band's scratch ends would
  // change its slope.
  bool slanted() const { return line && a.x != b.x && a.y != b.y; }
};

Placed place(const cv::Mat& canvas, const cv::Point2f& p1, const cv::Point2f& p2, int width) {
  Placed placed;
  placed.a = canvas_point(p1, canvas, width + 2);
  placed.b = canvas_point(p2, canvas, width + 2);
  placed.line = std::abs(p1.x - p2.x) < 1.0f || std::abs(p1.y - p2.y) < 1.0f;
  // Half the thickness on each side of the line, its round ends and a pixel of anti-aliasing.
  const int reach = width / 2 + 2;
  const cv::Point lo(std::min(placed.a.x, placed.b.x) - reach,
                     std::min(placed.a.y, placed.b.y) - reach);
  const cv::Point hi(std::max(placed.a.x, placed.b.x) + reach + 1,
                     std::max(placed.a.y, placed.b.y) + reach + 1);
  placed.extent = cv::Rect(lo, hi);
  return placed;
}

// Draws `placed` onto `image`, whose pixel (0, 0) is the canvas's pixel `origin`.
void draw_placed(cv::Mat& image, const Placed& placed, const cv::Point& origin,
                 const cv::Scalar& colour, int width) {
  if (placed.line) {
    cv::line(image, placed.a - origin, placed.b - origin, colour, width, cv::LINE_AA, 0);
  } else {
    cv::rectangle(image, placed.a - origin, placed.b - origin, colour, width, cv::LINE_AA, 0);
  }
}

// An image of `size` and `type` over the front of `buffer`, which grows when it is too small.
cv::Mat scratch_image(cv::Mat& buffer, const cv::Size& size, int type) {
  const size_t bytes = size.area() * CV_ELEM_SIZE(type);
  if (buffer.empty() || buffer.total() * buffer.elemSize() < bytes) {
    buffer.create(1, static_cast<int>(bytes), CV_8UC1);
  }
  return cv::Mat(size, type, buffer.data);
}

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
  draw_placed(canvas, place(canvas, p1, p2, width), cv::Point(0, 0), colour, width);
}

cv::Rect outline_extent(const cv::Mat& canvas, const cv::Point2f& p1, const cv::Point2f& p2,
                        int thickness) {
  return place(canvas, p1, p2, drawable_thickness(thickness)).extent;
}

cv::Rect draw_outlines(cv::Mat& canvas, const cv::Rect& cleared,
                       const std::vector<Outline>& outlines, int thickness, int bands,
                       std::vector<cv::Mat>& scratch) {
  const cv::Rect whole(0, 0, canvas.cols, canvas.rows);
  const int width = drawable_thickness(thickness);
  std::vector<Placed> placed;
  placed.reserve(outlines.size());
  cv::Rect covered;
  for (const Outline& o : outlines) {
    placed.push_back(place(canvas, o.p1, o.p2, width));
    covered |= placed.back().extent;
  }
  covered &= whole;
  const cv::Rect area = (cleared & whole) | covered;
  if (area.empty()) return covered;
  bands = row_band_count(area.height, kMinBandRows, bands);
  if (bands == 1) {
    canvas(area).setTo(cv::Scalar::all(0));
    for (size_t i = 0; i < placed.size(); ++i) {
      draw_placed(canvas, placed[i], cv::Point(0, 0), outlines[i].colour, width);
    }
    return covered;
  }
  if (scratch.size() < static_cast<size_t>(bands)) scratch.resize(static_cast<size_t>(bands));
  const int type = canvas.type();
  in_row_bands(area.height, bands, [&](int k, const cv::Range& rows) {
    const cv::Rect band(area.x, area.y + rows.start, area.width, rows.size());
    // The band and a few pixels round it, but where the canvas ends, there too: its border
    // cuts the outlines where the canvas's does.
    const cv::Rect reach = cv::Rect(band.x - kBandReach, band.y - kBandReach,
                                    band.width + 2 * kBandReach, band.height + 2 * kBandReach) &
                           whole;
    cv::Mat image = scratch_image(scratch[static_cast<size_t>(k)], reach.size(), type);
    image = cv::Scalar::all(0);  // memset
    for (size_t i = 0; i < placed.size(); ++i) {
      const Placed& p = placed[i];
      if ((p.extent & band).empty()) continue;
      const cv::Rect all = p.extent & whole;
      if (!p.slanted() || (all.y >= reach.y && all.br().y <= reach.br().y)) {
        draw_placed(image, p, reach.tl(), outlines[i].colour, width);
        continue;
      }
      // A slanted line that the scratch would cut: drawn on an image that holds all of it
      // (rows without anything drawn yet besides the scratch's), and its band's rows taken
      // back.
      const int top = std::min(reach.y, std::max(all.y - kBandReach, 0));
      const int bottom = std::max(reach.br().y, std::min(all.br().y + kBandReach, whole.height));
      const cv::Rect tall(reach.x, top, reach.width, bottom - top);
      cv::Mat line_image = cv::Mat::zeros(tall.size(), type);
      const cv::Rect inside(reach.tl() - tall.tl(), reach.size());
      image.copyTo(line_image(inside));
      draw_placed(line_image, p, tall.tl(), outlines[i].colour, width);
      line_image(inside).copyTo(image);
    }
    image(cv::Rect(band.tl() - reach.tl(), band.size())).copyTo(canvas(band));
  });
  return covered;
}

}  // namespace tolvane
