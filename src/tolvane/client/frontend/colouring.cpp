#include "tolvane/client/frontend/colouring.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "tolvane/client/frontend/time_direction.hpp"

namespace tolvane {

namespace {

constexpr int kLastColormap = cv::COLORMAP_DEEPGREEN;  // 21
constexpr int kMaxKernel = 10;

// A usable power range: finite ends and a positive width. Anything else would divide by zero
// or spread NaN through the scaling and the band.
bool power_range_usable(const tolvane_plugins::PortalBounds& b) {
  return std::isfinite(b.power_min) && std::isfinite(b.power_max) && b.power_max > b.power_min;
}

void check_span(const ValueRange& range, const char* what) {
  const double span = range.max - range.min;
  if (!std::isfinite(span) || span == 0.0) {
    throw std::invalid_argument(std::string("compute_warp: the ") + what + " span [" +
                                std::to_string(range.min) + ", " + std::to_string(range.max) +
                                "] is zero or not finite");
  }
}

// Truncates towards zero; NaN gives 0 and values beyond int saturate, so that a stray value
// cannot make an undefined conversion.
int truncate_pixel(double v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, static_cast<double>(std::numeric_limits<int>::min()),
                 static_cast<double>(std::numeric_limits<int>::max()));
  return static_cast<int>(v);
}

int reduction_factor(double display_per_unit, double content_per_unit) {
  const float ratio = static_cast<float>(display_per_unit / content_per_unit);
  const double k = std::ceil(1.0 / static_cast<double>(ratio));
  if (!(k >= 1.0)) return 1;  // also NaN
  return std::min(static_cast<int>(std::min(k, 1e9)), kMaxKernel);
}

// Splits `rgb` into the first three channels, puts `alpha` fourth and merges into `rgba`. An
// empty or mismatched source leaves `rgba` empty rather than throwing inside the frame.
// rgba = the colour of each grey value through `lut` (256 x 1, RGB) with `alpha` as the fourth
// channel, in one pass: what a lookup into an RGB image, a split and a merge with the alpha give.
// Released when the images' sizes differ or there is no grey image.
void colour_with_alpha(const cv::Mat& gray, const cv::Mat& lut, const cv::Mat& alpha,
                       cv::Mat& rgba) {
  if (gray.empty() || gray.size() != alpha.size() || lut.type() != CV_8UC3 || lut.total() != 256) {
    rgba.release();
    return;
  }
  uint32_t table[256];
  for (int i = 0; i < 256; ++i) {
    const auto c = lut.at<cv::Vec3b>(i);
    table[i] = uint32_t{c[0]} | uint32_t{c[1]} << 8 | uint32_t{c[2]} << 16;
  }
  rgba.create(gray.size(), CV_8UC4);
  for (int y = 0; y < gray.rows; ++y) {
    const uint8_t* in = gray.ptr<uint8_t>(y);
    const uint8_t* a = alpha.ptr<uint8_t>(y);
    uint8_t* out = rgba.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x) {
      const uint32_t v = table[in[x]] | uint32_t{a[x]} << 24;
      std::memcpy(out + 4 * x, &v, 4);  // bytes R, G, B, A on this little-endian target
    }
  }
}

// rgba = rgb with an alpha of 255.
void merge_opaque(const cv::Mat& rgb, cv::Mat& rgba) {
  if (rgb.empty()) {
    rgba.release();
    return;
  }
  cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
}

void apply_lut(const cv::Mat& gray, const cv::Mat& lut, cv::Mat& rgb) {
  if (gray.empty()) {
    rgb.release();
    return;
  }
  cv::applyColorMap(gray, rgb, lut);
}

}  // namespace

// --- Colour tables ---

cv::Mat get_colormap_lut(const int& colormap) {
  cv::Mat ramp(256, 1, CV_8UC1);
  for (int i = 0; i < 256; ++i) ramp.at<uint8_t>(i) = static_cast<uint8_t>(i);
  const int index = (colormap >= 0 && colormap <= kLastColormap) ? colormap : kLastColormap;
  cv::Mat table;
  cv::applyColorMap(ramp, table, index);
  cv::cvtColor(table, table, cv::COLOR_BGR2RGB);
  return table;
}

// --- Warp from plane to display ---

