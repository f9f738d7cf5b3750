// Tolvane Engine: the "GUI server" that turns GUPPI raw recordings into collections.
#include <iostream>

#include <cxxopts.hpp>

#include "tolvane/common/platform.hpp"

int main(int argc, char** argv) {
  tolvane::ignore_broken_pipe_signal();
  cxxopts::Options options("Tolvane", "GUI server");
  options.add_options()("h,help", "Print help");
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
