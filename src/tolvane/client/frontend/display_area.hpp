#pragma once
// The hand-over object between a view's assembler and its colouring: the power image and mask at
// the spectrogram panel's size, the power ramp of the power-spectrum panel, the bounds and time
// direction they were rendered for, the colour map, and the flags that tell the colouring which
// work is due.
//
// Threads: the assembler writes the images, bounds and has_data without a lock, because the portal
// runs its rendering and the colouring one after the other under its own display lock. `mutex` is
// taken by colorize_display_area (from the clipping until the RGBA images are merged) and by
// whoever updates the flags while a colouring may run.
#include <mutex>

#include <opencv2/core.hpp>

#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

struct DisplayArea {
  cv::Mat power;         // float, display size: dB per display pixel, as on screen
  cv::Mat mask;          // 8-bit, display size: alpha of the spectrogram, 0 outside the plane
  cv::Mat psd_gradient;  // 8-bit, PSD size: 0..255 along the power axis (set_psd_size)
  tolvane_plugins::PortalBounds bounds;
  int time_direction = 0;
  int colormap = -1;  // OpenCV colour-map index; -1 until the portal sets it
  bool has_data = false;
  // Of the plane rendered last, the tiles in sight of `bounds`: those placed, and those the
  // collection holds but that could not be read (drawn transparent). A view with none placed and
  // some lost shows nothing of the collection, and the portal says so over its picture.
  int tiles_placed = 0;
  int tiles_lost = 0;
  std::mutex mutex;
  bool needs_update = false;   // new content or settings for a worker that derives from it
  bool power_changed = false;  // clipping and PSD are due
  bool recolour = true;        // 8-bit scaling and colour mapping are due

  // Allocates power and mask at `display_size` and the gradient at `psd_size` without filling
  // them; the owner calls set_psd_size before the first colouring.
  DisplayArea(cv::Size display_size, cv::Size psd_size);

  // Re-creates power and mask at `display_size` (reusing them when the size is unchanged) and
  // clears has_data; the assembler overwrites both whole. No lock.
  void resize(cv::Size display_size);
  // Re-creates the gradient at `psd_size` and fills the ramp so that high power is at the top
  // (time vertical) or at the right (time horizontal). No lock.
  void set_psd_size(cv::Size psd_size);
};

}  // namespace tolvane
