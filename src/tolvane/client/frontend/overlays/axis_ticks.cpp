#include "tolvane/client/frontend/overlays/axis_ticks.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "tolvane/common/loggers.hpp"

namespace tolvane {

namespace {

// The doubles that convert to a 64-bit integer without undefined behaviour: [-2^63, 2^63).
bool fits_int64(double v) { return v >= -9223372036854775808.0 && v < 9223372036854775808.0; }

// The UTC calendar time of whole second `s`; false when the platform cannot convert it.
bool utc_time(int64_t s, std::tm& out) {
  if (s < static_cast<int64_t>(std::numeric_limits<std::time_t>::min()) ||
      s > static_cast<int64_t>(std::numeric_limits<std::time_t>::max())) {
    return false;
  }
  const auto t = static_cast<std::time_t>(s);
  return gmtime_r(&t, &out) != nullptr;
}

// The digits of the seconds' fraction in a time label: milliseconds at least, more as the tick
// unit (10^exponent s) shrinks, so that neighbouring ticks never share a label; at most
// nanoseconds, finer than an epoch time's double resolves.
int fraction_digits(int64_t exponent) {
  return static_cast<int>(std::clamp<int64_t>(-exponent, 3, 9));
}

// Safety net of the measuring loops: a three-tick set has at most a handful of ticks on its axis.
constexpr int kMaxMeasuredTicks = 1000;

// The widest label of `ticks` among the ticks up to the axis end (those before pixel 0 too).
int widest_label(const AxisTicks& ticks, const TickDimens& dims) {
  int widest = 0;
  for (int g = 0; g < kMaxMeasuredTicks; ++g) {
    const MajorTick tick = ticks.major_tick(g);
    const double x = ticks.to_pixel(tick.value());
    if (!(x <= static_cast<double>(ticks.length()))) break;
    widest = std::max(widest, dims.text_size(tick.label()).width);
  }
  return widest;
}

}  // namespace

// --- TickDimens ---

TickDimens::TickDimens(const std::string& axisFontPath, const cv::Scalar& colour, int font_height,
                       int major_length, int major_width, int minor_length, int minor_width,
                       int label_gap, int thickness, int line_type)
    : font_height(font_height),
      major_length(major_length),
      major_width(major_width),
      minor_length(minor_length),
      minor_width(minor_width),
      label_gap(label_gap),
      font_path(axisFontPath),
      colour(colour),
      outline(1, 1, 1, colour[3]),
      thickness(thickness),
      line_type(line_type),
      logger(get_logger("TickDimens")) {
  if (axisFontPath.empty()) throw std::runtime_error("axisFontPath must not be empty!");
  if (!std::filesystem::exists(axisFontPath)) {
    throw std::runtime_error("axisFontPath must exist!");
  }
  auto loaded = cv::freetype::createFreeType2();
  loaded->loadFontData(axisFontPath, 0);
  // A damaged file can pass loading and fail on its first glyph: measure the label characters
  // now, so that the error comes from here and not from every later frame.
  int baseline = 0;
  loaded->getTextSize("0123456789.:-+NaInf", std::max(1, font_height), thickness, &baseline);
  font = loaded;
}

cv::Size TickDimens::text_size(const std::string& text) const {
  {
    std::lock_guard lock(cache_mutex_);
    const auto found = sizes_.find(text);
    if (found != sizes_.end()) return found->second;
  }
  int baseline = 0;
  cv::Size size = font->getTextSize(text, font_height, thickness, &baseline);
  size.height = std::max(size.height, font_height);
  std::lock_guard lock(cache_mutex_);
  if (sizes_.size() >= kMaxCachedTexts) sizes_.clear();
  sizes_.emplace(text, size);
  return size;
}

std::shared_ptr<const TickDimens::Ink> TickDimens::ink_of(const std::string& text) const {
  {
    std::lock_guard lock(cache_mutex_);
    const auto found = inks_.find(text);
    if (found != inks_.end()) return found->second;
  }
  // The renderer draws only on 3-channel images: the label goes into a 3-channel scratch with
  // room around it for ascenders, descenders and overhangs, drawn at `pad` from the scratch's
  // left and `2 pad` from its top, and its inked pixels are kept.
  const int pad = font_height;
  const cv::Size extent = text_size(text);
  cv::Mat scratch = cv::Mat::zeros(3 * pad, extent.width + 2 * pad, CV_8UC3);
  font->putText(scratch, text, cv::Point(pad, 2 * pad), font_height, cv::Scalar::all(255),
                thickness, line_type, true);
  cv::Mat gray;
  cv::extractChannel(scratch, gray, 0);
  std::vector<cv::Point> points;
  cv::findNonZero(gray, points);
  auto ink = std::make_shared<Ink>();
  if (!points.empty()) {
    const cv::Rect box = cv::boundingRect(points);
    cv::Mat glyphs;
    cv::copyMakeBorder(gray(box), glyphs, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat ring;
    cv::dilate(glyphs, ring, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    ink->paint = cv::Mat::zeros(glyphs.size(), CV_8U);
    ink->paint.setTo(Ink::kOutline, ring);
    ink->paint.setTo(Ink::kGlyph, glyphs);
    ink->offset = cv::Point(box.x - pad - 1, box.y - 2 * pad - 1);
  }
  std::lock_guard lock(cache_mutex_);
  if (inks_.size() >= kMaxCachedTexts) inks_.clear();
  inks_.emplace(text, ink);
  return ink;
}

namespace {

cv::Vec4b colour_bytes(const cv::Scalar& colour) {
  return {cv::saturate_cast<uchar>(colour[0]), cv::saturate_cast<uchar>(colour[1]),
          cv::saturate_cast<uchar>(colour[2]), cv::saturate_cast<uchar>(colour[3])};
}

void put_pixel(uchar* out, int channels, const cv::Vec4b& bytes) {
  for (int c = 0; c < channels && c < 4; ++c) out[c] = bytes[c];
}

}  // namespace

void TickDimens::put_text(cv::Mat& image, const std::string& text, cv::Point origin) const {
  if (text.empty() || image.empty() || font_height <= 0) return;
  const std::shared_ptr<const Ink> ink = ink_of(text);
  if (ink->paint.empty()) return;
  const cv::Rect placed(origin + ink->offset, ink->paint.size());
  const cv::Rect on_image = placed & cv::Rect(0, 0, image.cols, image.rows);
  if (on_image.empty()) return;
  // Glyphs are rendered without anti-aliasing (line type 8), so ink is exact: those pixels take
  // the colour whole, the ring the outline's, every other pixel of the image stays as it was.
  const cv::Mat paint = ink->paint(on_image - placed.tl());
  cv::Mat target = image(on_image);
  const int channels = image.channels();
  const cv::Vec4b glyph = colour_bytes(colour), ring = colour_bytes(outline);
  for (int y = 0; y < paint.rows; ++y) {
    const uchar* in = paint.ptr<uchar>(y);
    uchar* out = target.ptr<uchar>(y);
    for (int x = 0; x < paint.cols; ++x) {
      if (in[x] != 0) put_pixel(out + x * channels, channels, in[x] == Ink::kGlyph ? glyph : ring);
    }
  }
}

cv::Rect TickDimens::ink_box(const std::string& text, cv::Point origin) const {
  if (text.empty() || font_height <= 0) return {};
  const std::shared_ptr<const Ink> ink = ink_of(text);
  if (ink->paint.empty()) return {};
  return {origin + ink->offset, ink->paint.size()};
}

void TickDimens::put_tick(cv::Mat& image, cv::Point a, cv::Point b) const {
  const cv::Rect inner(cv::Point(std::min(a.x, b.x), std::min(a.y, b.y)),
                       cv::Point(std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1));
  const cv::Rect outer(inner.tl() - cv::Point(1, 1), inner.br() + cv::Point(1, 1));
  const cv::Rect on_image = outer & cv::Rect(0, 0, image.cols, image.rows);
  if (on_image.empty()) return;
  // A few pixels a mark, hundreds of marks a frame: written directly, the mark in `colour` and
  // its ring in `outline`, in one pass.
  const int channels = image.channels();
  const cv::Vec4b mark = colour_bytes(colour), ring = colour_bytes(outline);
  for (int y = on_image.y; y < on_image.br().y; ++y) {
    uchar* row = image.ptr<uchar>(y);
    for (int x = on_image.x; x < on_image.br().x; ++x) {
      put_pixel(row + x * channels, channels, inner.contains({x, y}) ? mark : ring);
    }
  }
}

// --- MajorTick ---

MajorTick::MajorTick(int kind) : logger_(get_logger("MajorTick")), kind_(kind) {}

MajorTick::MajorTick(double v, double spacing, int64_t exponent, int kind,
                     const std::string& format)
    : logger_(get_logger("MajorTick")),
      value_(std::round(v / spacing) * spacing),
      exponent_(exponent),
      kind_(kind),
      format_(format) {}

std::string MajorTick::label() const {
  if (kind_ == 1) return time_label();
  if (kind_ == 0) return number_label();
  return "";
}

std::string MajorTick::time_label() const {
  const double whole = std::floor(value_);
  if (!fits_int64(whole)) return "";
  auto s = static_cast<int64_t>(whole);
  // The fraction rounded to the digits shown: a tick at .010 s is stored as .00999999... and
  // truncating it would label it .009. A fraction that rounds up to a whole second carries.
  const int digits = fraction_digits(exponent_);
  int64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  int64_t fraction = std::llround((value_ - static_cast<double>(s)) * static_cast<double>(scale));
  if (fraction >= scale) {
    fraction -= scale;
    ++s;
  }
  std::tm tm{};
  if (!utc_time(s, tm)) return "";
  try {
    return fmt::format(fmt::runtime(format_), tm, fraction);
  } catch (const fmt::format_error&) {
    return "";
  }
}

std::string MajorTick::number_label() const {
  if (std::isnan(value_)) return "NaN";
  if (std::isinf(value_)) return value_ > 0 ? "+Inf" : "-Inf";
  if (value_ == 0.0) return "0";
  if (exponent_ < 0) return fmt::format("{0:.{1}f}", value_, -exponent_);
  const double whole = std::trunc(value_);
  if (!fits_int64(whole)) return fmt::format("{:.0f}", whole);
  return fmt::format("{:d}", static_cast<int64_t>(whole));
}

// --- AxisTicks ---

std::string time_label_format(double start, double end, int digits) {
  const double a = std::trunc(start);
  const double b = std::trunc(end);
  std::tm ta{};
  std::tm tb{};
  if (!fits_int64(a) || !fits_int64(b) || !utc_time(static_cast<int64_t>(a), ta) ||
      !utc_time(static_cast<int64_t>(b), tb)) {
    return "";
  }
  const char* calendar = "{:%S}";
  if (ta.tm_year != tb.tm_year) {
    calendar = "{:%Y-%m-%d %H:%M:%S}";
  } else if (ta.tm_mon != tb.tm_mon || ta.tm_mday != tb.tm_mday) {
    calendar = "{:%m-%d %H:%M:%S}";
  } else if (ta.tm_hour != tb.tm_hour) {
    calendar = "{:%H:%M:%S}";
  } else if (ta.tm_min != tb.tm_min) {
    calendar = "{:%M:%S}";
  }
  return fmt::format("{}.{{:0{}d}}", calendar, digits);
}

AxisTicks::AxisTicks() : logger_(get_logger("Heckbert")) {}

AxisTicks::AxisTicks(double start, double end, uint64_t length, int count, int kind,
                     std::shared_ptr<TickDimens> dims)
    : logger_(get_logger("Heckbert")),
      start_(start),
      end_(end),
      length_(length),
      first_(kind),
      kind_(kind),
      count_(count),
      dims_(std::move(dims)) {
  if (start == end) throw std::runtime_error("Developer error: start == end");
  // Below two ticks the raw step divides by zero or points away from the end; non-finite bounds
  // give no spacing at all. Such a set stays empty.
  if (count < 2 || !std::isfinite(start) || !std::isfinite(end)) return;

  // The range rounds up (<=), the step to the nearest nice number (<).
  const double f = std::fabs(end - start);
  const double p = std::floor(std::log10(f));
  const double r = f / std::pow(10.0, p);
  const double h = r <= 1 ? 1 : r <= 2 ? 2 : r <= 5 ? 5 : 10;
  const double range = std::pow(10.0, p) * h * (end - start > 0 ? 1.0 : -1.0);
  const double d = range / static_cast<double>(count - 1);
  const double l = d > 0 ? 1.0 : -1.0;
  const double e = std::floor(std::log10(std::fabs(d)));
  if (!std::isfinite(d) || !std::isfinite(e) || !fits_int64(e)) return;
  exponent_ = static_cast<int64_t>(e);
  const double q = std::fabs(d) / std::pow(10.0, static_cast<double>(exponent_));
  multiplier_ = q < 1.5 ? 1 : q < 3 ? 2 : q < 7 ? 5 : 10;
  unit_ = std::pow(10.0, static_cast<double>(exponent_)) * l;
  spacing_ = static_cast<double>(multiplier_) * unit_;
  if (!std::isfinite(spacing_) || spacing_ == 0.0 || !std::isfinite(to_pixel(start + spacing_))) {
    return;
  }
  if (kind == 1) format_ = time_label_format(start, end, fraction_digits(exponent_));
  first_ = MajorTick(std::floor(start / spacing_) * spacing_, spacing_, exponent_, kind, format_);
  empty_ = false;
}

MajorTick AxisTicks::major_tick(int i) const {
  return MajorTick(first_.value() + i * spacing_, spacing_, exponent_, kind_, format_);
}

double AxisTicks::minor_tick_value(int i) const { return first_.value() - spacing_ + i * unit_; }

double AxisTicks::to_pixel(double x) const {
  return (x - start_) / (end_ - start_) * static_cast<double>(length_);
}

void AxisTicks::draw_horizontal_marks(cv::Mat& image, const TickDimens& d) const {
  if (empty_ || image.empty()) return;
  const int rows = image.rows;
  const auto cols = static_cast<double>(image.cols);
  for (int i = -1; i < 500; ++i) {
    const double x = to_pixel(minor_tick_value(i));
    if (!(x <= cols)) break;
    d.put_tick(image, cv::Point(static_cast<int>(x + d.minor_width / 2), rows),
               cv::Point(static_cast<int>(x - d.minor_width / 2), rows - d.minor_length));
  }
  for (int j = -1; j < 50; ++j) {
    const double x = to_pixel(major_tick(j).value());
    if (!(x <= cols)) break;
    d.put_tick(image, cv::Point(static_cast<int>(x + d.major_width / 2), rows),
               cv::Point(static_cast<int>(x - d.major_width / 2), rows - d.major_length));
  }
}

void AxisTicks::draw_vertical_marks(cv::Mat& image, const TickDimens& d) const {
  if (empty_ || image.empty()) return;
  const auto rows = static_cast<double>(image.rows);
  for (int i = -1; i < 500; ++i) {
    const double y = to_pixel(minor_tick_value(i));
    if (!(y <= rows)) break;
    d.put_tick(image, cv::Point(0, static_cast<int>(y + d.minor_width / 2)),
               cv::Point(d.minor_length, static_cast<int>(y - d.minor_width / 2)));
  }
  for (int j = -1; j < 50; ++j) {
    const double y = to_pixel(major_tick(j).value());
    if (!(y <= rows)) break;
    d.put_tick(image, cv::Point(0, static_cast<int>(y + d.major_width / 2)),
               cv::Point(d.major_length, static_cast<int>(y - d.major_width / 2)));
  }
}

std::vector<PlacedLabel> AxisTicks::horizontal_labels(cv::Size size, const TickDimens& d) const {
  std::vector<PlacedLabel> labels;
  if (empty_ || size.empty()) return labels;
  const cv::Rect image(cv::Point(0, 0), size);
  const auto cols = static_cast<double>(size.width);
  for (int j = -1; j < 50; ++j) {
    const MajorTick tick = major_tick(j);
    const double x = to_pixel(tick.value());
    if (!(x <= cols)) break;
    std::string text = tick.label();
    const cv::Size extent = d.text_size(text);
    const cv::Point origin(static_cast<int>(x - extent.width / 2),
                           size.height - d.label_gap - d.major_length);
    const cv::Rect box = d.ink_box(text, origin);
    if (box.empty() || (box & image) != box) continue;
    labels.push_back({std::move(text), origin, box});
  }
  return labels;
}

std::vector<PlacedLabel> AxisTicks::vertical_labels(cv::Size size, const TickDimens& d,
                                                    int clear_rows) const {
  std::vector<PlacedLabel> labels;
  if (empty_ || size.empty()) return labels;
  const cv::Rect image(cv::Point(0, 0), size);
  const int bottom = size.height - std::max(0, clear_rows);
  const auto rows = static_cast<double>(size.height);
  for (int j = -1; j < 50; ++j) {
    const MajorTick tick = major_tick(j);
    const double y = to_pixel(tick.value());
    if (!(y <= rows)) break;
    std::string text = tick.label();
    const cv::Size extent = d.text_size(text);
    const cv::Point origin(d.label_gap + d.major_length, static_cast<int>(extent.height / 2 + y));
    const cv::Rect box = d.ink_box(text, origin);
    if (box.empty() || (box & image) != box || box.br().y > bottom) continue;
    labels.push_back({std::move(text), origin, box});
  }
  return labels;
}

void AxisTicks::draw_horizontal(cv::Mat& image, const std::shared_ptr<TickDimens>& dims) const {
  const TickDimens* d = dims ? dims.get() : dims_.get();
  if (empty_ || d == nullptr || image.empty()) return;
  draw_horizontal_marks(image, *d);
  put_labels(image, horizontal_labels(image.size(), *d), *d);
}

void AxisTicks::draw_vertical(cv::Mat& image, const std::shared_ptr<TickDimens>& dims,
                              int clear_rows) const {
  const TickDimens* d = dims ? dims.get() : dims_.get();
  if (empty_ || d == nullptr || image.empty()) return;
  draw_vertical_marks(image, *d);
  put_labels(image, vertical_labels(image.size(), *d, clear_rows), *d);
}

void put_labels(cv::Mat& image, const std::vector<PlacedLabel>& labels, const TickDimens& dims) {
  for (const PlacedLabel& label : labels) dims.put_text(image, label.text, label.origin);
}

int label_band(const std::vector<PlacedLabel>& labels, int rows) {
  int top = rows;
  for (const PlacedLabel& label : labels) top = std::min(top, label.box.y);
  return rows - top;
}

// --- Makers ---

AxisTicks make_horizontal_ticks(double start, double end, uint64_t length, int kind,
                                std::shared_ptr<TickDimens> dims) {
  if (!dims || !std::isfinite(start) || !std::isfinite(end)) return AxisTicks();
  AxisTicks ticks(start, end, length, 3, kind, dims);
  if (ticks.is_empty()) return AxisTicks();
  const int wmax = widest_label(ticks, *dims);
  const int w00 = dims->text_size("00").width;
  const auto n0 = static_cast<double>(length) / static_cast<double>(std::max(1, wmax + w00));
  if (!(n0 >= 2.0)) return AxisTicks();
  int n = static_cast<int>(std::min(n0, 100000.0));
  ticks = AxisTicks(start, end, length, n, kind, dims);
  const auto span = end - start;
  const auto len = static_cast<double>(length);
  // The chosen set's labels may be wider than the three-tick set's (a finer spacing shows more
  // decimals, or a time's finer fraction): they are measured too, so that they never overlap.
  const double gap = len * ticks.spacing() / span;
  if (w00 > gap - (wmax + w00) || w00 > gap - widest_label(ticks, *dims)) {
    // Fewer ticks until "00" fits between neighbouring labels, but never below two.
    while (n > 2) {
      --n;
      ticks = AxisTicks(start, end, length, n, kind, dims);
      const double next_gap = len * ticks.spacing() / span;
      if (w00 <= next_gap - widest_label(ticks, *dims)) break;
    }
  }
  return ticks;
}

AxisTicks make_vertical_ticks(double start, double end, uint64_t length, int kind,
                              std::shared_ptr<TickDimens> dims) {
  if (!dims || !std::isfinite(start) || !std::isfinite(end)) return AxisTicks();
  const auto h = static_cast<uint64_t>(std::max(1, dims->text_size("5").height));
  const uint64_t count = (length / h) / 2;
  if (count < 2) return AxisTicks();
  return AxisTicks(start, end, length, static_cast<int>(std::min<uint64_t>(count, 100000)), kind,
                   std::move(dims));
}

}  // namespace tolvane
