/*
 * Turns UUID texts into 16 bytes and back. parse_uuid_text picks the spelling by length, strips
 * braces or the URN prefix and hands the rest to parse_simple or parse_hyphenated; the latter
 * checks the groups, joins their digits and ends in parse_simple. The offset passed along is the
 * number of stripped characters, so error positions count from the start of the caller's text.
 */
#include "core/src/json/uuid_text.h"

#include <fmt/format.h>

#include "core/src/json/utf8.h"

namespace torvex::json {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::unexpected<std::string> uuid_error(const std::string& reason) {
  return std::unexpected("UUID parsing failed: " + reason);
}

// First character that is neither a hex digit nor a hyphen, 1-based.
std::unexpected<std::string> bad_character(std::string_view text, std::size_t offset) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (hex(c) < 0 && c != '-') {
      // Quotes the whole UTF-8 sequence, so a multi-byte character is not cut in the message; the
      // minimum of 1 covers a reported length of 0.
      const std::size_t n =
          std::max<std::size_t>(1, utf8_sequence_length(&text[i], text.data() + text.size()));
      return uuid_error(
          fmt::format("invalid character: found `{}` at {}", text.substr(i, n), offset + i + 1));
    }
    ++i;
  }
  return uuid_error(fmt::format("invalid length: found {}", text.size()));
}

Result<UuidBytes> parse_simple(std::string_view digits, std::string_view whole,
                               std::size_t offset) {
  UuidBytes out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int h = hex(digits[i]);
    if (h < 0) return bad_character(whole, offset);
    // The first digit of a pair is shifted up by the second: "a7" gives 0x0a, then 0xa7.
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | h);
  }
  return out;
}

Result<UuidBytes> parse_hyphenated(std::string_view text, std::size_t offset) {
  static constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  std::size_t groups = 1;
  for (char c : text) groups += c == '-';
  // Characters are checked before the group count, so a stray letter is reported as such and not
  // as a wrong shape.
  for (char c : text) {
    if (hex(c) < 0 && c != '-') return bad_character(text, offset);
  }
  if (groups != 5)
    return uuid_error(fmt::format("invalid group count: expected 5, found {}", groups));
  std::string digits;
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    // Four hyphens are certain here, so find cannot return npos for the first four groups.
    const std::size_t end = g < 4 ? text.find('-', start) : text.size();
    const std::size_t len = end - start;
    if (len != kLengths[g]) {
      // Groups are numbered from 0: a first group of seven digits reads "group 0: expected 8,
      // found 7".
      return uuid_error(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                                    kLengths[g], len));
    }
    digits.append(text.substr(start, len));
    start = end + 1;
  }
  return parse_simple(digits, text, offset);
}

}  // namespace

Result<UuidBytes> parse_uuid_text(std::string_view text) {
  switch (text.size()) {
    case 32:
      if (text.find('-') == std::string_view::npos) return parse_simple(text, text, 0);
      return parse_hyphenated(text, 0);
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36), 1);
      break;
    case 45:
      if (text.starts_with("urn:uuid:")) return parse_hyphenated(text.substr(9), 9);
      break;
    default:
      break;
  }
  // The right groups add up to 36 characters (32 digits, 4 hyphens), so at any other length this
  // call only serves to pick the error.
  if (text.find('-') != std::string_view::npos) return parse_hyphenated(text, 0);
  for (char c : text) {
    if (hex(c) < 0) return bad_character(text, 0);
  }
  return uuid_error(fmt::format("invalid length: found {}", text.size()));
}

std::string format_uuid(const UuidBytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Two digits per byte: breaks before bytes 4, 6, 8 and 10 give 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0xF]);
  }
  return s;
}

}  // namespace torvex::json
