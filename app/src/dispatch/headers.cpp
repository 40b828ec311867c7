/*
 * Reads typed values from request headers and decodes percent-encoded text. The numeric readers
 * fetch the raw value with header_value(), parse it strictly and then fall back to a default or to
 * no value. Percent decoding works on bytes first and repairs UTF-8 afterwards, because one
 * character may be spread over several escapes.
 */
#include "app/src/dispatch/headers.h"

#include <limits>

#include "core/src/base/text.h"

namespace torvex::dispatch {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = (a[i] >= 'A' && a[i] <= 'Z') ? a[i] + 32 : a[i];
    auto lb = (b[i] >= 'A' && b[i] <= 'Z') ? b[i] + 32 : b[i];
    if (la != lb) return false;
  }
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!iequals(key, name)) continue;
    for (unsigned char c : value) {
      // The first header with this name decides: a bad byte in it ends the search, even if a later
      // duplicate is clean.
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return std::string_view(value);
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      // Narrower bounds on the second byte reject overlong forms here and for F0, and values above
      // U+10FFFF for F4.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= bytes.size()) break;
      auto b = static_cast<unsigned char>(bytes[i + k]);
      auto l = k == 1 ? lo : static_cast<unsigned char>(0x80);
      auto h = k == 1 ? hi : static_cast<unsigned char>(0xBF);
      if (b < l || b > h) break;
    }
    if (k == need + 1) {
      out.append(bytes.substr(i, need + 1));
    } else {
      // One replacement for the longest valid prefix of a sequence.
      out += kReplacement;
    }
    // Skips only the bytes that fitted. E2 82 41 stops at k = 2, gives one U+FFFD, and 41 is then
    // read as "A".
    i += k;
  }
  return out;
}

std::string percent_decode_bytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present, so "100%" stays as it is. Decoded bytes are not scanned again:
    // "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

std::string percent_decode(std::string_view text) { return utf8_lossy(percent_decode_bytes(text)); }

std::optional<std::uint32_t> parse_u32_strict(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v far from 64-bit overflow, however long the text is.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t header_fps(const Headers& headers) {
  auto raw = header_value(headers, "x-fps");
  auto fps = raw ? parse_u32_strict(*raw) : std::nullopt;
  // The value is not trimmed here, so " 30" also gives 60.
  if (!fps) return 60;
  // A zero rate would divide by zero further on.
  return *fps == 0 ? 1 : *fps;
}

std::optional<std::uint32_t> header_num_speakers(const Headers& headers) {
  auto raw = header_value(headers, "x-num-speakers");
  if (!raw) return std::nullopt;
  auto n = parse_u32_strict(base::trim_whitespace(*raw));
  // Out-of-range counts are dropped, not clamped: "5" reads as absent.
  if (!n || *n < 2 || *n > 4) return std::nullopt;
  return n;
}

}  // namespace torvex::dispatch
