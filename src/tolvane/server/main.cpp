// Tolvane Engine: the "GUI server" that turns GUPPI raw recordings into collections.
#include "tolvane/common/command_line.hpp"
#include "tolvane/common/platform.hpp"

int main(int argc, char** argv) {
  tolvane::ignore_broken_pipe_signal();
  if (auto exit_code = tolvane::handle_command_line(argc, argv, "GUI server", "Print help")) {
    return *exit_code;
  }
  return 0;
}
