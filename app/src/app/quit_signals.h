#pragma once
// SIGTERM, SIGINT and SIGHUP (a session's logout, Ctrl+C, a closed
// terminal) take the same road as the tray's Quit: the first one calls
// `quit` on a thread of its own; a second one ends the process at once,
// removing bridge.json first.

#include <functional>

namespace torvex::app {

/// Installs the handlers; call once, early in the main thread.
void install_quit_signals(std::function<void()> quit);

/// From here on a first signal no longer calls `quit` (what it touches is
/// going away; the process is ending anyway); a second still ends it at once.
void stop_quit_signals();

}  // namespace torvex::app
