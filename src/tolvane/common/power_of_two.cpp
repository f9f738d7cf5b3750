/*
 * Computes a power of two above the floored ratio of two doubles, rejecting quotients that cannot
 * fit a uint64_t.
 */
#include "tolvane/common/power_of_two.hpp"

#include <bit>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace tolvane {

uint64_t next_power_of_two(double a, double b) {
  const double quotient = std::floor(b / a);
  if (!std::isfinite(quotient) || quotient < 0.0 || quotient >= 9223372036854775808.0) {
    throw std::invalid_argument(
        fmt::format("next_power_of_two: quotient {} / {} is out of range", b, a));
  }
  const uint64_t q = static_cast<uint64_t>(quotient);
  const unsigned bits = static_cast<unsigned>(std::bit_width(q));
  // With q = 5 the width is 3, giving 8. With q = 8 it gives 16, and with q = 0 it gives 1.
  return uint64_t{1} << (bits % 64);
}

}  // namespace tolvane
