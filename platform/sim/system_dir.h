#pragma once
// The folder of the simulated machine state that every process of a run
// shares (key state, and later elevation and scheduler state): named by
// TORVEX_SIM_SYSTEM_DIR, else "torvexd-sim-system" under $XDG_RUNTIME_DIR,
// else "torvexd-sim-system-<uid>" under $TMPDIR (or /tmp). Thread-safe.

#include <expected>
#include <filesystem>
#include <string>

namespace torvex::platform::sim {

/// The folder, created with mode 0700 when missing. Refused when it is a
/// symbolic link, not a folder, owned by another user or open to others,
/// since another user could then forge the machine state.
std::expected<std::filesystem::path, std::string> system_dir();

}  // namespace torvex::platform::sim
