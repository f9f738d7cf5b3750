#pragma once
// The tick sets of the viewer's axes: a value range mapped onto a run of pixels and divided by nice
// numbers (1, 2 or 5 times a power of ten) into labelled major ticks and unlabelled minor ticks,
// with the routines that draw them along the bottom or left edge of an image. Values are plain
// doubles; a time axis carries seconds since 1970 UTC and is labelled as UTC date and time.
//
// A TickDimens is shared by the tick sets made from it, possibly on several renderers' threads: its
// sizes are read-only and its text caches lock their own mutex. Each tick set is a value made and
// drawn on one thread. Drawing works on 3- and 4-channel 8-bit images.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>

namespace tolvane {

// The font and the sizes in pixels with which ticks and labels are drawn.
class TickDimens {
 public:
  // Loads the font: std::runtime_error "axisFontPath must not be empty!" or "axisFontPath must
  // exist!", the file system's error of the existence query, or the font renderer's error for a
  // file it cannot load.
  TickDimens(const std::string& axisFontPath, const cv::Scalar& colour, int font_height,
             int major_length, int major_width, int minor_length, int minor_width, int label_gap,
             int thickness, int line_type);

  // The rendered extent of `text`; the height is raised to font_height when smaller.
  cv::Size text_size(const std::string& text) const;
  // Draws `text` with `origin` as its bottom-left corner (baseline start), ringed by a one-pixel
  // outline. The renderer draws only on 3-channel images, so each label goes through a 3-channel
  // scratch and its inked pixels are copied into `image` in `colour`, its ring in `outline`.
  void put_text(cv::Mat& image, const std::string& text, cv::Point origin) const;
  // The pixels that put_text(`text`, `origin`) paints, its outline included; empty for a text
  // without ink.
  cv::Rect ink_box(const std::string& text, cv::Point origin) const;
  // A filled tick mark between corners `a` and `b` (both inside it) in `colour`, ringed by a
  // one-pixel outline.
  void put_tick(cv::Mat& image, cv::Point a, cv::Point b) const;

  int font_height;
  int major_length;
  int major_width;
  int minor_length;
  int minor_width;
  int label_gap;
  std::string font_path;
  cv::Scalar colour;
  // The ring around labels and ticks: white alone vanishes on the light end of a colour map
  // (TWILIGHT's is near white), dark alone on its dark end; white ringed in near-black reads on
  // both. Not black: a layer canvas's zero bytes mean "nothing drawn" where it is laid on the
  // picture. Its alpha is `colour`'s.
  cv::Scalar outline;
  int thickness;
  int line_type;
  std::shared_ptr<spdlog::logger> logger;
  cv::Ptr<cv::freetype::FreeType2> font;

 private:
  // A label's glyph pixels as the renderer draws them and the outline around them, relative to
  // the label's origin: one mask, so that a label is painted in one pass.
  struct Ink {
    static constexpr uchar kOutline = 1, kGlyph = 2;
    cv::Mat paint;  // CV_8U: kGlyph where a glyph has ink, kOutline one pixel around it, else 0
    cv::Point offset;
  };
  std::shared_ptr<const Ink> ink_of(const std::string& text) const;

  // The renderer shapes and rasterises every call (a fifth of a millisecond a label), while axis
  // labels repeat from frame to frame: extents and ink are kept per text, the caches emptied
  // when they grow past kMaxCachedTexts.
  static constexpr size_t kMaxCachedTexts = 4096;
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, cv::Size> sizes_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Ink>> inks_;
};

// A label as an axis places it: its text, the baseline start put_text takes, and the pixels its
// ink covers.
struct PlacedLabel {
  std::string text;
  cv::Point origin;
  cv::Rect box;
};

// Draws `labels` into `image`.
void put_labels(cv::Mat& image, const std::vector<PlacedLabel>& labels, const TickDimens& dims);
// The rows above the bottom edge of an image of `rows` rows that `labels` (a bottom axis's) reach
// into; 0 without labels.
int label_band(const std::vector<PlacedLabel>& labels, int rows);

// One labelled tick: its value snapped to the tick spacing, and its label.
class MajorTick {
 public:
  explicit MajorTick(int kind = 0);
  // value = round(v / spacing) x spacing, halves away from zero (rounded in double, so huge values
  // stay defined).
  MajorTick(double v, double spacing, int64_t exponent, int kind, const std::string& format);

