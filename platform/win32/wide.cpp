/*
 * Converts between UTF-8 and UTF-16 one code point at a time: decode_utf8 feeds to_wide_nul, and
 * decode_wide feeds append_utf8. Malformed input turns into U+FFFD, except in from_wide_strict,
 * which gives up on the whole text. An embedded 0 passes through towards UTF-16 but ends the text
 * on the way back.
 */
#include "platform/win32/wide.h"

#include <optional>

#include <cstdint>

namespace torvex::platform::win32 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `i`, advancing it; rejects overlong forms,
// surrogates and values past U+10FFFF.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t lead = byte(i);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  // A stray continuation byte such as 0x80, or a lead of 0xF8 and above. Stepping over it keeps
  // the caller's loop moving.
  if (length == 0) {
    ++i;
    return kReplacement;
  }
  if (i + length > text.size()) {
    // A sequence cut off by the end is one bad character, not one per byte.
    ++i;
    while (i < text.size() && (byte(i) & 0xC0) == 0x80) ++i;
    return kReplacement;
  }
  if (length == 1) {
    ++i;
    return lead;
  }
  // Keeps the payload bits of the lead: the mask is 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    std::uint8_t next = byte(i + k);
    if ((next & 0xC0) != 0x80) {
      // Stops at the offending byte so that it is decoded on its own next: E2 41 gives U+FFFD and
      // then "A".
      i += k;
      return kReplacement;
    }
    value = (value << 6) | (next & 0x3F);
  }
  i += length;
  // Smallest value that needs each length. C0 AF decodes to 0x2F, below 0x80, and becomes a single
  // U+FFFD because both bytes are already consumed.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return kReplacement;
  }
  return value;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which decode_wide ensures. U+00E9
// becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string to_wide_nul(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence yields more units than it has bytes.
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode_utf8(text, i);
    if (c >= 0x10000) {
      // U+1F3AE leaves 0xF3AE, which splits into D83C (0xD800 + 0x3C) and DFAE (0xDC00 + 0x3AE).
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  out.push_back(u'\0');
  return out;
}

namespace {

// Up to the first 0; an unpaired surrogate becomes U+FFFD, or fails the
// whole text when `strict`.
std::optional<std::string> decode_wide(std::u16string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size() && text[i] != u'\0'; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // Skips the low half, which would otherwise be read again as unpaired.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) {
        return std::nullopt;
      }
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

// The dereference holds because decode_wide returns nullopt only when strict.
std::string from_wide(std::u16string_view text) { return *decode_wide(text, false); }

std::optional<std::string> from_wide_strict(std::u16string_view text) {
  return decode_wide(text, true);
}

std::u16string to_wide(std::string_view text) {
  auto units = to_wide_nul(text);
  // There is a terminator to remove even for empty text.
  units.pop_back();
  return units;
}

}  // namespace torvex::platform::win32
