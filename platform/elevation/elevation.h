#pragma once
// Stand-in for "does this process run with administrator rights". Elevation
// is simulated, not read from the user id: these machines run everything as
// root, which is not what an elevated token means. A process is elevated
// only when TORVEX_SIM_ELEVATED=1 is in its environment or a test says so
// through platform/sim/elevation.h.

namespace torvex::platform::elevation {

/// True when the process counts as elevated.
bool is_elevated();

}  // namespace torvex::platform::elevation
