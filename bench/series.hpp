#pragma once
// A benchmark's measurements of one kind, with their quantiles (nearest rank) and maximum.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace tolvane::bench {

struct Series {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double at(double q) const {
    if (v.empty()) return 0.0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<size_t>(q * (s.size() - 1) + 0.5))];
  }
  double max() const { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }
};

}  // namespace tolvane::bench
