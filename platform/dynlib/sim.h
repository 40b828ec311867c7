#pragma once
// Simulation controls of the library loader: which folder is the runtime
// folder, and failures of the loader calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/win32/error.h"

namespace torvex::platform::sim::dynlib {

/// Bare names resolve in `folder` from now on; nullopt restores the build
/// setting.
void set_runtime_folder(std::optional<std::filesystem::path> folder);

/// Loading `file_name` fails with Win32 error `code` (0: fails without the
/// system reporting an error) although the file may exist.
void fail_load(const std::string& file_name, std::uint32_t code);
/// GetProcAddress of `entry` fails with `code` (0: no error reported).
void fail_entry(const std::string& entry, std::uint32_t code);
/// FreeLibrary fails with `code` (the module stays loaded).
void fail_free(std::optional<std::uint32_t> code);

/// Loads not yet freed, over all modules.
std::int64_t open_loads();

/// Build-setting folder, no failures.
void reset();

}  // namespace torvex::platform::sim::dynlib
