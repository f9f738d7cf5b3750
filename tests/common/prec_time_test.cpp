/*
 * Checks PrecTime, which keeps a time as whole seconds plus a separate double fraction: how the
 * value is split and carried, arithmetic and its error texts, comparisons with a tolerance, and
 * text output.
 */
#include <gtest/gtest.h>

#include "tolvane/common/prec_time.hpp"

using tolvane::PrecTime;

TEST(PrecTime, ConstructionKeepsTheSign) {
  const PrecTime a(3.75);
  EXPECT_EQ(a.seconds, 3);
  EXPECT_DOUBLE_EQ(a.fraction, 0.75);
  // The fraction takes the sign of the value, so -3.75 splits into -3 and -0.75 rather than -4 and
  // 0.25.
  const PrecTime b(-3.75);
  EXPECT_EQ(b.seconds, -3);
  EXPECT_DOUBLE_EQ(b.fraction, -0.75);
  // A fraction of 1 or more is carried: 1 and 2.5 become 3 and 0.5.
  const PrecTime c(int64_t{1}, 2.5);
  EXPECT_EQ(c.seconds, 3);
  EXPECT_DOUBLE_EQ(c.fraction, 0.5);
}

TEST(PrecTime, Arithmetic) {
  // Subtraction does not borrow: 5 - 3 and 0.2 - 0.5 give 2 and -0.3, still 1.7 in value.
  const PrecTime d = PrecTime(5, 0.2) - PrecTime(3, 0.5);
  EXPECT_EQ(d.seconds, 2);
  EXPECT_NEAR(d.fraction, -0.3, 1e-15);
  EXPECT_NEAR(d.to_double(), 1.7, 1e-15);
  // Addition carries: 3 seconds and a fraction of 1.3 become 4 and 0.3.
  const PrecTime s = PrecTime(1, 0.6) + PrecTime(2, 0.7);
  EXPECT_EQ(s.seconds, 4);
  EXPECT_NEAR(s.fraction, 0.3, 1e-15);
  const PrecTime zero = PrecTime(7, 0.25) * 0.0;
  EXPECT_EQ(zero.seconds, 0);
  EXPECT_EQ(zero.fraction, 0.0);
  // 9 seconds plus 3 × 0.5 = 1.5 carries to 10 and 0.5.
  const PrecTime m = PrecTime(3, 0.5) * int64_t{3};
  EXPECT_EQ(m.seconds, 10);
  EXPECT_NEAR(m.fraction, 0.5, 1e-15);
  const PrecTime h = PrecTime(3, 0.0) / 2.0;
  EXPECT_EQ(h.seconds, 1);
  EXPECT_NEAR(h.fraction, 0.5, 1e-15);
  const PrecTime q = PrecTime(10, 0.0) / PrecTime(4, 0.0);
  EXPECT_NEAR(q.to_double(), 2.5, 1e-15);
  // Large absolute times keep sub-microsecond precision.
  const PrecTime t = PrecTime(int64_t{1700000000}, 0.0) + 1e-7;
  // Near 1.7e9 a double's spacing is about 2.4e-7, so 1e-7 survives only because it is held in the
  // fraction.
  EXPECT_EQ(t.seconds, 1700000000);
  EXPECT_NEAR(t.fraction, 1e-7, 1e-18);
}

TEST(PrecTime, ErrorsOnNegativeOrZeroOperands) {
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { (void)(PrecTime(1.0) * -1.0); }, "PrecTime::operator*(): other < 0"},
      {[] { (void)(PrecTime(1.0) * int64_t{-1}); }, "PrecTime::operator*(): other < 0"},
      {[] { (void)(PrecTime(1.0) / 0.0); }, "PrecTime::operator/(): other <= 0"},
      {[] { (void)(PrecTime(1.0) / PrecTime(0.0)); }, "PrecTime::operator/(): other <= 0"},
      {[] { (void)(PrecTime(1.0) / PrecTime(-1, 0.5)); }, "PrecTime::operator/(): other <= 0"},
  };
  for (const auto& [fn, text] : cases) {
    try {
      fn();
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST(PrecTime, Comparisons) {
  EXPECT_FALSE(PrecTime(5, 0.9) <= 5.5);
  EXPECT_TRUE(PrecTime(5, 0.3) <= 5.5);
  EXPECT_TRUE(PrecTime(5, 0.9) <= 6.0);
  EXPECT_TRUE(PrecTime(-1, 0.0) <= 0.0);
  EXPECT_TRUE(PrecTime(0, 0.0) <= 0.0);
  const PrecTime a(5, 0.5);
  // A difference of 5e-13 counts as equal for !=, < and both orders, so the comparisons allow a
  // tolerance.
  const PrecTime b(5, 0.5 + 5e-13);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(PrecTime(1, 0.2) < PrecTime(1, 0.3));
  EXPECT_TRUE(PrecTime(1, 0.9) < PrecTime(2, 0.0));
}

TEST(PrecTime, MixedSignFractionsCompareByValue) {
  // Both are 1.7 seconds; a difference can carry a negative fraction.
  PrecTime a;
  a.seconds = 2;
  a.fraction = -0.3;
  const PrecTime b(1, 0.7);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a <= 1.7);
  PrecTime c;
  c.seconds = 2;
  c.fraction = -0.2;  // 1.8
  EXPECT_TRUE(b < c);
  EXPECT_FALSE(c < b);
  EXPECT_FALSE(c <= 1.7);
}

TEST(PrecTime, ToString) {
  EXPECT_EQ(PrecTime(12, 0.25).to_string(), "12.000000002.5e+14");
  EXPECT_EQ(PrecTime(12, 0.0).to_string(), "12.000000000000000");
  EXPECT_EQ(PrecTime(12, 1e-10).to_string(), "12.000000000100000");
}
