/*
 * Builds a cxxopts parser with only a help option and turns the parse outcome into an exit code,
 * or into a signal to go on.
 */
#include "tolvane/common/command_line.hpp"

#include <iostream>

#include <cxxopts.hpp>

namespace tolvane {

std::optional<int> handle_command_line(int argc, char** argv, const std::string& program,
                                       const std::string& description,
                                       const std::string& help_description) {
  cxxopts::Options options(program, description);
  options.add_options()("h,help", help_description);
  // cxxopts throws on an unknown or malformed option; the catch prints the message and the usage
  // and gives 2.
  try {
    const auto result = options.parse(argc, argv);
    if (result.count("help") > 0) {
      std::cout << options.help() << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << options.help() << std::endl;
    return 2;
  }
  return std::nullopt;
}

}  // namespace tolvane
