#pragma once
// Simulation control of the elevation stand-in
// (platform/elevation/elevation.h). Without a control set, the environment
// variable TORVEX_SIM_ELEVATED=1 decides.

#include <optional>

namespace torvex::platform::sim::elevation {

/// Makes the process count as elevated (true) or not (false).
void set_elevated(bool elevated);

/// Back to the environment variable.
void reset();

/// The simulated answer, if one is set.
std::optional<bool> simulated_elevated();

}  // namespace torvex::platform::sim::elevation
