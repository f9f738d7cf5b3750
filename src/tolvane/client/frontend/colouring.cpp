#include "tolvane/client/frontend/colouring.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tolvane/client/frontend/row_bands.hpp"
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

// The colour table `lut` (256 x 1, RGB) as RGBA words with alpha 0, false for another shape.
bool rgba_table(const cv::Mat& lut, uint32_t (&table)[256]) {
  if (lut.type() != CV_8UC3 || lut.total() != 256) return false;
  for (int i = 0; i < 256; ++i) {
    const auto c = lut.at<cv::Vec3b>(i);
    table[i] = uint32_t{c[0]} | uint32_t{c[1]} << 8 | uint32_t{c[2]} << 16;
  }
  return true;
}

// rgba = the colour of each grey value through `table` with `alpha` as the fourth channel (or
// 255 without one), in one pass: what a lookup into an RGB image, a split and a merge with the
// alpha give. The images are of one size and rgba already made.
void colour_rows(const cv::Mat& gray, const uint32_t (&table)[256], const cv::Mat* alpha,
                 cv::Mat& rgba) {
  for (int y = 0; y < gray.rows; ++y) {
    const uint8_t* in = gray.ptr<uint8_t>(y);
    const uint8_t* a = alpha != nullptr ? alpha->ptr<uint8_t>(y) : nullptr;
    uint8_t* out = rgba.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x) {
      const uint32_t v = table[in[x]] | uint32_t{a != nullptr ? a[x] : uint8_t{255}} << 24;
      std::memcpy(out + 4 * x, &v, 4);  // bytes R, G, B, A on this little-endian target
    }
  }
}

// The rows of the display area a band holds: at least this many, so that a band is worth a task.
constexpr int kMinBandRows = 16;

// How many bands an image of `rows` rows of `cols` pixels is coloured in: rows enough to be worth
// a task, and pixels enough (4,096) that OpenCV's vector loops cover a band as they cover the
// whole image.
int band_count(int rows, int cols) {
  return row_band_count(rows,
                        std::max(kMinBandRows, (4096 + std::max(cols, 1) - 1) / std::max(cols, 1)));
}

}  // namespace

void colour_opaque(const cv::Mat& gray, const cv::Mat& lut, cv::Mat& rgba) {
  CV_Assert(gray.type() == CV_8UC1);
  uint32_t table[256];
  CV_Assert(rgba_table(lut, table));
  rgba.create(gray.size(), CV_8UC4);
  colour_rows(gray, table, nullptr, rgba);
}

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
  // Assigning zero clears with memset; setTo copies a pattern.
  images.psd_mask.create(psd_gradient.size(), CV_8UC1);
  images.psd_mask = cv::Scalar::all(0);
  images.psd_gray.create(psd_gradient.size(), CV_8UC1);
  images.psd_gray = cv::Scalar::all(0);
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

