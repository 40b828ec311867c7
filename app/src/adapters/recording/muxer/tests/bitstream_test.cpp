/*
 * Checks the byte and bit level tools for H.264 and HEVC streams: finding NAL units between start
 * codes, adding and removing emulation prevention bytes, and reading and writing single bits.
 * Fixed tables written in hex pin down the edge cases. Seeded random input then compares the fast
 * splitter with a plain one kept here, and sends escaped data back through the unescape step.
 */
#include "app/src/adapters/recording/muxer/bitstream.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::hex_bytes;
using test::hex_of;

TEST(SplitNalUnits, StartCodesDelimitUnits) {
  struct Case {
    const char* name;
    const char* input;
    std::vector<std::string> units;
  };
  // The earliest match wins, so a 4-byte code is taken whole and its first zero does not end up in
  // the unit before it. With three zeros or more before the final 01, just the last three belong
  // to the code, and any earlier zero stays in the unit.
  const Case cases[] = {
      {"delimiter then IDR", "00000001 09F0 000001 6588", {"09f0", "6588"}},
      {"bytes before the first code are ignored", "1122 000001 AA", {"aa"}},
      {"no start code", "AABB", {}},
      {"back-to-back codes give no empty unit", "000001 000001 AA", {"aa"}},
      {"a zero before a 4-byte code stays behind", "000001 AA00 00000001 BB", {"aa00", "bb"}},
      {"trailing zeros stay in the last unit", "000001 AA0000", {"aa0000"}},
      {"a code at the very end", "000001 AA 000001", {"aa"}},
      {"a lone start code", "000001", {}},
  };
  for (const auto& c : cases) {
    const Bytes input = hex_bytes(c.input);
    std::vector<std::string> units;
    for (NalRange r : split_nal_units(input)) {
      units.push_back(hex_of(std::span(input).subspan(r.offset, r.size)));
    }
    EXPECT_EQ(units, c.units) << c.name;
  }
}

// The scan rule read literally, one position at a time: the fast scanner
// must find the same units.
std::vector<std::pair<std::size_t, std::size_t>> reference_split(std::span<const std::uint8_t> d) {
  auto find = [&](std::size_t p) -> std::optional<std::pair<std::size_t, std::size_t>> {
    for (;; ++p) {
      // The 3-byte test comes before the length check, so a code in the last three bytes is still
      // found. The position advances only while at least four bytes remain, which keeps the
      // unsigned subtraction from wrapping.
      if (d.size() - p >= 3 && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) return {{p, p + 3}};
      if (d.size() - p < 4) return std::nullopt;
      if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) return {{p, p + 4}};
    }
  };
  std::vector<std::pair<std::size_t, std::size_t>> units;
  auto code = find(0);
  while (code) {
    const std::size_t begin = code->second;
    auto next = find(begin);
    const std::size_t end = next ? next->first : d.size();
    // Back-to-back codes and a code at the very end leave nothing between them, and such empty
    // units are not reported.
    if (end > begin) units.emplace_back(begin, end - begin);
    code = next;
  }
  return units;
}

TEST(SplitNalUnits, AgreesWithTheLiteralScanOnDenseInput) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    Bytes input(rng() % 120);
    // Mostly zeros and ones, so start codes of both lengths, runs of zeros
    // and codes across the 16-byte blocks of the scanner are common.
    for (auto& b : input) {
      const unsigned r = rng() % 8;
      b = static_cast<std::uint8_t>(r < 4 ? 0 : r < 6 ? 1 : rng() % 256);
    }
    std::vector<std::pair<std::size_t, std::size_t>> fast;
    for (NalRange r : split_nal_units(input)) fast.emplace_back(r.offset, r.size);
    ASSERT_EQ(fast, reference_split(input)) << hex_of(input);
  }
}