  double value() const { return value_; }
  // Kind 1: the UTC time in `format` with the seconds' fraction rounded to max(3, -exponent)
  // digits (at most 9), the digits `format` shows (empty when the time cannot be converted);
  // kind 0: the number ("NaN", "+Inf", "-Inf", "0", decimals by the exponent); else empty.
  std::string label() const;

 private:
  std::string time_label() const;
  std::string number_label() const;

  std::shared_ptr<spdlog::logger> logger_;
  double value_ = 0.0;
  int64_t exponent_ = 0;
  int kind_ = 0;
  std::string format_;
};

// The tick set of one axis (a value type). Built by Heckbert's nice-number method for about
// `count` major ticks. A set built from a count below 2, from non-finite bounds or with no usable
// spacing is empty: it has no ticks and its draw routines draw nothing.
class AxisTicks {
 public:
  // An empty set.
  AxisTicks();
  // std::runtime_error "Developer error: start == end" for equal bounds.
  AxisTicks(double start, double end, uint64_t length, int count, int kind,
            std::shared_ptr<TickDimens> dims);

  bool is_empty() const { return empty_; }
  MajorTick major_tick(int i) const;
  double minor_tick_value(int i) const;
  double to_pixel(double x) const;
  // Along the bottom edge of `image`: the marks, then the labels of horizontal_labels.
  void draw_horizontal(cv::Mat& image, const std::shared_ptr<TickDimens>& dims) const;
  // Along the left edge of `image`: the marks, then the labels of vertical_labels.
  void draw_vertical(cv::Mat& image, const std::shared_ptr<TickDimens>& dims,
                     int clear_rows = 0) const;
  void draw_horizontal_marks(cv::Mat& image, const TickDimens& dims) const;
  void draw_vertical_marks(cv::Mat& image, const TickDimens& dims) const;
  // The labels along the bottom edge of an image of `size`, each centred on its mark. A label that
  // would not lie wholly inside the image is left out: the edge would cut it to a digit or two
  // that read as another value.
  std::vector<PlacedLabel> horizontal_labels(cv::Size size, const TickDimens& dims) const;
  // The labels along the left edge, each centred on its mark; left out as above, and also where
  // it would reach into the `clear_rows` rows above the bottom edge (a bottom axis's labels).
  std::vector<PlacedLabel> vertical_labels(cv::Size size, const TickDimens& dims,
                                           int clear_rows) const;

  double start() const { return start_; }
  double end() const { return end_; }
  uint64_t length() const { return length_; }
  const MajorTick& first() const { return first_; }
  double spacing() const { return spacing_; }
  double unit() const { return unit_; }
  int64_t multiplier() const { return multiplier_; }
  int64_t exponent() const { return exponent_; }
  int kind() const { return kind_; }
  // The tick count the set was built for.
  int count() const { return count_; }
  const std::string& format() const { return format_; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  double start_ = 0.0;
  double end_ = 0.0;
  uint64_t length_ = 0;
  MajorTick first_;
  double spacing_ = 0.0;
  double unit_ = 0.0;
  int64_t multiplier_ = 0;
  int64_t exponent_ = 0;
  int kind_ = 0;
  int count_ = 0;
  std::string format_;
  std::shared_ptr<TickDimens> dims_;
  bool empty_ = true;
};

// The time format of a time axis from `start` to `end`, chosen by the first UTC calendar field
// in which the two (truncated to whole seconds) differ, followed by the seconds' fraction in
// `digits` digits ("{:%S}.{:03d}" for two times in one minute); empty when either cannot be
// converted. A tick set passes as many digits as its spacing needs (milliseconds at least).
std::string time_label_format(double start, double end, int digits = 3);

// A horizontal axis: labels measured on a three-tick set, then as many ticks as leave room for
// "00" between neighbouring labels, never fewer than 2. Empty when fewer than two labels fit.
AxisTicks make_horizontal_ticks(double start, double end, uint64_t length, int kind,
                                std::shared_ptr<TickDimens> dims);
// A vertical axis: one major tick per two label heights. Empty when that is fewer than 2.
AxisTicks make_vertical_ticks(double start, double end, uint64_t length, int kind,
                              std::shared_ptr<TickDimens> dims);

}  // namespace tolvane
