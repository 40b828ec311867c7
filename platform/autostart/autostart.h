#pragma once
// Stand-in of the shell's autostart service (the login item): whether the
// application starts at sign-in is a flag kept in the file "autostart" of
// the roaming application-data folder. Its reads and writes fail where the
// file stand-in (platform/fs) is told to fail.

#include <expected>
#include <filesystem>
#include <string>

namespace torvex::platform::autostart {

/// Where the flag is kept (written through a temporary beside it).
std::expected<std::filesystem::path, std::string> flag_file();

/// False when the flag was never stored.
std::expected<bool, std::string> is_enabled();
/// Stores the flag; the old one stays whole when the write fails.
std::expected<void, std::string> set_enabled(bool enabled);

}  // namespace torvex::platform::autostart
