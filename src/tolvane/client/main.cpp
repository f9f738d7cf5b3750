// Tolvane Explorer: the "GUI client" that views, tags and listens to collections.
#include "tolvane/common/command_line.hpp"
#include "tolvane/common/platform.hpp"

int main(int argc, char** argv) {
  tolvane::ignore_broken_pipe_signal();
  if (auto exit_code = tolvane::handle_command_line(argc, argv, "GUI client", "Print usage")) {
    return *exit_code;
  }
  return 0;
}
