#pragma once
// Stand-in for GetFileAttributesW, read with lstat: a symbolic link is a
// reparse point whatever it points at, as a junction or link is there.

#include <cstdint>
#include <expected>
#include <filesystem>

namespace torvex::platform::fs {

inline constexpr std::uint32_t kFileAttributeReadonly = 0x1;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;

/// The attributes of `path`, or the Win32 code of the failure (2: no such
/// file, 3: no such folder on the way, 5: access denied).
std::expected<std::uint32_t, std::uint32_t> get_file_attributes(const std::filesystem::path& path);

}  // namespace torvex::platform::fs
