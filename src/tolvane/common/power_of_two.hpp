#pragma once
#include <cstdint>

namespace tolvane {

// The smallest power of two strictly greater than floor(b / a) (1 when the quotient is 0; an
// exact power of two is doubled). Throws std::invalid_argument for a quotient that is negative,
// not a number, infinite or 2^63 or more.
uint64_t next_power_of_two(double a, double b);

}  // namespace tolvane
