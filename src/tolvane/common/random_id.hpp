#pragma once
#include <string>

namespace tolvane {

// A new random (version 4) UUID as 36 lower-case characters in 8-4-4-4-12 groups.
// Thread-safe.
std::string generate_uuid();

}  // namespace tolvane
