#pragma once
// Test support: the process's resident sizes from /proc/self/status, for
// checks that a transfer does not grow memory with its size.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace torvex::test_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

/// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

/// Restarts the peak (VmHWM) from the current resident size and answers
/// that size: the base for a later VmHWM. (VmRSS read apart can already be
/// above a later peak: the kernel adds up resident pages lazily.)
inline std::uint64_t reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmHWM");
}

}  // namespace torvex::test_support
