#pragma once
// Stand-in for GetNamedSecurityInfoW / SetNamedSecurityInfoW on files. The
// descriptors live in the machine state (platform/sim/machine_state.h),
// keyed by the file's device, inode and birth time: an entry follows its
// file through renames and dies with it, never passing to a new file that
// reuses the name or the inode. A file without an entry reads as a system
// folder does (kSystemFolderSddl): owned by Administrators, not protected,
// so nothing counts as protected until it is given a protected descriptor.
// Failures are scripted through platform/security/sim.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/security/security.h"

namespace torvex::platform::security {

inline constexpr std::string_view kSystemFolderSddl =
    "O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";

/// Owner, group and DACL of the file at `path` (links followed); a Win32
/// code on failure (2 for a missing file).
std::expected<Bytes, std::uint32_t> get_named_security_info(const std::filesystem::path& path);

/// Replaces the descriptor of the file at `path`.
std::expected<void, std::uint32_t> set_named_security_info(const std::filesystem::path& path,
                                                           ByteView descriptor);

/// SetFileSecurityW: replaces the parts named in `information` (owner,
/// group, DACL; a protected DACL with PROTECTED_DACL_SECURITY_INFORMATION)
/// and keeps the others. Fails ("SetFileSecurityW" in
/// platform/sim/fail_calls.h) with a Win32 code.
inline constexpr std::uint32_t kProtectedDaclSecurityInformation = 0x80000000;
std::expected<void, std::uint32_t> set_file_security(const std::filesystem::path& path,
                                                     std::uint32_t information,
                                                     ByteView descriptor);

/// GetSecurityInfo of a kernel object whose stand-in is the open file `fd`
/// ("GetSecurityInfo" failable).
std::expected<Bytes, std::uint32_t> get_security_info(int fd);
/// Gives the kernel object behind `fd` its creator's descriptor.
std::expected<void, std::uint32_t> set_security_info(int fd, ByteView descriptor);

}  // namespace torvex::platform::security
