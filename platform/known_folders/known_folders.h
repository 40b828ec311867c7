#pragma once
// Stand-in for the system's known folders, resolved from the XDG base
// directories: roaming application data is $XDG_CONFIG_HOME (default
// ~/.config), local application data is $XDG_DATA_HOME (default
// ~/.local/share), the temporary folder is the user's private
// "torvexd-temp" under $XDG_RUNTIME_DIR, else "torvexd-temp-<uid>" in $TMPDIR
// (default /tmp). Each query can be made to fail through
// platform/sim/known_folders.h.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/win32/error.h"

namespace torvex::platform::known_folders {

/// The application identifier naming the application's own folders.
std::string_view app_identifier();

/// Roaming application data. Fails when neither $XDG_CONFIG_HOME (absolute)
/// nor $HOME is set.
std::expected<std::filesystem::path, std::string> roaming_app_data();

/// Local application data. Fails when neither $XDG_DATA_HOME (absolute) nor
/// $HOME is set.
std::expected<std::filesystem::path, std::string> local_app_data();

/// roaming_app_data() / app_identifier().
std::expected<std::filesystem::path, std::string> app_data_dir();

/// local_app_data() / app_identifier().
std::expected<std::filesystem::path, std::string> app_local_data_dir();

/// The temporary folder, created with mode 0700 when missing. Refused when it
/// is a link, not a folder, another user's or open to others: in a shared
/// folder another user could plant links or read what is written there.
std::expected<std::filesystem::path, std::string> temp_dir();

/// FOLDERID_ProgramFiles: "program_files" of the machine state
/// (platform/sim/machine_state.h), default "<machine-state folder>/Program
/// Files". An empty path stands for a query that returned no text.
std::expected<std::filesystem::path, win32::Error> program_files();

/// Sets APPDATA and LOCALAPPDATA to the roaming and local folders where they
/// are unset and resolvable, so code reading the environment finds the same
/// places. Call once at start, before other threads run (it uses setenv).
void init_environment();

}  // namespace torvex::platform::known_folders