TEST(EmulationPrevention, UnescapeAndEscapeTables) {
  struct Case {
    const char* escaped;
    const char* rbsp;
  };
  // Each pair holds both ways.
  const Case both_ways[] = {
      {"000003 01", "000001"}, {"000003 00", "000000"}, {"000003 0000 03 02", "00000000 02"},
      {"0000 04", "0000 04"},  {"00 03", "00 03"},
  };
  for (const auto& c : both_ways) {
    EXPECT_EQ(hex_of(unescape_rbsp(hex_bytes(c.escaped))), hex_of(hex_bytes(c.rbsp))) << c.escaped;
    EXPECT_EQ(hex_of(escape_rbsp(hex_bytes(c.rbsp))), hex_of(hex_bytes(c.escaped))) << c.rbsp;
  }
  // A 03 at the end after two zeros is still removed; a lone trailing pair is kept.
  EXPECT_EQ(hex_of(unescape_rbsp(hex_bytes("AA000003"))), "aa0000");
  // Escaping adds no 03 after zeros at the end, so AA 00 00 03 does not survive unescaping and
  // escaping again; it comes back as AA 00 00.
  EXPECT_EQ(hex_of(escape_rbsp(hex_bytes("AA0000"))), "aa0000");
}

TEST(EmulationPrevention, EscapedBytesRoundTripAndHoldNoStartCode) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    Bytes rbsp(rng() % 64);
    // Mostly zeros and small values, where escapes are needed.
    for (auto& b : rbsp) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 256 : rng() % 4);
    const Bytes escaped = escape_rbsp(rbsp);
    EXPECT_EQ(unescape_rbsp(escaped), rbsp);
    // A 03 after two zeros is allowed, since that is the escape itself. Adding to i, and not
    // subtracting from the size, keeps the bound right for outputs shorter than three bytes.
    for (std::size_t i = 0; i + 2 < escaped.size(); ++i) {
      EXPECT_FALSE(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 2)
          << hex_of(escaped);
    }
  }
}

TEST(BitReader, ExpGolombCodes) {
  struct Case {
    std::string bits;  // codes that must fail end exactly at a byte boundary
    std::optional<std::uint64_t> value;
  };
  const std::string zeros63(63, '0');
  const std::string ones63(63, '1');
  // A code is n zeros, a one and n more bits, and its value is the number from the one onwards,
  // minus 1. Eight zeros and 110001101 (397) give 396. With 63 zeros the largest value is 2^64 -
  // 2, so it still fits in 64 bits.
  const Case cases[] = {
      {"1", 0},
      {"010", 1},
      {"011", 2},
      {"00100", 3},
      {"00000000110001101", 396},
      {zeros63 + "1" + ones63, ~std::uint64_t{0} - 1},
      {"0000000011000110", std::nullopt},                 // 396 one bit short
      {std::string(64, '0') + "11111111", std::nullopt},  // a 64th leading zero
      {"00000001", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Padding bits could complete a code that is meant to be cut short, which is why the failing
    // rows already fill whole bytes.
    std::string bits = c.bits;
    while (bits.size() % 8 != 0) bits += '1';
    Bytes bytes(bits.size() / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i) {
      // The first bit of the stream is the highest bit of the first byte.
      if (bits[i] == '1') bytes[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    BitReader reader(bytes);
    EXPECT_EQ(reader.read_ue(), c.value) << c.bits;
  }
}

TEST(BitReader, NeverReadsPastItsData) {
  const Bytes one = {0xA5};
  BitReader reader(one);
  EXPECT_EQ(reader.read_bits(4), 0xAu);
  EXPECT_FALSE(reader.read_bits(5).has_value());
  // Four bits were still unread before the failed 5-bit read, yet a single bit now fails too: a
  // failed read leaves the reader exhausted.
  EXPECT_FALSE(reader.read_bits(1).has_value());
  EXPECT_FALSE(reader.skip_bits(1));
  BitReader empty(std::span<const std::uint8_t>{});
  EXPECT_FALSE(empty.read_ue().has_value());
  // Reading zero bits succeeds even with no data and after a failed read.
  EXPECT_EQ(empty.read_bits(0), 0u);
}

TEST(BitWriter, PadsTheLastByteWithZeros) {
  BitWriter w;
  w.write_bits(0b101, 3);
  w.write_bits(0x1FF, 9);
  EXPECT_EQ(w.bit_count(), 12u);
  // The twelve bits 101 and nine ones fill BF and the upper half of the second byte, and the
  // padding makes that F0. The bit count above leaves the padding out.
  EXPECT_EQ(hex_of(w.bytes()), "bff0");
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
