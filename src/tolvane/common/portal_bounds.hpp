#pragma once
// The time, frequency and power bounds of a view. A value type: copies take the six values and
// get a mutex of their own. Callers that share one instance between threads lock `mutex`; none of
// the operations below takes it. Overlay plug-ins receive this type by reference, so it stays
// header-only and its layout (the mutex first, then the six doubles) is part of their contract.
#include <mutex>
#include <sstream>
#include <string>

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

  // Exact comparison of all six values; a NaN anywhere makes the bounds unequal.
  bool operator==(const PortalBounds& o) const {
    return time_min == o.time_min && time_max == o.time_max && freq_min == o.freq_min &&
           freq_max == o.freq_max && power_min == o.power_min && power_max == o.power_max;
  }
  bool operator!=(const PortalBounds& o) const { return !(*this == o); }

  // `o` lies inside the time and frequency ranges (edges inside); power is ignored.
  bool contains(const PortalBounds& o) const {
    return o.time_min >= time_min && time_max >= o.time_max && o.freq_min >= freq_min &&
           freq_max >= o.freq_max;
  }
  // Same time and frequency ranges: a power-only change needs a recolour, not a new assembly.
  bool same_region(const PortalBounds& o) const {
    return time_min == o.time_min && time_max == o.time_max && freq_min == o.freq_min &&
           freq_max == o.freq_max;
  }
  // Overlap in time and frequency; touching edges overlap.
  bool intersects(const PortalBounds& o) const {
    return !(time_min > o.time_max || o.time_min > time_max || freq_min > o.freq_max ||
             o.freq_min > freq_max);
  }
  // No extent on some axis: bounds that were never set.
  bool is_empty() const {
    return time_min == time_max || freq_min == freq_max || power_min == power_max;
  }
  // "f0-f1 Hz x t0-t1 Sec x p0-p1 dB" in the stream's default notation (6 significant digits),
  // for log lines.
  std::string to_string() const {
    std::ostringstream out;
    out << freq_min << "-" << freq_max << " Hz x " << time_min << "-" << time_max << " Sec x "
        << power_min << "-" << power_max << " dB";
    return out.str();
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
