/*
 * Turns one lstat result into attribute bits and a failed one into a Win32 code, with 2 for errno
 * values other than those tested.
 */
#include "platform/fs/file_attributes.h"

#include <sys/stat.h>

#include <cerrno>

namespace torvex::platform::fs {

std::expected<std::uint32_t, std::uint32_t> get_file_attributes(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOTDIR) return std::unexpected(3u);
    if (err == EACCES || err == EPERM) return std::unexpected(5u);
    return std::unexpected(2u);
  }
  if (S_ISLNK(st.st_mode)) return kFileAttributeReparsePoint;
  if (S_ISDIR(st.st_mode)) return kFileAttributeDirectory;
  // A 0444 file gives 0x21, a 0644 file 0x20.
  std::uint32_t attributes = kFileAttributeArchive;
  if ((st.st_mode & 0222) == 0) attributes |= kFileAttributeReadonly;
  return attributes;
}

}  // namespace torvex::platform::fs
