#pragma once
// SIGINT and SIGTERM ask the Explorer to close: the handlers only set a flag, which the window's
// frame loop turns into a close request, so the program tears down as if the window were closed.
// After the first of them both signals have their default action again: a second one ends a
// teardown that hangs.
// (The audio layer keeps SDL from installing handlers of its own.)
namespace tolvane {

// Installs the handlers; call once from main before the window opens.
void install_close_signal_handlers();
// Whether one of the signals has arrived.
bool close_signal_received();

}  // namespace tolvane
