#pragma once
// A time or duration in seconds: whole seconds in 64 bits plus the rest as a double, so absolute
// sample times keep sub-second precision. A plain value type.
#include <cstdint>
#include <string>

namespace tolvane {

class PrecTime {
 public:
  int64_t seconds = 0;
  double fraction = 0.0;  // |fraction| < 1, same sign as the value it came from

  PrecTime() = default;
  PrecTime(double t);  // NOLINT: implicit, as times are often built from doubles
  PrecTime(int64_t whole, double rest);

  PrecTime operator+(double d) const;
  PrecTime operator+(const PrecTime& o) const;
  PrecTime operator-(const PrecTime& o) const;
  PrecTime operator*(double k) const;
  PrecTime operator*(int64_t n) const;
  PrecTime operator/(double k) const;
  PrecTime operator/(const PrecTime& o) const;

  // Comparisons look at the normalised difference with a tolerance of 1e-12 s, so (2, -0.3) and
  // (1, 0.7) are equal.
  bool operator!=(const PrecTime& o) const { return compare(o) != 0; }
  bool operator==(const PrecTime& o) const { return compare(o) == 0; }
  bool operator<(const PrecTime& o) const { return compare(o) < 0; }
  bool operator<=(double d) const { return compare(PrecTime(d)) <= 0; }

  // -1, 0 or 1.
  int compare(const PrecTime& o) const;

  double to_double() const { return static_cast<double>(seconds) + fraction; }
  std::string to_string() const;

  static constexpr double kTolerance = 1e-12;
};

}  // namespace tolvane
