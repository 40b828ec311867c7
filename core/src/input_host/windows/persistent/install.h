#pragma once
// Writing the protected copies of the collector and the maintenance
// program: the folder created or re-secured, each program written whole
// beside its target and moved over it in one rename, then secured, and the
// installation checked. Only the bootstrap runs these, with the maintenance
// lock held and every collector authorisation paused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"

namespace torvex::input_host::persistent {

inline constexpr std::string_view kProtectedFolderSddl =
    "O:BAG:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)";
inline constexpr std::string_view kProtectedFileSddl =
    "O:BAG:BAD:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;BU)";

/// The two programs the bootstrap carries.
struct HelperImages {
  std::span<const std::uint8_t> collector;
  std::span<const std::uint8_t> maintenance;
};

std::expected<std::filesystem::path, std::string> ensure_protected_directory();
/// Owner, group and protected DACL from `sddl`.
std::expected<void, std::string> apply_protected_sddl(const std::filesystem::path& path,
                                                      std::string_view sddl);
/// Writes "." + name + "." + pid + ".new" in `folder`; its path.
std::expected<std::filesystem::path, std::string> replace_protected_file(
    const std::filesystem::path& folder, std::string_view name,
    std::span<const std::uint8_t> bytes);
std::expected<void, std::string> commit_protected_file(const std::filesystem::path& target,
                                                       const std::filesystem::path& temporary);
/// Legacy tasks removed, the folder ensured, both files replaced, the
/// installation verified.
std::expected<void, std::string> install_protected_helpers(const HelperImages& images,
                                                           platform::clock::Clock& clock);

}  // namespace torvex::input_host::persistent
