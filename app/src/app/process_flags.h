#pragma once
// Process-wide flags read across threads: whether the interface is busy (the
// hidden-window unloader waits while it is) and whether the tray's quit asked
// the process to exit.

#include <atomic>

namespace torvex::app {

std::atomic<bool>& ui_busy_flag();
std::atomic<bool>& quit_requested_flag();

}  // namespace torvex::app
