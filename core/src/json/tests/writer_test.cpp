/*
 * Pins down the exact bytes the writer produces and checks that the reader accepts them again.
 * Number, string and layout tests compare against literal text, so a change of format shows up as
 * a failure here. The path test covers the one write that can fail, and the last test sends
 * documents through parse, write and parse and compares the trees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/src/json/codec.h"
#include "core/src/json/number_format.h"
#include "core/src/json/writer.h"

namespace torvex::json {
namespace {

// Floats switch to exponent form below 1e-6 and from 1e13 on: 1e-6f and 1e12f are still written
// out in full, 1e-7f and 1e13f are not.
TEST(Writer, F32UsesTheShortestFormWithItsLayout) {
  struct Case {
    float value;
    const char* expected;
  };
  const Case cases[] = {
      {-60.0f, "-60.0"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {0.1f, "0.1"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {3.4028235e38f, "3.4028235e38"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {123.456f, "123.456"},
      {1.17549435e-38f, "1.1754944e-38"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.f32_value(c.value);
    EXPECT_EQ(*w.take(), c.expected) << c.expected;
  }
  // JSON has no spelling for these three values, so they become null.
  for (float v : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::infinity()}) {
    Writer w;
    w.f32_value(v);
    EXPECT_EQ(*w.take(), "null");
  }
}

// The limits for doubles differ from those for floats: 0.00001 and 1e15 stay plain, 1e-6 and 1e16
// do not.
TEST(Writer, F64Layout) {
  EXPECT_EQ(format_f64(250.0), "250.0");
  EXPECT_EQ(format_f64(1e16), "1e16");
  EXPECT_EQ(format_f64(1e15), "1000000000000000.0");
  EXPECT_EQ(format_f64(0.0001), "0.0001");
  EXPECT_EQ(format_f64(0.00001), "0.00001");
  EXPECT_EQ(format_f64(0.000001), "1e-6");
  EXPECT_EQ(format_f64(1.5), "1.5");
}

TEST(Writer, EscapesOnlyQuotesBackslashesAndControls) {
  Writer w;
  w.string_value("\t\"\xc3\xa9\x01\x7f/\\\b\f\n\r");
  EXPECT_EQ(*w.take(), "\"\\t\\\"\xc3\xa9\\u0001\x7f/\\\\\\b\\f\\n\\r\"");
}

TEST(Writer, IndentedFormKeepsEmptyContainersOnOneLine) {
  auto v = parse(R"({"a":{},"b":[],"c":[1,{"d":null}],"e":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v, Style::Indented),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    "
            "}\n  ],\n  \"e\": \"x\"\n}");
  EXPECT_EQ(write(*v), R"({"a":{},"b":[],"c":[1,{"d":null}],"e":"x"})");
  EXPECT_EQ(write(Value::object(), Style::Indented), "{}");
  EXPECT_EQ(write(Value::array(), Style::Indented), "[]");
}

TEST(Writer, NonUtf8PathFailsTheWholeWrite) {
  // The byte 0xff cannot occur in UTF-8, so one bad path must fail the whole list, including the
  // good path before it.
  std::vector<std::filesystem::path> paths{"/tmp/ok.mp4", "/tmp/\xff.mp4"};
  auto text = to_text(paths);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
  auto ok = to_text(std::vector<std::filesystem::path>{"/tmp/\xc3\xa9.mp4"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "[\"/tmp/\xc3\xa9.mp4\"]");
}

TEST(Writer, RoundTripsParsedDocuments) {
  // The integers are the largest unsigned and the smallest signed 64-bit values, which would lose
  // digits if they went through a double.
  const char* docs[] = {
      R"({"a":[1,-2,3.25,true,false,null,"x\u0001y"],"b":{"c":18446744073709551615}})",
      R"([[],{},[[]],-9223372036854775808])",
  };
  for (const char* d : docs) {
    auto v = parse(d);
    ASSERT_TRUE(v) << d;
    auto again = parse(write(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*v, *again) << d;
    auto pretty = parse(write(*v, Style::Indented));
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*v, *pretty);
  }
}

}  // namespace
}  // namespace torvex::json
