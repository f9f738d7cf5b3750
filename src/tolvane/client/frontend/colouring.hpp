#pragma once
// The arithmetic between an assembled plane, the display area and the coloured images: the warp
// from plane to display, the colour tables, the colouring of a display area and the
// power-spectrum curves and band. Headless: OpenCV core and imgproc only.
#include <memory>
#include <utility>

#include <opencv2/core.hpp>

#include "tolvane/client/frontend/display_area.hpp"
#include "tolvane/client/frontend/portal_images.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"

namespace tolvane {

// Ranges are the collection's ValueRange {min, max}: one type for a span wherever the viewer
// meets the collection's metadata.
using PixelSize = std::pair<int, int>;  // (width, height)
inline PixelSize pixel_size(const cv::Size& size) { return {size.width, size.height}; }

// 256 x 1 RGB table of OpenCV colour map `colormap`; indices outside 0..21 give DEEPGREEN (21).
cv::Mat get_colormap_lut(const int& colormap);

// The affine map (2 x 3, double) from plane content (columns along frequency over
// `slice_freq`, rows along time over `slice_time`) to a display of `display_size` showing
// `time_bounds` x `freq_bounds` in `time_direction`, and the dilation kernel (all 1, at most
// 10 x 10) that keeps narrow peaks visible when the content has more pixels than the display.
// Throws std::invalid_argument for a zero or non-finite span or an empty size, which would make
// the three point pairs collinear.
void compute_warp(const ValueRange& slice_time, const ValueRange& slice_freq,
                  const PixelSize& content_size, const ValueRange& time_bounds,
                  const ValueRange& freq_bounds, const PixelSize& display_size,
                  const int& time_direction, cv::Mat& kernel, cv::Mat& warp);

// Colours `area` into `images` with the colour table `lut`: clipping and PSD when
// power_changed, scaling and colour mapping when recolour, then the spectrogram's RGBA image on
// every call (so a new mask shows without a flag). Holds area->mutex from the clipping until both
// RGBA images and their copies into spec_image and psd_image are made. A power range of zero
// width or with a non-finite end gives gray 0 and no PSD band.
//
// The steps run a band of rows after the other while the band is in the cache, the bands at once
// on OpenCV's threads: every step works pixel by pixel (the curves are minima and maxima, combined
// across bands), so the images are byte for byte those of whole-image passes.
// No RGB image is made (spec_rgb, psd_rgb stay empty): the colours go straight into the RGBA
// images, and below_min and below_min_mask, steps that no result reads, are not made.
void colorize_display_area(const std::shared_ptr<DisplayArea>& area, const cv::Mat& lut,
                           PortalImages& images);

// `gray` (8-bit) through the 256-entry 3-channel colour table `lut`, with an opaque alpha, into
// `rgba`: what OpenCV's applyColorMap with a user table and a merge with alpha 255 give, in one
// pass (the power spectrum is recoloured every frame while the sound plays, and after every pan).
void colour_opaque(const cv::Mat& gray, const cv::Mat& lut, cv::Mat& rgba);

// The PSD curves of `power` (display orientation) into images.psd_lower and psd_upper, one row
// per curve. Mode 0: minimum and maximum over time. Mode 2: minimum over time and the time line
// at `fraction` (0..1, from the time_min side). Other modes behave as mode 0.
void compute_psd(const cv::Mat& power, PortalImages& images, const int& mode, double fraction);

// Fills the band between the PSD curves into psd_polygon, psd_mask (1 inside) and psd_gray (the
// gradient inside). Draws nothing for no frequency pixel or a degenerate power range.
void draw_psd(const cv::Mat& psd_gradient, PortalImages& images);

}  // namespace tolvane
