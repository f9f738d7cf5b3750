/*
 * Formats UTC times through gmtime_r and strftime, picks a frequency unit by magnitude, and checks
 * UTF-8 by decoding each multibyte sequence.
 */
#include "tolvane/common/formatting.hpp"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace tolvane {

namespace {

// The cast to time_t truncates toward zero. A time gmtime_r cannot break down gives an empty
// string, and so does a result too long for the 80-byte buffer, because strftime then returns 0.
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
  // Compared before scaling, so 999.9996 Hz prints as "1000.000 Hz" instead of switching to kHz.
  if (f < 1000.0) return fmt::format("{:1.3f} Hz", f);
  if (f < 1000000.0) return fmt::format("{:1.3f} kHz", f * 0.001);
  if (f < 1000000000.0) return fmt::format("{:1.3f} MHz", f * 1e-6);
  return fmt::format("{:1.3f} GHz", f * 1e-9);
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t code = 0;
    uint32_t lowest = 0;  // smallest code point of this length (shorter forms are overlong)
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      code = c & 0x1F;
      lowest = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      code = c & 0x0F;
      lowest = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      code = c & 0x07;
      lowest = 0x10000;
    } else {
      return false;  // a continuation byte where a sequence should start, or 0xF8..0xFF
    }
    // A sequence cut short by the end of the text fails.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), UTF-16 surrogates, and values past
    // U+10FFFF that a four-byte lead can still encode.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace tolvane
