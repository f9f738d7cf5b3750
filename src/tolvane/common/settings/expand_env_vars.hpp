#pragma once
// Expansion of ${NAME} references to environment variables in settings paths. Thread-safe.
#include <string>

namespace tolvane {

// Copies `input` into `output` with every ${NAME} reference replaced by the variable's value; a
// reference inside a substituted value is expanded too. Returns an empty text on success, else a
// problem line for the settings' error text: the variable that is not set, or a chain of
// references too long to be anything but a cycle. `output` then holds what was expanded so far.
std::string expand_env_vars(const std::string& input, std::string& output);

// Substitutions made before a chain of references is taken for a cycle.
inline constexpr int kMaxEnvSubstitutions = 64;

}  // namespace tolvane
