#pragma once
// The protected installation: the folder "Torvexd" under Program Files with
// the collector and the maintenance program, and the checks every program
// runs before it trusts them. Paths are built from Program Files at the time
// of the call, never from where the running program lies. Read-only; any
// thread.

#include <expected>
#include <filesystem>
#include <string>

#include "core/src/input_host/windows/persistent/security_rules.h"

namespace torvex::input_host::persistent {

inline constexpr const char* kProtectedFolderName = "Torvexd";
inline constexpr const char* kCollectorFileName = "torvex-input-host.exe";
inline constexpr const char* kMaintenanceFileName = "torvex-input-bootstrap.exe";

using PathResult = std::expected<std::filesystem::path, std::string>;
using Check = std::expected<void, std::string>;

/// FOLDERID_ProgramFiles.
PathResult program_files_dir();
PathResult protected_directory_path();
PathResult protected_collector_path();
PathResult protected_maintenance_program_path();

/// Exists, is no reparse point, and is a folder exactly when one is expected.
Check inspect_protected_path(const std::filesystem::path& path, bool expect_directory);

/// The path's owner and DACL checked for `profile`; failures name the path.
Check verify_path_security(const std::filesystem::path& path, SecurityProfile profile);

/// Program Files and every folder above it, up to the root.
Check verify_program_files_chain();
/// The chain, then the protected folder (protected DACL required).
Check verify_protected_folder();
/// The chain, then the protected folder found before it is re-secured.
Check verify_existing_directory();
/// The protected folder, then the maintenance program.
Check verify_protected_maintenance_program();
/// The protected folder, then both programs: the first failure.
Check verify_protected_installation();

}  // namespace torvex::input_host::persistent
