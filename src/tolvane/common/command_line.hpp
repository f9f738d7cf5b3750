#pragma once
// The programs' command line: one option "h,help". Called by the entries before anything else.
#include <optional>
#include <string>

namespace tolvane {

// Parses argv with cxxopts; the usage names `program` (the command, "tolvane_engine") after
// `description`. Returns the exit code when the program should end now (0 after printing the
// usage for -h/--help; 2 after reporting a malformed or unknown option on standard error), or
// nothing when it should go on.
std::optional<int> handle_command_line(int argc, char** argv, const std::string& program,
                                       const std::string& description,
                                       const std::string& help_description);

}  // namespace tolvane
