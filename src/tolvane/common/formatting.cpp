#include "tolvane/common/formatting.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tolvane {

namespace {

std::string strftime_utc(double t, const char* pattern) {
  const std::time_t whole = static_cast<std::time_t>(t);
  std::tm parts{};
  if (gmtime_r(&whole, &parts) == nullptr) return {};
  char buffer[80];
  const size_t n = std::strftime(buffer, sizeof(buffer), pattern, &parts);
  return std::string(buffer, n);
}

}  // namespace

std::string format_date(double t) { return strftime_utc(t, "%x"); }

std::string format_time(double t) { return strftime_utc(t, "%r"); }

std::string format_utc_datetime(double t) {
  return fmt::format("{} UTC", strftime_utc(t, "%Y-%m-%d %H:%M:%S"));
}

std::string format_frequency(double f) {
  if (f < 1000.0) return fmt::format("{:1.3f} Hz", f);
  if (f < 1000000.0) return fmt::format("{:1.3f} kHz", f * 0.001);
  if (f < 1000000000.0) return fmt::format("{:1.3f} MHz", f * 1e-6);
  return fmt::format("{:1.3f} GHz", f * 1e-9);
}

}  // namespace tolvane
