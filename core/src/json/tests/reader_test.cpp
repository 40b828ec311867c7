/*
 * Feeds literal JSON documents to the text reader and checks either the failure message or the
 * value that comes out. Failures are compared by prefix, so most rows fix the wording and leave
 * the column open. Accepted input is checked through accessors such as as_number, or by writing
 * the value back to text.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/src/json/codec.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/writer.h"

namespace torvex::json {
namespace {

// Syntax failures of the text reader: the text must begin as given and carry
// the position of the fault.
TEST(TextReader, SyntaxFailuresBeginWithTheirText) {
  struct Case {
    std::string input;
    std::string starts_with;
  };
  const Case cases[] = {
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object"},
      {"\"abc", "EOF while parsing a string"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\" 1}", "expected `:`"},
      {"[1 2]", "expected `,` or `]`"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
      {"x", "expected value at line 1 column 1"},
      {"\"\\q\"", "invalid escape"},
      {"\"\\u12G4\"", "invalid escape"},
      {"01", "invalid number"},
      {"-", "EOF while parsing a value"},
      {"-a", "invalid number"},
      {"1.", "EOF while parsing a value"},
      {"1.e5", "invalid number"},
      {"1e", "EOF while parsing a value"},
      {"1e+x", "invalid number"},
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {"\"\xff\"", "invalid unicode code point"},
      {"\"\xc0\xaf\"", "invalid unicode code point"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{1:2}", "key must be a string"},
      {"\"\\ud800\"", "unexpected end of hex escape"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"\"\\ud8", "EOF while parsing a string"},
      {"[1,]", "trailing comma"},
      {"{\"a\":1,}", "trailing comma"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[\n1,\n2\n3]", "expected `,` or `]` at line 4 column 1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_FALSE(v) << c.input;
    EXPECT_TRUE(v.error().starts_with(c.starts_with)) << c.input << " -> " << v.error();
    // Rows that give only the wording still need a position somewhere in the message.
    EXPECT_NE(v.error().find(" at line "), std::string::npos) << v.error();
  }
}

TEST(TextReader, NumbersKeepIntegersApartFromFloats) {
  struct Case {
    std::string input;
    Number expected;
  };
  // Integers stop at 64 bits: UINT64_MAX still reads as pos, one more turns into flt, and so does
  // one below INT64_MIN. An integer has no negative zero, so `-0` is flt too. Underflow is
  // accepted, 1e-400 reading as 0.0, although 1e400 is a failure in the table above.
  const Case cases[] = {
      {"0", Number::pos(0)},
      {"18446744073709551615", Number::pos(UINT64_MAX)},
      {"18446744073709551616", Number::flt(18446744073709551616.0)},
      {"-9223372036854775808", Number::neg(INT64_MIN)},
      {"-9223372036854775809", Number::flt(-9223372036854775809.0)},
      {"-0", Number::flt(-0.0)},
      {"1.5", Number::flt(1.5)},
      {"2E3", Number::flt(2000.0)},
      {"1e-400", Number::flt(0.0)},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_TRUE(v) << c.input << ": " << v.error();
    EXPECT_EQ(v->as_number(), c.expected) << c.input;
  }
}

TEST(TextReader, StringsDecodeEscapesAndSurrogatePairs) {
  // The raw literal hands the backslashes to the parser untouched. The pair d83d, de00 joins to
  // 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, in UTF-8 f0 9f 98 80.
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(TextReader, NestingLimitIs128) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok));
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("recursion limit exceeded")) << v.error();
  // Far deeper input fails the same way, without exhausting the stack.
  auto huge = parse(std::string(100000, '['));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("recursion limit exceeded"));
  // Objects count towards the same limit as arrays. Nothing is closed here, so the depth check
  // must fire before the end of input does.
  auto huge_obj = parse([] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s;
  }());
  ASSERT_FALSE(huge_obj);
  EXPECT_TRUE(huge_obj.error().starts_with("recursion limit exceeded"));
}

TEST(TextReader, ObjectsSortKeysAndKeepTheLastDuplicate) {
  // Keys sort by their decoded bytes: Z (0x5a), a (0x61), b (0x62), then é, whose first byte is
  // 0xc3. The escape comes back as plain UTF-8.
  auto v = parse(R"({"b":1,"a":2,"b":3,"\u00e9":0,"Z":4})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write(*v), "{\"Z\":4,\"a\":2,\"b\":3,\"\xc3\xa9\":0}");
}

TEST(TextReader, ReportsTheLineOfAFaultInAMultiLineDocument) {
  auto v = parse("{\n  \"a\": 1,\n  \"b\": tru\n}");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("at line 3 column"), std::string::npos) << v.error();
}

}  // namespace
}  // namespace torvex::json
