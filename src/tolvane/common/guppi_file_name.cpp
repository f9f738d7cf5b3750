#include "tolvane/common/guppi_file_name.hpp"

#include <regex>

#include "tolvane/common/formatting.hpp"

namespace tolvane {

bool is_guppi_file_name(const std::string& name) {
  static const std::regex pattern(R"(^blc.*_guppi_.*\.raw(\.partial)?$)");
  return std::regex_match(name, pattern);
}

bool is_plain_guppi_file_name(const std::string& name) {
  return is_valid_utf8(name) && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && is_guppi_file_name(name);
}

}  // namespace tolvane