void compute_warp(const ValueRange& slice_time, const ValueRange& slice_freq,
                  const PixelSize& content_size, const ValueRange& time_bounds,
                  const ValueRange& freq_bounds, const PixelSize& display_size,
                  const int& time_direction, cv::Mat& kernel, cv::Mat& warp) {
  check_span(slice_time, "slice time");
  check_span(slice_freq, "slice frequency");
  check_span(time_bounds, "time bounds");
  check_span(freq_bounds, "frequency bounds");
  const auto [content_w, content_h] = content_size;
  const auto [display_w, display_h] = display_size;
  if (content_w <= 0 || content_h <= 0 || display_w <= 0 || display_h <= 0) {
    throw std::invalid_argument("compute_warp: content " + std::to_string(content_w) + "x" +
                                std::to_string(content_h) + " or display " +
                                std::to_string(display_w) + "x" + std::to_string(display_h) +
                                " has no pixels");
  }
  const auto [st0, st1] = slice_time;
  const auto [sf0, sf1] = slice_freq;
  const auto [t0, t1] = time_bounds;
  const auto [f0, f1] = freq_bounds;
  const bool vertical = is_time_vertical(time_direction);
  const double fa = is_freq_unflipped(time_direction) ? f0 : f1;
  const double fb = is_freq_unflipped(time_direction) ? f1 : f0;
  const double ta = is_time_unflipped(time_direction) ? t0 : t1;
  const double tb = is_time_unflipped(time_direction) ? t1 : t0;
  auto x = [&](double f) { return static_cast<float>((f - sf0) * content_w / (sf1 - sf0)); };
  auto y = [&](double t) { return static_cast<float>((t - st0) * content_h / (st1 - st0)); };

  const float wd = static_cast<float>(display_w), hd = static_cast<float>(display_h);
  const cv::Point2f dst[3] = {{0.0f, 0.0f}, {0.0f, hd}, {wd, 0.0f}};
  cv::Point2f src[3];
  src[0] = {x(fa), y(ta)};
  if (vertical) {
    src[1] = {x(fa), y(tb)};
    src[2] = {x(fb), y(ta)};
  } else {
    src[1] = {x(fb), y(ta)};
    src[2] = {x(fa), y(tb)};
  }
  warp = cv::getAffineTransform(src, dst);

  const double display_per_hz = (vertical ? display_w : display_h) / (f1 - f0);
  const double display_per_sec = (vertical ? display_h : display_w) / (t1 - t0);
  const double content_per_hz = content_w / (sf1 - sf0);
  const double content_per_sec = content_h / (st1 - st0);
  const int kf = reduction_factor(display_per_hz, content_per_hz);
  const int kt = reduction_factor(display_per_sec, content_per_sec);
  kernel.create(kt, kf, CV_8UC1);
  kernel.setTo(1);
}

// --- Power-spectrum curves and band ---

void compute_psd(const cv::Mat& power, PortalImages& images, const int& mode, double fraction) {
  if (power.empty()) {
    images.psd_lower.release();
    images.psd_upper.release();
    return;
  }
  const bool vertical = is_time_vertical(images.time_direction);
  const int time_axis = vertical ? 0 : 1;  // reduce over rows (vertical) or columns
  cv::reduce(power, images.psd_lower, time_axis, cv::REDUCE_MIN);
  if (mode == 2) {
    const int lines = vertical ? power.rows : power.cols;
    const double pos = std::trunc(lines * (std::isnan(fraction) ? 0.0 : fraction));
    const int k = static_cast<int>(std::clamp(pos, 0.0, static_cast<double>(lines - 1)));
    const int line = is_time_unflipped(images.time_direction) ? k : lines - 1 - k;
    if (vertical) {
      power.row(line).copyTo(images.psd_upper);
    } else {
      power.col(line).copyTo(images.psd_upper);
    }
  } else {
    cv::reduce(power, images.psd_upper, time_axis, cv::REDUCE_MAX);
  }
  if (!vertical) {
    cv::transpose(images.psd_lower, images.psd_lower);
    cv::transpose(images.psd_upper, images.psd_upper);
  }
}

