#pragma once
// Process start-up and run: the managed states and shell services in order,
// the context on its large-stack thread, the build (setup and the bridge)
// and the main-thread event loop, which ends the process.

#include "app/src/app/app_handle.h"
#include "platform/shell/event_loop.h"

namespace torvex::app {

/// The log line of a refused last-window exit request.
inline constexpr std::string_view kStayingAliveText =
    "last window closed; staying alive in the tray";

/// Runs the application on the main thread; returns the exit code the
/// event loop ended with. A failed build stops the process instead.
int run();

/// The run-event handler: the exit event runs the shutdown hooks; an exit
/// request without a code (no window left) is refused; one with a code
/// goes ahead. Main thread.
void handle_run_event(const AppHandle& app, const platform::shell::RunEvent& event,
                      platform::shell::ExitRequestApi& api);

}  // namespace torvex::app
