#include "tolvane/common/guppi_file_name.hpp"

#include <algorithm>

#include "tolvane/common/formatting.hpp"

namespace tolvane {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool is_guppi_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxGuppiFileNameBytes || name == "." || name == ".." ||
      !is_valid_utf8(name)) {
    return false;
  }
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
  if (!plain || name.substr(0, 3) != "blc") return false;
  // A scan rather than a regular expression: the library's matcher recurses once per character
  // and overflows the stack on the long names a hostile list may hold.
  size_t suffix = 0;
  if (ends_with(name, ".raw.partial")) {
    suffix = name.size() - 12;
  } else if (ends_with(name, ".raw")) {
    suffix = name.size() - 4;
  } else {
    return false;
  }
  const size_t guppi = name.find("_guppi_", 3);
  return guppi != std::string_view::npos && guppi + 7 <= suffix;
}

}  // namespace tolvane
