#pragma once
// The Explorer's logger names. Its main calls register_explorer_loggers once, before anything
// logs and before create_loggers makes the loggers.

namespace tolvane {

// register_common_loggers, then the Explorer's own 41 names (46 in all).
void register_explorer_loggers();

}  // namespace tolvane
