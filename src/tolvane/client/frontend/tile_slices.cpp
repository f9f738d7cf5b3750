#include "tolvane/client/frontend/tile_slices.hpp"

#include <fmt/format.h>

namespace tolvane {

// The zoom levels and indices are one-byte numbers: widened so they print as digits.
std::string Slice::describe() const {
  return fmt::format("Freq: {}-{} @ {}. Time: {}-{} @ {}", fi_min, fi_max, unsigned{fz}, ti_min,
                     ti_max, unsigned{tz});
}

std::string IQSlice::describe() const {
  return fmt::format("Freq: {}-{} @ fes {} channel {}. Time: {}-{}", fi_min, fi_max, unsigned{fes},
                     unsigned{channel}, ti_min, ti_max);
}

}  // namespace tolvane
