#include "tolvane/common/settings/expand_env_vars.hpp"

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

namespace tolvane {

std::string expand_env_vars(const std::string& input, std::string& output) {
  // Compiled once; a function-local static is initialised thread-safely.
  static const std::regex reference(R"(\$\{([^}]+)\})", std::regex::ECMAScript);
  output = input;
  // The search restarts at the beginning after each substitution, so a value that refers back to
  // itself would never finish: the bound turns such a cycle into a problem line.
  for (int substitutions = 0;; ++substitutions) {
    std::smatch match;
    if (!std::regex_search(output, match, reference)) {
      return {};
    }
    if (substitutions == kMaxEnvSubstitutions) {
      return fmt::format("* Unable to resolve {}. Too many nested references.\n", input);
    }
    const std::string name = match[1].str();
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      return fmt::format("* Unable to resolve {}. {} not found in environment variables.\n", input,
                         name);
    }
    output.replace(static_cast<size_t>(match.position(0)), static_cast<size_t>(match.length(0)),
                   value);
  }
}

}  // namespace tolvane
