#pragma once
// UTF-8 checks shared by the reader (strings must be UTF-8) and the path
// writer (a path that is not UTF-8 cannot be written).

#include <cstddef>
#include <string_view>

namespace torvex::json {

/// Length of the well-formed UTF-8 sequence starting at `p` (1 to 4), or 0
/// when the bytes there are not one (overlong forms and surrogates included).
/// Inline: the string reader calls it for every non-ASCII character.
inline std::size_t utf8_sequence_length(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const auto avail = static_cast<std::size_t>(end - p);
  if (avail == 0) return 0;
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[1] >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view text);

}  // namespace torvex::json
