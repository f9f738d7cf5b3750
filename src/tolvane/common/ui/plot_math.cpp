/*
 * Implements the axis arithmetic declared in the header: pixel transforms, tick lists for linear
 * and UTC-time axes, and the fit, zoom and drag range helpers. Each tick builder clears `out`,
 * gives up on an unusable range, then tries candidate steps from smallest to largest and keeps the
 * first that yields at most `max_ticks` ticks. Time ticks rely on the civil-calendar helpers in
 * the anonymous namespace to turn day counts into dates and back. Every range helper uses
 * min_range_size as the lower bound on the size it returns.
 */
#include "tolvane/common/ui/plot_math.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace tolvane::plot {

AxisTransform horizontal_transform(Range range, double left, double right) {
  return AxisTransform{range, left, right};
}

AxisTransform vertical_transform(Range range, double top, double bottom, bool inverted) {
  // When not inverted, pixel_min is the bottom edge, so range.min lands at the bottom.
  return inverted ? AxisTransform{range, top, bottom} : AxisTransform{range, bottom, top};
}

namespace {

// NaN fails isfinite, and min == max is rejected too, so no later step takes log10 of zero.
bool usable(Range r) { return std::isfinite(r.min) && std::isfinite(r.max) && r.max > r.min; }

// --- Civil calendar (proleptic Gregorian, days since 1970-01-01) ---

int64_t days_from_civil(int64_t y, int m, int d) {
  // Counts years from March so that a leap day falls at the end of the year. Traced for
  // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  // Rounds the era down rather than toward zero, so negative years fall into the correct 400-year
  // cycle.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds toward negative infinity: floor_div(-1, 86400000) is -1, so one millisecond before the
// epoch falls on day -1 (1969-12-31), not on day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Seconds since 1970 beyond which (either way) labels are not attempted: years of five digits.
constexpr double kMaxLabelSeconds = 2.5e11;

enum class TimeLabel { Millis, Seconds, Minutes, Days, Months, Years };

// `date` has room for "YYYY-MM-DD " plus the NUL. The year bound in kMaxLabelSeconds keeps that
// text within the buffer.
void format_time(double value, TimeLabel kind, bool with_date, char (&out)[32]) {
  const UtcTime t = utc_time(value);
  const long long y = static_cast<long long>(t.year);
  switch (kind) {
    case TimeLabel::Years:
      std::snprintf(out, sizeof out, "%lld", y);
      return;
    case TimeLabel::Months:
      std::snprintf(out, sizeof out, "%lld-%02d", y, t.month);
      return;
    case TimeLabel::Days:
      std::snprintf(out, sizeof out, "%lld-%02d-%02d", y, t.month, t.day);
      return;
    default:
      break;
  }
  char date[16] = {};
  if (with_date) std::snprintf(date, sizeof date, "%lld-%02d-%02d ", y, t.month, t.day);
  if (kind == TimeLabel::Minutes)
    std::snprintf(out, sizeof out, "%s%02d:%02d", date, t.hour, t.minute);
  else if (kind == TimeLabel::Seconds)
    std::snprintf(out, sizeof out, "%s%02d:%02d:%02d", date, t.hour, t.minute, t.second);
  else
    std::snprintf(out, sizeof out, "%s%02d:%02d:%02d.%03d", date, t.hour, t.minute, t.second,
                  t.millisecond);
}

int64_t day_of(double seconds) {
  // Rounds to milliseconds the same way utc_time does, so the day compared here is the day the
  // label prints.
  return floor_div(std::llround(std::floor(seconds * 1000.0 + 0.5)), 86400000);
}

}  // namespace

// --- Linear ticks ---

void linear_ticks(Range range, int max_ticks, std::vector<Tick>& out) {
  out.clear();
  if (!usable(range) || max_ticks < 1) return;
  const double span = range.size();
  // Starts from the largest power of ten not above span / max_ticks. For a span of 7 and 5 ticks,
  // the step starts at 1, but 7 > 5, so it becomes 2 (3.5 ticks).
  double step = std::pow(10.0, std::floor(std::log10(span / max_ticks)));
  // The multipliers give 1, 2, 5, 10, 20 times the starting power; four rounds always suffice,
  // since the start is at most ten times too small.
  for (int i = 0; i < 4 && span / step > max_ticks; ++i) {
    static constexpr std::array<double, 3> kNext{2.0, 2.5, 2.0};  // 1 -> 2 -> 5 -> 10
    step *= kNext[i % 3];
  }
  if (!std::isfinite(step) || step <= 0.0) return;
  // Gives decimals just enough for the step: 0.05 gives 2, while any step of 1 or more gives 0.
  // The small offset keeps log10(0.1) from rounding to one digit too many.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  // Each tick is computed as k * step instead of by repeated addition, so errors do not accumulate
  // along the axis.
  const double first = std::ceil(range.min / step);
  for (double k = first;; k += 1.0) {
    double v = k * step;
    // The tolerance keeps a tick that lies exactly on range.max despite rounding.
    if (v > range.max + step * 1e-9) break;
    if (std::fabs(v) < step * 1e-9) v = 0.0;  // no "-0.0"
    Tick tick;
    tick.value = v;
    std::snprintf(tick.label, sizeof tick.label, "%.*f", decimals, v);
    out.push_back(tick);
    if (out.size() > static_cast<size_t>(max_ticks) + 2) break;  // guards rounding surprises
  }
}

// --- Time ticks ---

UtcTime utc_time(double seconds) {
  // Rounds half up to the nearest millisecond, so 0.9995 s prints as 1.000, not 0.999.
  const int64_t ms = std::llround(std::floor(seconds * 1000.0 + 0.5));
  const int64_t days = floor_div(ms, 86400000);
  // floor_div keeps in_day within 0..86399999, even for times before 1970.
  const int64_t in_day = ms - days * 86400000;
  UtcTime t;
  civil_from_days(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(in_day / 3600000);
  t.minute = static_cast<int>(in_day / 60000 % 60);
  t.second = static_cast<int>(in_day / 1000 % 60);
  t.millisecond = static_cast<int>(in_day % 1000);
  return t;
}

double utc_seconds(int64_t year, int month, int day) {
  return static_cast<double>(days_from_civil(year, month, day)) * 86400.0;
}

void time_ticks(Range range, int max_ticks, std::vector<Tick>& out) {
  out.clear();
  if (!usable(range) || max_ticks < 1) return;
  // Outside these bounds the output stays empty.
  if (range.min < -kMaxLabelSeconds || range.max > kMaxLabelSeconds) return;
  const double span = range.size();

  // Steps of a fixed length in seconds, counted from 1970-01-01 00:00:00 UTC.
  static constexpr std::array<double, 30> kFixed{
      0.001, 0.002, 0.005, 0.01,  0.02,  0.05,  0.1,   0.2,    0.5,    1,
      2,     5,     10,    15,    30,    60,    120,   300,    600,    900,
      1800,  3600,  7200,  10800, 21600, 43200, 86400, 172800, 432000, 864000};
  for (const double step : kFixed) {
    if (span / step > max_ticks) continue;
    const TimeLabel kind = step < 1       ? TimeLabel::Millis
                           : step < 60    ? TimeLabel::Seconds
                           : step < 86400 ? TimeLabel::Minutes
                                          : TimeLabel::Days;
    // Below a second the steps are whole milliseconds: count in them so that ticks stay round.
    const double unit = step < 1 ? 0.001 : 1.0;
    // Counts in whole milliseconds below a second. For step 0.005, unit is 0.001 and units is 5,
    // so v = k * 5 * 0.001 stays on exact multiples of 5 ms.
    const double units = std::round(step / unit);
    int64_t previous_day = 0;
    for (double k = std::ceil(range.min / unit / units);; k += 1.0) {
      const double v = k * units * unit;
      if (v > range.max) break;
      Tick tick;
      tick.value = v;
      const int64_t day = day_of(v);
      // Puts the date in front of the first tick and of every tick that starts a new day. Days
      // labels ignore this flag.
      format_time(v, kind, out.empty() || day != previous_day, tick.label);
      previous_day = day;
      out.push_back(tick);
    }
    return;
  }

  // Calendar steps: months, then years.
  const UtcTime from = utc_time(range.min);
  static constexpr std::array<int, 4> kMonths{1, 2, 3, 6};
  for (const int months : kMonths) {
    // Uses 31 days per month as an upper bound, so the tick count is never underestimated.
    if (span / (months * 31.0 * 86400.0) > max_ticks) continue;
    int64_t index = from.year * 12 + (from.month - 1);  // months since year 0
    // Rounds down to a multiple of `months`. With months=3 and 1970-05, index 23644 becomes 23643,
    // which is April 1970, so quarters fall on Jan, Apr, Jul and Oct.
    index = floor_div(index, months) * months;
    for (;; index += months) {
      const double v = utc_seconds(floor_div(index, 12),
                                   static_cast<int>(index - floor_div(index, 12) * 12) + 1, 1);
      if (v > range.max) break;
      // The rounded-down start may lie before range.min, so it is skipped.
      if (v < range.min) continue;
      Tick tick;
      tick.value = v;
      format_time(v, TimeLabel::Months, false, tick.label);
      out.push_back(tick);
    }
    return;
  }
  // 1, 2 or 5 times a power of ten years.
  static constexpr std::array<int64_t, 3> kMantissa{1, 2, 5};
  // Steps through 1, 2, 5, 10, 20, 50, … years, using 366-day years as the upper bound on length.
  int64_t years = 1;
  for (int64_t i = 0, power = 1;
       span / (static_cast<double>(years) * 366.0 * 86400.0) > max_ticks;) {
    if (++i == 3) {
      i = 0;
      power *= 10;
    }
    years = kMantissa[i] * power;
  }
  // Starts at the multiple of `years` at or below the first year, so ticks fall on round years
  // such as 1900 or 2000.
  for (int64_t y = floor_div(from.year, years) * years;; y += years) {
    const double v = utc_seconds(y, 1, 1);
    if (v > range.max) break;
    if (v < range.min) continue;
    Tick tick;
    tick.value = v;
    format_time(v, TimeLabel::Years, false, tick.label);
    out.push_back(tick);
  }
}

// --- Fit and zoom ---

void Extent::add(double value) {
  // NaN and infinities are ignored, so an extent fed only such values stays empty.
  if (!std::isfinite(value)) return;
  if (empty) {
    min = max = value;
    empty = false;
  } else {
    min = std::min(min, value);
    max = std::max(max, value);
  }
}

Range fit_range(const Extent& extent, double padding, Range current) {
  if (extent.empty) return current;
  // A single value, with max equal to min, gets a range of size 1 centred on it.
  if (extent.max <= extent.min) return Range{extent.min - 0.5, extent.max + 0.5};
  const double pad = extent.max - extent.min > 0.0 ? (extent.max - extent.min) * padding : 0.0;
  Range r{extent.min - pad, extent.max + pad};
  // Around epoch seconds near 1.7e9 this gives a smallest size of 0.17 s.
  const double least = min_range_size(0.5 * (r.min + r.max));
  if (r.size() < least) {
    const double centre = 0.5 * (r.min + r.max);
    r = Range{centre - 0.5 * least, centre + 0.5 * least};
  }
  return r;
}

double min_range_size(double centre) { return std::max(std::fabs(centre), 1.0) * 1e-10; }

Range zoom_range(Range range, double anchor, double factor) {
  if (!std::isfinite(factor) || factor <= 0.0 || !std::isfinite(anchor)) return range;
  // Range [0, 10] with anchor 5 and factor 0.5 gives [2.5, 7.5].
  Range r{anchor - (anchor - range.min) * factor, anchor + (range.max - anchor) * factor};
  const double least = min_range_size(anchor);
  // The negated comparison also catches a NaN size.
  if (!(r.size() >= least)) {
    // Keep the anchor's relative place while holding the smallest size.
    const double t = range.size() > 0.0 ? (anchor - range.min) / range.size() : 0.5;
    r = Range{anchor - t * least, anchor + (1.0 - t) * least};
  }
  return r;
}

// One notch away from the user gives 2^-0.25 ≈ 0.84, so four notches halve the range.
double wheel_zoom_factor(float wheel) { return std::pow(2.0, -0.25 * static_cast<double>(wheel)); }

Range drag_range(const AxisTransform& transform, double pixel_a, double pixel_b,
                 double min_drag_pixels) {
  // Written negated so that NaN pixel positions also leave the range unchanged.
  if (!(std::fabs(pixel_b - pixel_a) >= min_drag_pixels)) return transform.range;
  const double a = transform.to_plot(pixel_a);
  const double b = transform.to_plot(pixel_b);
  Range r{std::min(a, b), std::max(a, b)};
  const double least = min_range_size(0.5 * (r.min + r.max));
  // A range that is too small is widened upward from its minimum only.
  if (r.size() < least) r.max = r.min + least;
  return r;
}

}  // namespace tolvane::plot
