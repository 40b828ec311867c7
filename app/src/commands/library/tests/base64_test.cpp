/*
 * Pins down the base64 pair: which texts `decode_base64` accepts, the exact error for each kind it
 * refuses, and that `encode_base64` produces text it reads back.
 */
#include "app/src/commands/library/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvex::commands::library {
namespace {

TEST(DecodeBase64, AcceptsOnlyCanonicalPaddedStandardText) {
  struct Case {
    const char* text;
    std::expected<std::string, std::string> want;
  };
  using std::unexpected;
  // Canonical means unused bits must be zero. In "QR==" the R is 17, binary 010001; one byte needs
  // just its top two bits, so the low 0001 is refused, while Q, 010000, passes. In "QUJ=" J is
  // 001001 and its last two bits are the spare ones.
  const std::vector<Case> cases = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"+/+/", std::string("\xFB\xFF\xBF")},
      {"QQ", unexpected("invalid padding")},
      {"QUI", unexpected("invalid padding")},
      {"QQ=", unexpected("invalid padding")},
      {"QUJDR", unexpected("invalid length")},
      {"Q===", unexpected("invalid padding")},
      {"QQ==QQ==", unexpected("invalid padding")},
      {"QR==", unexpected("invalid last symbol 'R' at offset 1")},
      {"QUJ=", unexpected("invalid last symbol 'J' at offset 2")},
      {"QU-D", unexpected("invalid symbol '-' at offset 2")},
      {"QU_D", unexpected("invalid symbol '_' at offset 2")},
      {"QUJD\nQUJD", unexpected("invalid symbol 0x0A at offset 4")},
      {"QU D", unexpected("invalid symbol 0x20 at offset 2")},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.want) << c.text;
}

TEST(DecodeBase64, RoundTripsEveryByteValue) {
  std::string bytes;
  // The counter is an int because an 8-bit one would wrap before reaching 256. The 256 bytes make
  // 85 groups of three and one left over, hence the "==" ending.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Standard encoding of 0x00..0xFF, made with `base64 -w0`.
  const std::string encoded =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
      "P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+"
      "AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/"
      "wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  EXPECT_EQ(decode_base64(encoded), bytes);
  EXPECT_EQ(encode_base64(bytes), encoded);
  // Every tail length: no padding, "==" and "=".
  for (const auto* text : {"", "A", "AB", "ABC", "ABCD", "ABCDE"}) {
    EXPECT_EQ(decode_base64(encode_base64(text)), std::string(text)) << text;
  }
  EXPECT_EQ(encode_base64("AB"), "QUI=");
  EXPECT_EQ(encode_base64("A"), "QQ==");
}

}  // namespace
}  // namespace torvex::commands::library
