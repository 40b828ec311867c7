#pragma once
// Error texts in the form the system's file calls report them: the system
// message, a blank and the HRESULT of the Win32 code in parentheses, as in
// "Permission denied (0x80070005)". On Linux the message comes from errno
// and the Win32 code from the nearest errno equivalent.

#include <cstdint>
#include <string>

namespace torvex::platform::fs {

/// The Win32 error code nearest to an errno value (31, ERROR_GEN_FAILURE,
/// for errno values without a counterpart).
std::uint32_t win32_error_from_errno(int errno_value);

/// HRESULT_FROM_WIN32: 0x8007xxxx for a non-zero code.
std::uint32_t hresult_from_win32(std::uint32_t code);

/// The system message of an errno value ("No space left on device").
std::string io_error_text(int errno_value);

/// "<system message> (0x<8 upper-case hex digits>)".
std::string windows_error_text(int errno_value);

}  // namespace torvex::platform::fs
