#pragma once
// Drawing the outline of a tagged region on a layer canvas, shared by the tag box layer and the
// candidate tag layers. Tags come from files and remote backends, so nothing here trusts their
// bounds: a region or view with a bound that is not finite has no outline, and corners far
// outside the canvas (a narrow view over a long tag maps them to 1e10 pixels and more) are pulled
// in before they are rounded to ints, which would otherwise wrap and draw the box across the wrong
// part of the view. Stateless; any thread.
#include <vector>

#include <opencv2/core.hpp>

#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

// The corners of `region` on `canvas` (to_pixel_corners), or false when a time or frequency bound
// of the region or the view is not finite, or a corner is not (a view of no extent).
bool outline_corners(const tolvane_plugins::PortalBounds& region, const int& time_direction,
                     const tolvane_plugins::PortalBounds& shown, const cv::Mat& canvas,
                     cv::Point2f& p1, cv::Point2f& p2);

// A line thickness OpenCV accepts: at least 1 and at most its limit.
int drawable_thickness(int width);

// `p` clamped to the canvas widened by `margin` pixels on every side, then rounded to the nearest
// integers (ties to even). `p` must be finite.
cv::Point canvas_point(const cv::Point2f& p, const cv::Mat& canvas, int margin);

// The outline between corners p1 and p2 (finite): a line when it is under one pixel wide or high,
// else a rectangle; anti-aliased, `thickness` (made drawable) wide. Clamped to the canvas widened
// by the thickness plus 2 pixels, which draws the visible part unchanged.
void draw_outline(cv::Mat& canvas, const cv::Point2f& p1, const cv::Point2f& p2,
                  const cv::Scalar& colour, int thickness);
// A rectangle holding every pixel draw_outline may touch for the same arguments (not clipped to
// the canvas).
cv::Rect outline_extent(const cv::Mat& canvas, const cv::Point2f& p1, const cv::Point2f& p2,
                        int thickness);

// One outline of many: its corners (finite) and colour.
struct Outline {
  cv::Point2f p1, p2;
  cv::Scalar colour;
};

// Draws `outlines` onto `canvas` in order, each as draw_outline draws it, after filling with zero
// the part of the canvas they cover and the part `cleared` (what an earlier call drew); returns
// the part they cover (within the canvas), for the next call. With `bands` > 1 the rows are cut
// into up to that many bands drawn at once on OpenCV's threads, each on a scratch image of its own
// (`scratch`: one per band, kept by the caller and only ever grown) that reaches a few pixels past
// its band, so that OpenCV's weighting of an anti-aliased edge cut by an image border falls
// outside it. The picture is byte for byte the one drawing the outlines one after the other
// straight onto the canvas gives.
cv::Rect draw_outlines(cv::Mat& canvas, const cv::Rect& cleared,
                       const std::vector<Outline>& outlines, int thickness, int bands,
                       std::vector<cv::Mat>& scratch);

}  // namespace tolvane
