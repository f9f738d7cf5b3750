#pragma once
// The one place where the programs meet the operating system: share directory, free memory,
// opening links and process-wide signal set-up. Everything here is callable from any thread.
#include <filesystem>
#include <string>

namespace tolvane {

// The per-user share directory: TOLVANE_SHARE unchanged when set, else $APPDATA/tolvane, else
// $XDG_DATA_HOME/tolvane (absolute values only), else $HOME/.local/share/tolvane. Throws
// std::runtime_error when none of them applies. The result is absolute and normalised, except
// that a TOLVANE_SHARE value is taken as it stands.
std::filesystem::path get_default_share_path();

// Available physical memory in units of 1e9 bytes (MemAvailable of /proc/meminfo, else sysinfo).
double get_available_memory_gb();

// True for the links the programs may hand to the desktop: http, https and mailto.
bool is_openable_link(const std::string& url);

// Opens an http, https or mailto link with xdg-open, started with an argument vector (never a
// shell). Returns false, after logging, when the link is refused or the program cannot start.
// Never throws; the child is reaped on a detached thread.
bool open_link(const std::string& url);

// Process start-up: a write to a closed socket or pipe returns EPIPE instead of killing us.
void ignore_broken_pipe_signal();

}  // namespace tolvane
