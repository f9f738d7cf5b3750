#pragma once
// The Engine program's entry: process set-up, loggers, command line, settings, the window and its
// frame loop, and the teardown.
namespace tolvane {

// Returns 0 after a normal run or the help, 2 for a bad command line, and 1 when the window or its
// start-up checks failed (the error is logged and written to standard error, and the loggers and
// settings are released first).
int engine_main(int argc, char** argv);

}  // namespace tolvane
