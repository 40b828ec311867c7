#pragma once
// GUID values of the Windows interfaces and attribute keys.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace torvex::platform::win32 {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  /// Upper-case registry form, "{6BC82762-4E63-4CA4-AA85-1E50F321F6BF}".
  std::string to_string() const;

  auto operator<=>(const Guid&) const = default;
};

}  // namespace torvex::platform::win32
