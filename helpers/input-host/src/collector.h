#pragma once
// The collector program: reads its command line, then runs one session for
// its owner and ends. It prints nothing; every end is exit code 1.

namespace torvex::input_host {

inline constexpr int kCollectorExitCode = 1;

/// The whole program; returns the exit code.
int collector_main();

}  // namespace torvex::input_host
