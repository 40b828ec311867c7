#pragma once
// Where a Windows path lives on this machine. Paths stay Windows text
// everywhere else; only file access goes through here. A drive path "X:\..."
// or "X:/..." maps below $TORVEX_SIM_DRIVES/x/ with every "\" turned into
// "/"; without that variable no drive exists. Other paths (a file dialog's
// answer) are used as they are. No case folding.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::platform::fs {

/// The local path of `windows_path`; none when it names a drive and no
/// drives are simulated.
std::optional<std::filesystem::path> local_path(std::string_view windows_path);

/// `folder` and `name` joined with one "\" (none added after a separator).
std::string join_windows_path(std::string_view folder, std::string_view name);

}  // namespace torvex::platform::fs
