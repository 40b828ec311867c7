/*
 * Turns an errno value into Windows-style error text in two steps: the errno goes to the nearest
 * Win32 code, and that code is packed into an HRESULT printed after the system message. Nothing is
 * stored here, so callers must pass the errno they saved from the failed call.
 */
#include "platform/fs/windows_error.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace torvex::platform::fs {

std::uint32_t win32_error_from_errno(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    case EROFS:
      return 19;  // ERROR_WRITE_PROTECT
    case EBUSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case EEXIST:
      return 80;  // ERROR_FILE_EXISTS
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    case EFBIG:
      return 223;  // ERROR_FILE_TOO_LARGE
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EIO:
      return 1117;  // ERROR_IO_DEVICE
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

std::uint32_t hresult_from_win32(std::uint32_t code) {
  if (code == 0) return 0;
  // Sets the failure bit and facility 7 above the low 16 bits of the code: EACCES maps to 5, which
  // gives 0x80070005. Zero returned earlier, so success never gains the failure bit.
  return (code & 0x0000FFFFu) | (7u << 16) | 0x80000000u;
}

std::string io_error_text(int errno_value) {
  // The generic category's message is strerror_r's, safe on any thread.
  return std::generic_category().message(errno_value);
}

std::string windows_error_text(int errno_value) {
  return fmt::format("{} (0x{:08X})", io_error_text(errno_value),
                     hresult_from_win32(win32_error_from_errno(errno_value)));
}

}  // namespace torvex::platform::fs
