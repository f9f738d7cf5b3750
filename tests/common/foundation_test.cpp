// Window functions, power-of-two sizing, formatting, UI texts and random identifiers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tolvane/common/formatting.hpp"
#include "tolvane/common/guppi_file_name.hpp"
#include "tolvane/common/portal_bounds.hpp"
#include "tolvane/common/power_of_two.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/strings.hpp"
#include "tolvane/common/window_function.hpp"

using namespace tolvane;

namespace {
// Reads channel 0 of one row; the window matrices carry two equal float channels, so the first is
// enough for comparing coefficients.
std::vector<float> first_channel_row(const cv::Mat& m, int row = 0) {
  std::vector<float> v;
  for (int c = 0; c < m.cols; ++c) v.push_back(m.at<cv::Vec2f>(row, c)[0]);
  return v;
}
}  // namespace

TEST(WindowFunctions, KnownShapes) {
  struct Case {
    int length;
    int type;
    bool symmetric;
    std::vector<float> expected;
  };
  // A periodic window of length N equals the first N coefficients of the symmetric one of length
  // N+1, so the 4-point periodic Hann matches the 5-point symmetric Hann without its last zero;
  // for the 2-point periodic Hamming, index 1 has cos(pi) = -1, giving a0 + a1.
  const std::vector<Case> cases = {
      {4, hann, false, {0.f, 0.5f, 1.f, 0.5f}},
      {5, hann, true, {0.f, 0.5f, 1.f, 0.5f, 0.f}},
      {4, triangular, false, {0.f, 0.5f, 1.f, 0.5f}},
      {3, rectangular, false, {1.f, 1.f, 1.f}},
      {3, rectangular, true, {1.f, 1.f, 1.f}},
      {2, hamming, false, {0.53836f - 0.46164f, 0.53836f + 0.46164f}},
      {1, hann, true, {1.f}},  // N = 0: a single coefficient of 1, not a division by zero
      {1, blackman, true, {1.f}},
  };
  for (const auto& c : cases) {
    const cv::Mat w = make_window_matrix(c.length, 3, c.type, c.symmetric);
    ASSERT_EQ(w.type(), CV_32FC2);
    ASSERT_EQ(w.rows, 3);
    const auto row = first_channel_row(w);
    ASSERT_EQ(row.size(), c.expected.size()) << "type " << c.type;
    for (size_t i = 0; i < row.size(); ++i) {
      EXPECT_NEAR(row[i], c.expected[i], 1e-6) << "type " << c.type << " index " << i;
    }
  }
}

TEST(WindowFunctions, ChannelsAndRowsAreEqual) {
  // Types 0 to 5 are the implemented ones; 6 and -1 throw, as the next test shows.
  for (int type = 0; type <= 5; ++type) {
    const cv::Mat w = make_window_matrix(16, 4, type, false);
    for (int r = 0; r < w.rows; ++r) {
      for (int c = 0; c < w.cols; ++c) {
        const auto v = w.at<cv::Vec2f>(r, c);
        EXPECT_EQ(v[0], v[1]);
        EXPECT_EQ(v[0], w.at<cv::Vec2f>(0, c)[0]);
        EXPECT_TRUE(std::isfinite(v[0]));
      }
    }
  }
}

TEST(WindowFunctions, BlackmanHarrisPeakAndEmptyAndUnknown) {
  // Index 4 is the centre of an 8-point periodic window, where the cosines are -1, +1 and -1
  // against alternating signs, so every coefficient adds and the peak is their sum.
  const auto bh = first_channel_row(make_window_matrix(8, 1, blackman_harris, false));
  EXPECT_NEAR(bh[4], 0.35875f + 0.48829f + 0.14128f + 0.01168f, 1e-6);
  // Length 0 gives an empty matrix that still has the two requested rows.
  const cv::Mat empty = make_window_matrix(0, 2, hann, false);
  EXPECT_EQ(empty.cols, 0);
  EXPECT_EQ(empty.rows, 2);
  for (int bad : {6, -1}) {
    try {
      make_window_matrix(4, 1, bad, false);
      FAIL() << "type " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unimplemented window");
    }
  }
}

TEST(PowerOfTwo, SmallestGreaterThanQuotient) {
  EXPECT_EQ(next_power_of_two(2.0, 1.0), 1u);  // q = 0
  // The result is the smallest power of two strictly greater than b / a: a quotient of 1 gives 2,
  // and 4 gives 8, not 4.
  EXPECT_EQ(next_power_of_two(1.0, 1.0), 2u);
  EXPECT_EQ(next_power_of_two(1.0, 4.0), 8u);
  EXPECT_EQ(next_power_of_two(1.0, 7.9), 8u);
  // 2929687.5 / 10 = 292968.75, which lies between 2^18 = 262144 and 2^19 = 524288.
  EXPECT_EQ(next_power_of_two(10.0, 2929687.5), 524288u);  // 10 Hz on a 2.93 MHz channel
  // A quotient of 2^62 gives 2^63, the largest power of two a uint64_t holds; a quotient of 2^63
  // would need 2^64 and is rejected below.
  EXPECT_EQ(next_power_of_two(1.0, 4611686018427387904.0), uint64_t{1} << 63);
}

TEST(PowerOfTwo, OutOfRangeQuotientsThrow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Negative, NaN, infinite and too large quotients are rejected, as is a zero numerator, whose
  // quotient would be infinite.
  for (auto [a, b] : std::vector<std::pair<double, double>>{
           {1.0, -1.0}, {1.0, nan}, {0.0, 1.0}, {1.0, inf}, {1.0, 9223372036854775808.0}}) {
    EXPECT_THROW(next_power_of_two(a, b), std::invalid_argument) << a << " " << b;
  }
}

