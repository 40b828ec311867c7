#pragma once
// Simulation control of GetModuleFileNameW (platform/process/process.h):
// the path the running program reports for itself. Without one set, the
// kernel's /proc/self/exe.

#include <filesystem>
#include <optional>

namespace torvex::platform::sim::module_file {

/// This process reports `path` as its own.
void set_path(std::filesystem::path path);
void reset();
std::optional<std::filesystem::path> path();

}  // namespace torvex::platform::sim::module_file
