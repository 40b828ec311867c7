/*
 * Converts between bytes and padded base64 text. The decoder makes one pass to judge symbols, then
 * checks the length, and only then builds bytes through a bit accumulator; its lookup table is
 * derived from the same alphabet the encoder writes with. Whatever the encoder produces, the
 * decoder accepts.
 */
#include "app/src/commands/library/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace torvex::commands::library {
namespace {

// Outside the range 0 to 63 of real symbol values.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    // Cast to unsigned, since a plain char may be negative and would index before the table.
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr auto kTable = make_table();

std::string symbol_text(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Blanks, control characters and non-ASCII bytes are shown in hex: a space reads 0x20.
  if (u >= 0x21 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("0x{:02X}", u);
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  // Counts at most two "="; a third stays in the body and is refused there as invalid padding.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t body = text.size() - pad;

  for (std::size_t i = 0; i < body; ++i) {
    if (kTable[static_cast<unsigned char>(text[i])] != kInvalid) continue;
    if (text[i] == '=') return std::unexpected(std::string("invalid padding"));
    return std::unexpected(fmt::format("invalid symbol {} at offset {}", symbol_text(text[i]), i));
  }
  if (text.size() % 4 != 0) {
    // One symbol beyond a whole group can never hold a byte; two or three
    // are a group whose "=" are missing.
    if (body % 4 == 1) return std::unexpected(std::string("invalid length"));
    return std::unexpected(std::string("invalid padding"));
  }

  std::string out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    // Older bits may fall off the top, as only the lowest ones are read. "TWE=" gives 19, 22 and
    // 4: after two symbols 12 bits yield "M", after the third 10 bits yield "a", and two zero bits
    // remain. "TWF=" would leave a 1 and is refused.
    acc = (acc << 6) | kTable[static_cast<unsigned char>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over after the last byte must be zero, so each byte string
  // has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(
        fmt::format("invalid last symbol {} at offset {}", symbol_text(text[body - 1]), body - 1));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits, as the decoder demands: "M" becomes "TQ==".
    const std::uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 0x3F]);
    out.push_back(kAlphabet[(n >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace torvex::commands::library
