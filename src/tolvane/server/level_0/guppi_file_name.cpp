/*
 * Accepts only plain single-component names that match the GUPPI raw pattern.
 */
#include "tolvane/server/level_0/guppi_file_name.hpp"

#include <algorithm>
#include <regex>
#include <string>

namespace tolvane {

bool is_guppi_file_name(std::string_view name) {
  static const std::regex kGuppiName("^blc.*_guppi_.*\\.raw(\\.partial)?$");
  if (name.empty() || name == "." || name == "..") return false;
  // Separators are rejected first, since the regex alone accepts "blc1_guppi_x/../y.raw".
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
  return plain && std::regex_match(name.begin(), name.end(), kGuppiName);
}

}  // namespace tolvane
