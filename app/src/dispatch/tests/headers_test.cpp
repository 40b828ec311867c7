/*
 * Checks how request headers are read: the numeric hints for frame rate and speaker count, the
 * lookup of a plain value, and percent-decoding. The tests are mostly tables of input and expected
 * result, run in a loop with the input as trace text. Malformed input leads to a default, an
 * absent value or replacement text.
 */
#include "app/src/dispatch/headers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace torvex::dispatch {
namespace {

Headers with(std::string name, std::string value) { return {{std::move(name), std::move(value)}}; }

TEST(HeadersTest, FpsDefaultsAndClamps) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t fps;
  };
  // Zero parses and is raised to 1, while text that does not parse gives 60. Spaces are not
  // trimmed, a single plus is accepted, and one above the u32 maximum falls back to 60 instead of
  // wrapping.
  const Case cases[] = {
      {"30", 30},
      {"29.97", 60},
      {"0", 1},
      {"+30", 30},
      {" 30", 60},
      {"30 ", 60},
      {std::nullopt, 60},
      {"", 60},
      {"+", 60},
      {"-5", 60},
      {"4294967295", 4294967295u},
      {"4294967296", 60},
      {"++3", 60},
      {"\x80"
       "30",
       60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    Headers h = c.value ? with("X-FPS", *c.value) : Headers{};
    EXPECT_EQ(header_fps(h), c.fps);
  }
}

TEST(HeadersTest, NumSpeakersOnlyTwoToFour) {
  struct Case {
    std::string value;
    std::optional<std::uint32_t> n;
  };
  // Unlike the frame rate, surrounding spaces and tabs are trimmed here. The last large number is
  // 2^64 + 2, which would also become 2 if it wrapped in 64 bits.
  const Case cases[] = {
      {" 3 ", 3},
      {"2", 2},
      {"+4", 4},
      {"\t4\t", 4},
      {"5", std::nullopt},
      {"1", std::nullopt},
      {"0", std::nullopt},
      {"three", std::nullopt},
      {"", std::nullopt},
      {"3 3", std::nullopt},
      {"-3", std::nullopt},
      {"++3", std::nullopt},
      {"+", std::nullopt},
      {"03", 3},
      // Wrapping into 32 bits would land on 2; an overflow is no hint.
      {"4294967298", std::nullopt},
      {"18446744073709551618", std::nullopt},
      {"a\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(header_num_speakers(with("x-num-speakers", c.value)), c.n);
  }
  EXPECT_EQ(header_num_speakers({}), std::nullopt);
}

TEST(HeadersTest, ValueWithNonVisibleByteCountsAsAbsent) {
  EXPECT_EQ(header_value(with("x-clip-id", "ab\x80"), "x-clip-id"), std::nullopt);
  EXPECT_EQ(header_value(with("x-clip-id", "a\nb"), "x-clip-id"), std::nullopt);
  // A tab inside the value is allowed, and the differently cased name still matches.
  EXPECT_EQ(header_value(with("X-Clip-Id", "a\tb ~"), "x-clip-id"), "a\tb ~");
  EXPECT_EQ(header_value(with("x-clip", "v"), "x-clip-id"), std::nullopt);
}

TEST(HeadersTest, PercentDecoding) {
  struct Case {
    std::string in;
    std::string out;
  };
  // An escape without two hex digits stays as written, so %zz and a trailing % survive. Bytes are
  // decoded before UTF-8 is checked: %E2%82%AC becomes one character, while a lone %FF becomes
  // U+FFFD.
  const Case cases[] = {
      {"a%2Fb%zz%", "a/b%zz%"},
      {"%FF", "\xEF\xBF\xBD"},
      {"C%3A%5Cclips%5Cx%20y.mp4", "C:\\clips\\x y.mp4"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      // A truncated sequence is one replacement, the next byte stays.
      {"%E2%82A",
       "\xEF\xBF\xBD"
       "A"},
      // Encoded surrogates are not UTF-8.
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%4", "%4"},
      {"100%", "100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.out);
  }
}

}  // namespace
}  // namespace torvex::dispatch
