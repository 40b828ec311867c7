#pragma once
// SetThreadErrorMode stand-in: the calling thread's error mode, which decides
// whether a failed library load would show a system dialog.

#include <cstdint>

namespace torvex::platform::win32 {

inline constexpr std::uint32_t kSemFailCriticalErrors = 0x0001;
inline constexpr std::uint32_t kSemNoOpenFileErrorBox = 0x8000;

/// Sets the calling thread's mode and returns the previous one.
std::uint32_t set_thread_error_mode(std::uint32_t mode);
std::uint32_t thread_error_mode();

}  // namespace torvex::platform::win32