TEST(Formatting, Frequencies) {
  // 999.9996 prints as 1000.000 Hz: the unit follows the unrounded value, which is below 1000, and
  // the three-decimal rounding comes after.
  const std::vector<std::pair<double, std::string>> cases = {
      {999.9996, "1000.000 Hz"}, {1000.0, "1.000 kHz"}, {1420405751.768, "1.420 GHz"},
      {-5.0, "-5.000 Hz"},       {2.5e6, "2.500 MHz"},  {0.0, "0.000 Hz"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(format_frequency(f), text) << f;
}

TEST(Formatting, Times) {
  EXPECT_EQ(format_utc_datetime(0), "1970-01-01 00:00:00 UTC");
  // Fractions of a second are dropped, not rounded: 1.9 prints the same as 1.0.
  EXPECT_EQ(format_utc_datetime(1.9), format_utc_datetime(1.0));
  EXPECT_EQ(format_utc_datetime(1678798923.0), "2023-03-14 13:02:03 UTC");
  EXPECT_EQ(format_date(1678798923.0), "03/14/23");
  // format_time uses a 12-hour clock with AM/PM, so 13:02:03 becomes 01:02:03 PM.
  EXPECT_EQ(format_time(1678798923.0), "01:02:03 PM");
}

// Names and texts from stored files are checked before they are shown, stored or opened.
TEST(Formatting, Utf8AndGuppiNames) {
  const std::vector<std::pair<std::string, bool>> texts = {
      {"plain", true},
      {"B0329+54 \xc3\xa9", true},
      {"\xf0\x9f\x93\xa1", true},
      {"", true},
      {"\xc3\x28", false},
      {"\x80", false},
      {"\xc0\xaf", false},          // overlong '/'
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xe2\x82", false},          // cut short
  };
  for (const auto& [text, valid] : texts) EXPECT_EQ(is_valid_utf8(text), valid) << text;

  // Accepted names are bare GUPPI raw file names, with or without a .partial suffix; any path
  // separator, invalid UTF-8, an unrelated name or an empty one is refused.
  const std::vector<std::pair<std::string, bool>> names = {
      {"blc00_guppi_57000_03600_SYNTH_0000.raw", true},
      {"blc00_guppi_57000_03600_SYNTH_0000.raw.partial", true},
      {"blc_guppi_x.raw", true},
      {"../blc00_guppi_x.raw", false},
      {"sub/blc00_guppi_x.raw", false},
      {"blc\\..\\x_guppi_y.raw", false},
      {"blc00_guppi_\xff.raw", false},
      {"notes.txt", false},
      {"", false},
  };
  for (const auto& [name, plain] : names) EXPECT_EQ(is_guppi_file_name(name), plain) << name;
}

TEST(Strings, TaxonomyShape) {
  const auto s = make_english_strings();
  ASSERT_EQ(s->primary_labels.size(), 6u);
  // The first and last primary entries hold a single placeholder each; the middle four open with
  // the undecided choice and close with the catch-all.
  const std::vector<size_t> counts = {1, 6, 3, 4, 6, 1};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(s->primary_labels[i].secondary_labels.size(), counts[i]) << i;
  }
  for (size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(s->primary_labels[i].secondary_labels.front().label, "I don't know");
    EXPECT_EQ(s->primary_labels[i].secondary_labels.back().label, "Other");
  }
  EXPECT_EQ(s->primary_labels[0].label, "I don't know");
  EXPECT_EQ(s->primary_labels[0].secondary_labels[0].label, "---");
  EXPECT_EQ(s->primary_labels[5].label, "Other");
  EXPECT_EQ(s->primary_labels[5].secondary_labels[0].label, "---");
}

TEST(Strings, VerbatimTexts) {
  const auto s = make_english_strings();
  EXPECT_EQ(s->listen_to_audio_label, "Lisen to Audio");
  EXPECT_EQ(s->explorer_title, "Tolvane Explorer");
  EXPECT_EQ(s->engine_title, "Tolvane Engine");
  EXPECT_EQ(s->get_started_label, "Let's get started!");
  EXPECT_EQ(s->enable_viewports_label, "Enable Viewports (experimental)");
  EXPECT_EQ(s->eula_prompt, "To continue, please accept the EULA detailed below.");
  EXPECT_EQ(s->center_time_format, "Center Time: %Y-%m-%d %H:%M:%S");
  // Only the text from the first newline on is fixed; the line before it is not checked.
  EXPECT_EQ(s->about_text.substr(s->about_text.find('\n')), "\nVersion 0.1.0b0");
}

TEST(RandomId, UuidTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = generate_uuid();
    ASSERT_EQ(id.size(), 36u);
    for (size_t p = 0; p < id.size(); ++p) {
      // Positions 8, 13, 18 and 23 hold the dashes of the 8-4-4-4-12 grouping; every other
      // character must be lowercase hexadecimal.
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(id[p], '-');
      } else {
        EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(PortalBounds, CopiesValuesOnly) {
  // Constructor arguments are positional: time_min first, freq_max fourth, power_max sixth, as the
  // assertions below read them.
  tolvane_plugins::PortalBounds a(1, 2, 3, 4, 5, 6);
  tolvane_plugins::PortalBounds b;
  std::lock_guard lock(a.mutex);  // a copy must not need the source's lock
  b = a;
  tolvane_plugins::PortalBounds c(a);
  EXPECT_EQ(b.time_min, 1);
  EXPECT_EQ(b.power_max, 6);
  EXPECT_EQ(c.freq_max, 4);
  // The copy gets its own unlocked mutex: try_lock succeeds while a's mutex is still held by lock.
  EXPECT_TRUE(c.mutex.try_lock());
  c.mutex.unlock();
}
