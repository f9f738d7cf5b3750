/*
 * One process-wide mutex, a function-local static built on first call.
 */
#include "tolvane/common/fftw_planner.hpp"

namespace tolvane {

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace tolvane
