#pragma once
// The time, frequency and power bounds of a view. A value type: copies take the six values and
// get a mutex of their own. Callers that share one instance between threads lock `mutex`.
#include <mutex>

namespace tolvane_plugins {

struct PortalBounds {
  mutable std::mutex mutex;
  double time_min = 0.0;  // seconds since 1970, UTC
  double time_max = 0.0;
  double freq_min = 0.0;  // Hz
  double freq_max = 0.0;
  double power_min = 0.0;  // dB
  double power_max = 0.0;

  PortalBounds() = default;
  PortalBounds(double t_min, double t_max, double f_min, double f_max, double p_min, double p_max)
      : time_min(t_min),
        time_max(t_max),
        freq_min(f_min),
        freq_max(f_max),
        power_min(p_min),
        power_max(p_max) {}
  PortalBounds(const PortalBounds& o) { copy_values(o); }
  PortalBounds& operator=(const PortalBounds& o) {
    if (this != &o) copy_values(o);
    return *this;
  }

 private:
  void copy_values(const PortalBounds& o) {
    time_min = o.time_min;
    time_max = o.time_max;
    freq_min = o.freq_min;
    freq_max = o.freq_max;
    power_min = o.power_min;
    power_max = o.power_max;
  }
};

}  // namespace tolvane_plugins
