#pragma once
// Simulation controls of the file security stand-in
// (platform/security/named_security.h).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::platform::sim::security {

/// While set, GetNamedSecurityInfoW fails with this Win32 code.
void fail_get_named(std::optional<std::uint32_t> code);

/// Gives the file at `path` the descriptor of `sddl` (or of descriptor
/// bytes in hex when the text holds no colon, for crafted descriptors).
std::expected<void, std::string> set_path_descriptor(const std::filesystem::path& path,
                                                     std::string_view sddl_or_hex);

/// No simulated failures.
void reset();

}  // namespace torvex::platform::sim::security
