#pragma once
// UUIDs of version 7 (time-ordered): 48 bits of Unix milliseconds, then
// random bits from the system's cryptographic source.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace torvex::base {

/// A 16-byte UUID in network byte order.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  /// Lower-case hyphenated form, 36 characters ("0190a6e2-...").
  std::string to_string() const;

  auto operator<=>(const Uuid&) const = default;
};

/// A new version 7 UUID stamped with the default clock's wall time.
/// Aborts the process when the random source fails: no sound id can be made.
Uuid uuid_v7();

/// A new version 7 UUID stamped with `unix_ms` (its low 48 bits).
Uuid uuid_v7_at(std::uint64_t unix_ms);

}  // namespace torvex::base
