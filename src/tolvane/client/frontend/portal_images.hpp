#pragma once
// The images a renderer derives from a DisplayArea: the clipped power, the 8-bit and coloured
// spectrogram, the power-spectrum curves and band, and the two RGBA results handed out as
// textures (spec_image, psd_image). One per overlay renderer and one per audio sink.
//
// Threads: used by one thread at a time (its renderer); spec_mutex and psd_mutex guard the
// hand-out of spec_image and psd_image.
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

struct PortalImages {
  cv::Mat clipped;         // float: power clipped to [power_min, power_max]
  cv::Mat below_min;       // left empty: a step of the clipping that no result reads
  cv::Mat below_min_mask;  // left empty, likewise
  cv::Mat spec_gray;       // 8-bit: clipped scaled to 0..255
  cv::Mat spec_rgb;        // left empty: the spectrogram is coloured straight into spec_rgba
  cv::Mat spec_rgba;       // 8-bit RGBA: spec_gray through the colour table, the mask as alpha
  cv::Mat spec_image;      // copy of spec_rgba handed out
  std::vector<cv::Mat> spec_channels = std::vector<cv::Mat>(4);  // unused (no split or merge)
  cv::Mat spec_lut;   // the colour table of the last recolour, for the alpha pass of every call
  cv::Mat psd_lower;  // float, 1 row: one value per display frequency pixel
  cv::Mat psd_upper;
  cv::Mat psd_gray;   // 8-bit, PSD size: the gradient inside the band, 0 outside
  cv::Mat psd_mask;   // 8-bit, PSD size: 1 inside the band
  cv::Mat psd_rgb;    // left empty by the colouring, which colours straight into psd_rgba
  cv::Mat psd_rgba;   // 8-bit RGBA: psd_gray through the colour table, alpha 255
  cv::Mat psd_image;  // copy of psd_rgba handed out
  std::vector<cv::Mat> psd_channels = std::vector<cv::Mat>(4);
  std::vector<cv::Point> psd_polygon;    // outline of the band
  tolvane_plugins::PortalBounds bounds;  // the area's bounds at the last colouring
  int time_direction = 0;
  std::mutex psd_mutex;
  std::mutex spec_mutex;

  // Rebuilds psd_rgba from psd_rgb with an opaque alpha (for a caller that recoloured the PSD).
  void update_psd_rgba();
};

}  // namespace tolvane
