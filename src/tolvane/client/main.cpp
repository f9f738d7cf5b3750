// Tolvane Explorer: the "GUI client" that views, tags and listens to collections.
#include <iostream>

#include <cxxopts.hpp>

#include "tolvane/common/platform.hpp"

int main(int argc, char** argv) {
  tolvane::ignore_broken_pipe_signal();
  cxxopts::Options options("Tolvane", "GUI client");
  options.add_options()("h,help", "Print usage");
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
  return 0;
}
