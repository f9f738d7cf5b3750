#pragma once
// What the Explorer's test programs share (the windowless ones here and those in tests/gui/).
#include "tolvane/client/explorer_loggers.hpp"
#include "tolvane/common/loggers.hpp"

namespace tolvane::test {

// Registers the Explorer's logger names and creates the loggers, once per program.
inline void ensure_explorer_loggers() {
  static const bool made = [] {
    register_explorer_loggers();
    create_loggers();
    return true;
  }();
  (void)made;
}

}  // namespace tolvane::test
