#pragma once
// The arithmetic of the plot in plot.hpp, kept apart from drawing so that it can be checked with
// tables: axis ranges and their pixel transforms, tick choice and labels (linear and UTC time),
// fitting to data and zooming. Pure functions of their arguments; any thread.
#include <cstdint>
#include <vector>

namespace tolvane::plot {

// A closed interval of plot values, min < max for a usable axis.
struct Range {
  double min = 0.0;
  double max = 1.0;
  double size() const { return max - min; }
  bool operator==(const Range&) const = default;
};

// The linear map between an axis range and a span of pixels: `range.min` lies at `pixel_min`,
// `range.max` at `pixel_max`. An inverted axis simply has its pixels given the other way round
// (for a vertical axis: min at the bottom normally, at the top when inverted).
struct AxisTransform {
  Range range;
  double pixel_min = 0.0;
  double pixel_max = 1.0;

  double to_pixel(double value) const {
    return pixel_min + (value - range.min) * ((pixel_max - pixel_min) / range.size());
  }
  double to_plot(double pixel) const {
    return range.min + (pixel - pixel_min) * (range.size() / (pixel_max - pixel_min));
  }
};

// The transform of a horizontal axis drawn from `left` to `right`: min left, max right.
AxisTransform horizontal_transform(Range range, double left, double right);
// The transform of a vertical axis drawn from `top` to `bottom` (screen y grows downwards): min at
// the bottom, or at the top when `inverted` (values then grow downwards).
AxisTransform vertical_transform(Range range, double top, double bottom, bool inverted);

// One tick of an axis: its value and its label (NUL-terminated, no heap: tick lists are rebuilt
// every frame).
struct Tick {
  double value = 0.0;
  char label[32] = {};
};

// Ticks of a linear axis at 1, 2 or 5 times a power of ten, the smallest such step that gives at
// most `max_ticks` ticks within `range`; labels with as many decimals as the step needs.
// `out` is cleared first; nothing is added for an empty or non-finite range.
void linear_ticks(Range range, int max_ticks, std::vector<Tick>& out);

// Ticks of a time axis whose values are seconds since 1970 UTC, on round UTC values: multiples
// of 1, 2, 5, 10, 20, 50, 100, 200 or 500 ms; 1, 2, 5, 10, 15 or 30 s; 1, 2, 5, 10, 15 or 30 min;
// 1, 2, 3, 6 or 12 h; 1, 2, 5 or 10 days (counted from 1970-01-01); the first of every 1, 2, 3 or
// 6 months; the first of January every 1, 2 or 5 times a power of ten years. The smallest step
// with at most `max_ticks` ticks in `range` is used. Labels are ISO 8601 on a 24-hour clock:
// "HH:MM:SS.mmm" below a second, "HH:MM:SS" below a minute, "HH:MM" below a day (each with the
// date "YYYY-MM-DD " in front on the first tick and where the date changes), "YYYY-MM-DD" below a
// month, "YYYY-MM" below a year, else "YYYY". `out` is cleared first.
void time_ticks(Range range, int max_ticks, std::vector<Tick>& out);

// The civil UTC date and time of `seconds` since 1970, with milliseconds (rounded).
struct UtcTime {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};
UtcTime utc_time(double seconds);
// Seconds since 1970 of 00:00:00 UTC on a civil date.
double utc_seconds(int64_t year, int month, int day);

// Data extents gathered while items are submitted; empty until a finite value is added.
struct Extent {
  double min = 0.0;
  double max = 0.0;
  bool empty = true;
  void add(double value);
};

// The range that shows `extent` with `padding` (a fraction of its size) on either side. A single
// value gets a range of size 1 around it; an empty extent gives `current` unchanged.
Range fit_range(const Extent& extent, double padding, Range current);

// Smallest size a range may take around `centre`, so that ranges of epoch seconds keep enough
// significant digits to tell pixels apart.
double min_range_size(double centre);

// `range` scaled by `factor` about `anchor`: the anchor keeps its place, factor < 1 zooms in.
// The size never falls below min_range_size; a non-finite or non-positive factor changes nothing.
Range zoom_range(Range range, double anchor, double factor);

// The zoom factor of `wheel` notches of the mouse wheel (positive: away from the user, zoom in).
double wheel_zoom_factor(float wheel);

// The range between two pixels of a drag along an axis, in plot values and in order. A drag of
// fewer than `min_drag_pixels` leaves the axis as it was (a box dragged flat zooms one axis only).
Range drag_range(const AxisTransform& transform, double pixel_a, double pixel_b,
                 double min_drag_pixels);

}  // namespace tolvane::plot