void draw_psd(const cv::Mat& psd_gradient, PortalImages& images) {
  images.psd_mask.create(psd_gradient.size(), CV_8UC1);
  images.psd_mask.setTo(0);
  images.psd_gray.create(psd_gradient.size(), CV_8UC1);
  images.psd_gray.setTo(0);
  const int n = static_cast<int>(images.psd_lower.total());
  if (n == 0 || psd_gradient.empty() || images.psd_upper.total() != images.psd_lower.total() ||
      !power_range_usable(images.bounds)) {
    images.psd_polygon.clear();
    return;
  }
  const cv::Mat lower = images.psd_lower.reshape(1, 1), upper = images.psd_upper.reshape(1, 1);
  const bool vertical = is_time_vertical(images.time_direction);
  const int rows = psd_gradient.rows, cols = psd_gradient.cols;
  const double e = (vertical ? rows : cols) - 1;
  const double p_min = images.bounds.power_min;
  const double span = images.bounds.power_max - p_min;
  const double step = static_cast<double>(vertical ? cols : rows) / n;
  images.psd_polygon.resize(2 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double lo = lower.at<float>(i), hi = upper.at<float>(i);
    const int u = truncate_pixel(step * i);
    cv::Point& a = images.psd_polygon[i];
    cv::Point& b = images.psd_polygon[2 * static_cast<size_t>(n) - 1 - i];
    if (vertical) {
      a = {u, truncate_pixel(e - (lo - p_min) / span * e)};
      b = {u, truncate_pixel(e - (hi - p_min) / span * e)};
    } else {
      a = {truncate_pixel((lo - p_min) / span * e), u};
      b = {truncate_pixel((hi - p_min) / span * e), u};
    }
  }
  const cv::Point* points = images.psd_polygon.data();
  const int count = static_cast<int>(images.psd_polygon.size());
  cv::fillPoly(images.psd_mask, &points, &count, 1, cv::Scalar(1), cv::LINE_8, 0);
  psd_gradient.copyTo(images.psd_gray, images.psd_mask);
}

void PortalImages::update_psd_rgba() { merge_opaque(psd_rgb, psd_rgba); }

// --- Colouring ---

void colorize_display_area(const std::shared_ptr<DisplayArea>& area, const cv::Mat& lut,
                           PortalImages& images) {
  DisplayArea& d = *area;
  images.bounds = d.bounds;
  images.time_direction = d.time_direction;
  const double p_min = d.bounds.power_min, p_max = d.bounds.power_max;
  const bool usable = power_range_usable(d.bounds);
  {
    std::lock_guard lock(d.mutex);
    if (d.power_changed) {
      if (usable) {
        cv::threshold(d.power, images.clipped, p_max, 0.0, cv::THRESH_TRUNC);
        cv::threshold(images.clipped, images.below_min, p_min, 255.0, cv::THRESH_BINARY_INV);
        images.below_min.convertTo(images.below_min_mask, CV_8U, 1.0, 0.0);
        // Raises to power_min wherever below_min_mask is set, without a masked write (about
        // five times slower at full screen): the maximum handles the values at or below
        // power_min; a NaN that the truncation left in place is patched to power_min.
        cv::max(images.clipped, p_min, images.clipped);
        cv::patchNaNs(images.clipped, p_min);
      } else {
        // Nothing to scale against: everything counts as at the minimum, and a non-finite
        // minimum is not copied into an image.
        images.clipped.create(d.power.size(), CV_32FC1);
        images.clipped.setTo(std::isfinite(p_min) ? p_min : 0.0);
        images.below_min.create(d.power.size(), CV_32FC1);
        images.below_min.setTo(255.0);
        images.below_min_mask.create(d.power.size(), CV_8UC1);
        images.below_min_mask.setTo(255);
      }
      compute_psd(images.clipped, images, 0, 0.0);
      draw_psd(d.psd_gradient, images);
    }
    if (d.recolour) {
      if (usable) {
        const double scale = 255.0 / (p_max - p_min);
        const float s = static_cast<float>(scale);
        const float o = static_cast<float>(-p_min * scale);
        images.clipped.convertTo(images.spec_gray, CV_8U, s, o);
      } else {
        images.spec_gray.create(images.clipped.size(), CV_8UC1);
        images.spec_gray.setTo(0);
      }
      apply_lut(images.psd_gray, lut, images.psd_rgb);
      lut.copyTo(images.spec_lut);
    }
    d.recolour = false;
    d.power_changed = false;
    // The spectrogram's colours and its alpha in one pass from the grey image (no RGB image,
    // split or merge); the mask may have changed without a recolour.
    colour_with_alpha(images.spec_gray, images.spec_lut, d.mask, images.spec_rgba);
    merge_opaque(images.psd_rgb, images.psd_rgba);
  }
  images.spec_rgba.copyTo(images.spec_image);
  images.psd_rgba.copyTo(images.psd_image);
}

}  // namespace tolvane
