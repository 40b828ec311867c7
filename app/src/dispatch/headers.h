#pragma once
// Request-header readers for the raw-body commands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/dispatch/request.h"

namespace torvex::dispatch {

/// The value of header `name` (ASCII case-insensitive). Absent when missing
/// or when the value holds a byte other than visible ASCII (0x20..0x7E) or tab.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);

/// "%XX" becomes that byte, any other "%" passes through; bytes that are not
/// UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

/// As percent_decode, but the bytes are kept as they are.
std::string percent_decode_bytes(std::string_view text);

/// Replaces each ill-formed UTF-8 sequence with U+FFFD (maximal subparts).
std::string utf8_lossy(std::string_view bytes);

/// A u32 written as digits with one optional leading "+", nothing else.
std::optional<std::uint32_t> parse_u32_strict(std::string_view text);

/// "x-fps": absent or unreadable means 60; 0 means 1.
std::uint32_t header_fps(const Headers& headers);

/// "x-num-speakers": surrounding white space ignored; only 2, 3 or 4 count.
std::optional<std::uint32_t> header_num_speakers(const Headers& headers);

}  // namespace torvex::dispatch
