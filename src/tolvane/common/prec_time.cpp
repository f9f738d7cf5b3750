/*
 * Implements PrecTime arithmetic. Every operator forms a whole-second count and a double remainder
 * and passes them to normalised, which moves the remainder's whole part into the seconds.
 * Comparisons subtract the two values and apply kTolerance to the difference.
 */
#include "tolvane/common/prec_time.hpp"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace tolvane {

namespace {

// Truncates toward zero, so -2.7 becomes -2 and the remainder -0.7 keeps its sign.
int64_t trunc_i64(double x) { return static_cast<int64_t>(x); }

// N(s, x): the whole part of x moves into the seconds, the sign of the rest is kept.
PrecTime normalised(int64_t s, double x) {
  PrecTime t;
  // normalised(5, 1.25) gives (6, 0.25). normalised(5, -0.3) stays (5, -0.3), because the
  // remainder is not forced to be non-negative.
  const int64_t whole = trunc_i64(x);
  t.seconds = s + whole;
  t.fraction = x - static_cast<double>(whole);
  return t;
}

}  // namespace

// 3.75 becomes (3, 0.75) and -3.75 becomes (-3, -0.75).
PrecTime::PrecTime(double t)
    : seconds(trunc_i64(t)), fraction(t - static_cast<double>(trunc_i64(t))) {}

PrecTime::PrecTime(int64_t whole, double rest) { *this = normalised(whole, rest); }

PrecTime PrecTime::operator+(double d) const { return normalised(seconds, fraction + d); }

PrecTime PrecTime::operator+(const PrecTime& o) const {
  return normalised(seconds + o.seconds, fraction + o.fraction);
}

PrecTime PrecTime::operator-(const PrecTime& o) const {
  return normalised(seconds - o.seconds, fraction - o.fraction);
}

PrecTime PrecTime::operator*(double k) const {
  if (k < 0) throw std::runtime_error("PrecTime::operator*(): other < 0");
  // The seconds are scaled as a double, and the part of the product below a whole second is added
  // to k * fraction. For example (3, 0.5) * 2.5: p = 7.5 and w = 7, the rest is 1.25 + 0.5 = 1.75,
  // giving (8, 0.75).
  const double p = static_cast<double>(seconds) * k;
  const int64_t w = trunc_i64(p);
  return normalised(w, k * fraction + (p - static_cast<double>(w)));
}

PrecTime PrecTime::operator*(int64_t n) const {
  if (n < 0) throw std::runtime_error("PrecTime::operator*(): other < 0");
  // n * seconds is computed in int64_t arithmetic.
  return normalised(n * seconds, static_cast<double>(n) * fraction);
}

PrecTime PrecTime::operator/(double k) const {
  if (k <= 0) throw std::runtime_error("PrecTime::operator/(): other <= 0");
  // The same split as multiplication. (7, 0.5) / 2: q = 3.5 and w = 3, the rest is 0.25 + 0.5 =
  // 0.75, giving (3, 0.75).
  const double q = static_cast<double>(seconds) / k;
  const int64_t w = trunc_i64(q);
  return normalised(w, fraction / k + (q - static_cast<double>(w)));
}

PrecTime PrecTime::operator/(const PrecTime& o) const {
  // The divisor is collapsed into one double, so its split precision is not carried into the
  // quotient.
  const double k = static_cast<double>(o.seconds) + o.fraction;
  if (k <= 0) throw std::runtime_error("PrecTime::operator/(): other <= 0");
  const double q = static_cast<double>(seconds) / k;
  const int64_t w = trunc_i64(q);
  return normalised(w, (q - static_cast<double>(w)) + fraction / k);
}

int PrecTime::compare(const PrecTime& o) const {
  const PrecTime d = *this - o;
  // |fraction| < 1, so whole seconds of 2 or more decide alone; nearer values are summed.
  if (d.seconds >= 2) return 1;
  if (d.seconds <= -2) return -1;
  const double v = static_cast<double>(d.seconds) + d.fraction;
  // A difference of 5e-13 s compares as equal.
  if (std::fabs(v) < kTolerance) return 0;
  return v < 0 ? -1 : 1;
}

std::string PrecTime::to_string() const {
  std::ostringstream out;
  // The fraction is scaled by 1e15 and right-aligned in a zero-filled field 15 characters wide,
  // after the whole seconds.
  out << seconds << "." << std::setw(15) << std::setfill('0') << std::right << fraction * 1e15;
  return out.str();
}

}  // namespace tolvane
