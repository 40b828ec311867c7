#pragma once
// Simulated failure points of the shell: starting the context thread,
// building the context, the setup routine, and starting the program again
// for a relaunch. Set in-process by tests, or for a whole program run
// through TORVEX_SIM_SHELL_FAIL, a comma list of "context-thread",
// "context-build", "setup" and "relaunch". Thread-safe.

namespace torvex::platform::shell {

enum class FailPoint { ContextThread, ContextBuild, Setup, Relaunch };

/// True when `point` must fail now.
bool should_fail(FailPoint point);

/// Sets or clears an in-process failure of `point`.
void set_fail(FailPoint point, bool fail);

/// Clears the in-process failures (the environment still counts).
void reset_fail_points();

}  // namespace torvex::platform::shell
