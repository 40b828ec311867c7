#pragma once
// Simulation controls of the known-folders stand-in
// (platform/known_folders/known_folders.h): make a folder query fail as the
// system query can.

#include <optional>

#include "platform/win32/error.h"

namespace torvex::platform::sim::known_folders {

/// While set, resolving Program Files fails with this result.
void fail_program_files(std::optional<win32::Hresult> code);
std::optional<win32::Hresult> program_files_failure();

/// While set, resolving the roaming application-data folder fails.
void fail_roaming(bool fail);

/// While set, resolving the local application-data folder fails.
void fail_local(bool fail);

/// While set, resolving the temporary folder fails.
void fail_temp(bool fail);

/// No simulated failures.
void reset();

bool roaming_fails();
bool local_fails();
bool temp_fails();

}  // namespace torvex::platform::sim::known_folders