void PortalImages::update_psd_rgba() {
  if (psd_rgb.empty()) {
    psd_rgba.release();
    return;
  }
  cv::cvtColor(psd_rgb, psd_rgba, cv::COLOR_RGB2RGBA);
}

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
    const bool clip = d.power_changed && usable;
    const bool psd = d.power_changed;
    const bool recolour = d.recolour;
    if (d.power_changed && !usable) {
      // Nothing to scale against: everything counts as at the minimum, and a non-finite
      // minimum is not copied into an image.
      images.clipped.create(d.power.size(), CV_32FC1);
      images.clipped.setTo(std::isfinite(p_min) ? p_min : 0.0);
    } else if (clip) {
      images.clipped.create(d.power.size(), CV_32FC1);
    }
    if (recolour) {
      lut.copyTo(images.spec_lut);
      images.spec_gray.create(images.clipped.size(), CV_8UC1);
    }
    uint32_t table[256];
    const bool colours = !images.spec_gray.empty() && images.spec_gray.size() == d.mask.size() &&
                         rgba_table(images.spec_lut, table);
    if (colours) {
      images.spec_rgba.create(images.spec_gray.size(), CV_8UC4);
      images.spec_image.create(images.spec_gray.size(), CV_8UC4);
    } else {
      images.spec_rgba.release();
      images.spec_image.release();
    }
    const float s = usable ? static_cast<float>(255.0 / (p_max - p_min)) : 0.0f;
    const float o = usable ? static_cast<float>(-p_min * (255.0 / (p_max - p_min))) : 0.0f;

    // The curves: one row over the frequency pixels (time vertical: each band's minima and maxima
    // over its rows, combined below) or one value per row (time horizontal: each band fills its
    // rows).
    const bool vertical = is_time_vertical(images.time_direction);
    const int rows = images.clipped.rows;
    const int bands = band_count(rows, images.clipped.cols);
    std::vector<cv::Mat> lower_parts(static_cast<size_t>(psd && vertical ? bands : 0));
    std::vector<cv::Mat> upper_parts(lower_parts.size());
    if (psd) {
      if (!vertical) {
        images.psd_lower.create(rows, 1, CV_32FC1);
        images.psd_upper.create(rows, 1, CV_32FC1);
      }
    }
    in_row_bands(rows, bands, [&](int k, const cv::Range& band) {
      cv::Mat clipped = images.clipped.rowRange(band);
      if (clip) {
        // Truncated at the maximum, raised to the minimum (the maximum handles the values
        // at or below it), and a NaN that the truncation left in place patched to it.
        cv::threshold(d.power.rowRange(band), clipped, p_max, 0.0, cv::THRESH_TRUNC);
        cv::max(clipped, p_min, clipped);
        cv::patchNaNs(clipped, p_min);
      }
      if (psd && vertical) {
        cv::reduce(clipped, lower_parts[static_cast<size_t>(k)], 0, cv::REDUCE_MIN);
        cv::reduce(clipped, upper_parts[static_cast<size_t>(k)], 0, cv::REDUCE_MAX);
      } else if (psd) {
        cv::Mat lower = images.psd_lower.rowRange(band);
        cv::Mat upper = images.psd_upper.rowRange(band);
        cv::reduce(clipped, lower, 1, cv::REDUCE_MIN);
        cv::reduce(clipped, upper, 1, cv::REDUCE_MAX);
      }
      if (recolour) {
        cv::Mat gray = images.spec_gray.rowRange(band);
        if (usable) {
          clipped.convertTo(gray, CV_8U, s, o);
        } else {
          gray.setTo(0);
        }
      }
      if (colours) {
        const cv::Mat alpha = d.mask.rowRange(band);
        cv::Mat rgba = images.spec_rgba.rowRange(band);
        colour_rows(images.spec_gray.rowRange(band), table, &alpha, rgba);
        // The copy handed out, while the band is in the cache.
        cv::Mat image = images.spec_image.rowRange(band);
        rgba.copyTo(image);
      }
    });
    if (psd) {
      if (rows == 0) {
        images.psd_lower.release();
        images.psd_upper.release();
      } else if (vertical) {
        lower_parts[0].copyTo(images.psd_lower);
        upper_parts[0].copyTo(images.psd_upper);
        for (int k = 1; k < bands; ++k) {
          cv::min(images.psd_lower, lower_parts[static_cast<size_t>(k)], images.psd_lower);
          cv::max(images.psd_upper, upper_parts[static_cast<size_t>(k)], images.psd_upper);
        }
      } else {
        cv::transpose(images.psd_lower, images.psd_lower);
        cv::transpose(images.psd_upper, images.psd_upper);
      }
      draw_psd(d.psd_gradient, images);
    }
    if (recolour) {
      if (images.psd_gray.empty() || !rgba_table(lut, table)) {
        images.psd_rgba.release();
      } else {
        images.psd_rgba.create(images.psd_gray.size(), CV_8UC4);
      }
    }
    if (images.psd_rgba.empty()) {
      images.psd_image.release();
    } else {
      images.psd_image.create(images.psd_rgba.size(), CV_8UC4);
    }
    // The spectrum's colours (on a recolour) and the copy handed out, in bands as above.
    const int psd_rows = images.psd_rgba.rows;
    in_row_bands(psd_rows, band_count(psd_rows, images.psd_rgba.cols),
                 [&](int /*k*/, const cv::Range& band) {
                   cv::Mat rgba = images.psd_rgba.rowRange(band);
                   if (recolour) colour_rows(images.psd_gray.rowRange(band), table, nullptr, rgba);
                   cv::Mat image = images.psd_image.rowRange(band);
                   rgba.copyTo(image);
                 });
    d.recolour = false;
    d.power_changed = false;
  }
}

}  // namespace tolvane
