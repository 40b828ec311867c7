/*
 * Drives records, enumerations and time tuples through both ways of reading: from_text straight
 * from JSON text, and from_value from an already parsed tree. Descriptor specializations tie each
 * C++ type to its keys, defaults and variant texts, and the codec works from those alone. The two
 * readers share most failure wording, but text failures end in a position and tree failures don't,
 * so the tables carry an expectation for each where they differ. Writing is checked by comparing
 * whole output strings.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/src/json/enum_codec.h"
#include "core/src/json/record.h"
#include "core/src/json/time_tuple.h"

namespace torvex::json {
namespace {

// The numeric values index the texts in EnumDesc, so Green, 1, is "green". Reordering the
// enumerators without the texts would change what is read and written.
enum class Color : std::uint8_t { Red, Green, Blue };
enum class Pair : std::uint8_t { Private, Shared };

struct Inner {
  // A required key, as is the level after it. A level over 65535 is refused, not wrapped, which
  // the 70000 row below relies on.
  std::string name;
  std::uint16_t level = 0;
};

// The initializers for b and gain differ on purpose from the defaults in the descriptor, 7 and
// 1.5. A test that sees 7 therefore knows the descriptor's function supplied it and not the member
// initializer.
struct Sample {
  std::string a;
  std::uint32_t b = 0;
  std::optional<std::string> c;
  Color color = Color::Red;
  std::vector<Inner> items;
  bool flag = false;
  float gain = 0;
};

}  // namespace

// The specializations sit between two unnamed namespaces because a template can only be
// specialized in a namespace that encloses it. They also have to come before the first from_text
// or to_text that uses them.
template <>
struct EnumDesc<Color> {
  static constexpr std::array<std::string_view, 3> texts{"red", "green", "blue"};
};
template <>
struct EnumDesc<Pair> {
  static constexpr std::array<std::string_view, 2> texts{"private", "shared"};
};
template <>
struct RecordDesc<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::make_tuple(required("name", &Inner::name), required("level", &Inner::level));
};
template <>
struct RecordDesc<Sample> {
  static constexpr std::string_view name = "Sample";
  // The order here is the order of keys in the output and of elements in the positional array
  // form, so moving an entry changes both. Between them the entries cover each kind of field:
  // required, optional, defaulted with and without a function, one with a second spelling, and one
  // that takes null as well. The unary plus turns a captureless lambda into a plain function
  // pointer.
  static constexpr auto fields = std::make_tuple(
      required("a", &Sample::a),
      defaulted(
          "b", &Sample::b, +[] { return 7u; }),
      optional("c", &Sample::c), required("color", &Sample::color).with_alias("colour"),
      required("items", &Sample::items), defaulted("flag", &Sample::flag),
      defaulted("gain", &Sample::gain, +[] { return 1.5f; }).accept_null());
};

namespace {

// Compact output in declared order. An empty optional is written as null, not left out.
constexpr const char* kFull =
    R"({"a":"x","b":3,"c":null,"color":"green","items":[{"name":"n","level":2}],"flag":true,"gain":0.5})";

TEST(Record, ReadsAndWritesInDeclaredOrder) {
  // The keys come in reverse order with an unknown one among them, whose nested value has to be
  // skipped whole for the keys after it to be read.
  auto s = from_text<Sample>(R"({"gain":0.5,"flag":true,"items":[{"level":2,"name":"n"}],
      "color":"green","unknown":{"deep":[1,2,{"x":null}]},"c":null,"b":3,"a":"x"})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*to_text(*s), kFull);
  // Indented text is not compared itself; it only has to read back to the same record.
  auto pretty = to_text_pretty(*s);
  ASSERT_TRUE(pretty);
  auto back = from_text<Sample>(*pretty);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*to_text(*back), kFull);
}

TEST(Record, MissingKeysTakeDefaultsOrFail) {
  auto s = from_text<Sample>(R"({"a":"x","colour":"blue","items":[]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->b, 7u);
  EXPECT_FALSE(s->c.has_value());
  EXPECT_EQ(s->color, Color::Blue);
  EXPECT_FLOAT_EQ(s->gain, 1.5f);

  auto missing = from_text<Sample>(R"({"items":[],"b":1})");
  ASSERT_FALSE(missing);
  // Absence is known only once the object ends, so the position is that of the closing brace, the
  // 18th byte.
  EXPECT_EQ(missing.error(), "missing field `a` at line 1 column 18");
  auto v = parse(R"({"items":[],"b":1})");
  // A parsed tree keeps no positions, so the message stops after the field name.
  EXPECT_EQ(from_value<Sample>(*v).error(), "missing field `a`");
}

// One table for the rules that both readers share and where they differ.
TEST(Record, FailureTextsOfBothReaders) {
  struct Case {
    std::string input;
    std::string text_error;   // prefix, before " at line"
    std::string value_error;  // exact; empty when the parsed value reads
  };
  // In the positional rows, trailing defaulted fields may be left out: five elements read, and
  // flag and gain take their defaults. An optional field may not be. The length reported is the
  // index of the first field that can't be filled, not the number of elements given: `["x"]` has
  // one element, b at index 1 has a default, c at index 2 has none, so it says 2. Surplus elements
  // fail too, with different wording in each reader.
  const Case cases[] = {
      // Duplicates exist only in text; the parsed value keeps the last.
      {R"({"a":"x","a":"y","color":"red","items":[]})", "duplicate field `a`", ""},
      // An alias and its key in one object are a duplicate in both readers.
      {R"({"a":"x","colour":"red","color":"red","items":[]})", "duplicate field `color`",
       "duplicate field `color`"},
      // null for a defaulted key is a mismatch unless the key accepts it.
      {R"({"a":"x","b":null,"color":"red","items":[]})", "invalid type: null, expected u32",
       "invalid type: null, expected u32"},
      {R"({"a":"x","gain":null,"color":"red","items":[]})", "", ""},
      // Text reports the first bad value in document order, a parsed value the
      // one under the smallest key.
      {R"({"items":5,"a":1,"color":"red"})", "invalid type: integer `5`, expected a sequence",
       "invalid type: integer `1`, expected a string"},
      {R"({"a":"x","b":4294967296,"color":"red","items":[]})",
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"a":"x","b":-1,"color":"red","items":[]})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32"},
      {R"({"a":"x","b":250.0,"color":"red","items":[]})",
       "invalid type: floating point `250.0`, expected u32",
       "invalid type: floating point `250.0`, expected u32"},
      {R"({"a":"x","b":"250","color":"red","items":[]})",
       "invalid type: string \"250\", expected u32", "invalid type: string \"250\", expected u32"},
      {R"({"a":"x","b":18446744073709551616,"color":"red","items":[]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32",
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"({"a":"x","color":"red","items":[{"name":"n"}]})", "missing field `level`",
       "missing field `level`"},
      {R"({"a":"x","color":"red","items":[{"name":"n","level":70000}]})",
       "invalid value: integer `70000`, expected u16",
       "invalid value: integer `70000`, expected u16"},
      {R"({"a":true,"color":"red","items":[]})", "invalid type: boolean `true`, expected a string",
       "invalid type: boolean `true`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample",
       "invalid type: integer `5`, expected struct Sample"},
      {R"("s")", "invalid type: string \"s\", expected struct Sample",
       "invalid type: string \"s\", expected struct Sample"},
      // Enumerations.
      {R"({"a":"x","color":"Red","items":[]})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue`",
       "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"a":"x","color":{"blue":null},"items":[]})", "", ""},
      {R"({"a":"x","color":5,"items":[]})", "expected value",
       "invalid type: integer `5`, expected string or map"},
      {R"({"a":"x","color":{"red":null,"blue":null},"items":[]})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"a":"x","color":{},"items":[]})", "expected value",
       "invalid value: map, expected map with a single key"},
      // Arrays: positional form.
      {R"(["x",1,null,"red",[]])", "", ""},
      {R"(["x",1,null,"red"])", "invalid length 4, expected struct Sample with 7 elements",
       "invalid length 4, expected struct Sample with 7 elements"},
      {R"(["x",1])", "invalid length 2, expected struct Sample with 7 elements",
       "invalid length 2, expected struct Sample with 7 elements"},
      {R"(["x"])", "invalid length 2, expected struct Sample with 7 elements",
       "invalid length 2, expected struct Sample with 7 elements"},
      {R"(["x",1,null,"red",[],true,2.0])", "", ""},
      {R"(["x",1,null,"red",[],true,2.0,9])", "trailing characters",
       "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto t = from_text<Sample>(c.input);
    if (c.text_error.empty()) {
      EXPECT_TRUE(t) << c.input << ": " << t.error();
    } else {
      ASSERT_FALSE(t) << c.input;
      EXPECT_TRUE(t.error().starts_with(c.text_error + " at line 1 column "))
          << c.input << " -> " << t.error();
    }
    auto v = parse(c.input);
    // Each input is valid JSON; what goes wrong is the mapping onto Sample, so parse itself has to
    // succeed.
    ASSERT_TRUE(v) << c.input;
    auto pv = from_value<Sample>(*v);
    if (c.value_error.empty()) {
      EXPECT_TRUE(pv) << c.input << ": " << pv.error();
    } else {
      ASSERT_FALSE(pv) << c.input;
      // Exact comparison also proves that no position was added.
      EXPECT_EQ(pv.error(), c.value_error) << c.input;
    }
  }
}

TEST(Record, DuplicateReadAsValueKeepsTheLast) {
  // The table above only shows that such a tree reads; this checks which of the two values
  // survived.
  auto v = parse(R"({"a":"x","a":"y","color":"red","items":[]})");
  auto s = from_value<Sample>(*v);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->a, "y");
}

TEST(Enum, TwoVariantsAndTheObjectForm) {
  // Two variants are joined with "or", while three or more use the "one of" list seen for Color.
  // Column 8 is the closing quote of the eight-byte text.
  EXPECT_EQ(from_text<Pair>(R"("public")").error(),
            "unknown variant `public`, expected `private` or `shared` at line 1 column 8");
  EXPECT_EQ(*from_text<Pair>(R"({"shared": null})"), Pair::Shared);
  EXPECT_TRUE(from_text<Pair>("5").error().starts_with("expected value"));
  // The object form takes null as its only payload. The first 46 characters are compared, which
  // cuts the message inside its last words.
  EXPECT_EQ(from_text<Pair>(R"({"shared":1})").error().substr(0, 46),
            "invalid type: integer `1`, expected unit varia");
  EXPECT_EQ(*to_text(Pair::Shared), "\"shared\"");
}

TEST(TimeTuple, ReadsChecksAndWrites) {
  struct Case {
    std::string input;
    std::string error;  // prefix; empty = reads
  };
  // Elements are year, day of year, hour, minute, second, nanosecond, then the offset's hour,
  // minute and second. Day 366 passes for 2024, a leap year, and fails for 2025. Values too big
  // for the element's integer type fail earlier and with other wording: hour 24 fits u8 and is out
  // of range, while 256 is an invalid value. A short array names the first element it lacks.
  const Case cases[] = {
      {"[2024,366,23,59,59,999999999,0,0,0]", ""},
      {"[2025,366,0,0,0,0,0,0,0]", "invalid ordinal, expected an in-range value at line 1 column "},
      {"[2025,0,0,0,0,0,0,0,0]", "invalid ordinal, expected an in-range value"},
      {"[10000,1,0,0,0,0,0,0,0]", "invalid year, expected an in-range value"},
      {"[2025,1,24,0,0,0,0,0,0]", "invalid hour, expected an in-range value"},
      {"[2025,1,0,60,0,0,0,0,0]", "invalid minute, expected an in-range value"},
      {"[2025,1,0,0,60,0,0,0,0]", "invalid second, expected an in-range value"},
      {"[2025,1,0,0,0,1000000000,0,0,0]", "invalid nanosecond, expected an in-range value"},
      {"[2025,1,0,0,0,0,26,0,0]", "invalid offset hour, expected an in-range value"},
      {"[2025,1,0,0,0,0,0,60,0]", "invalid offset minute, expected an in-range value"},
      {"[2025,1,0,0,0,0,0,0,128]", "invalid value: integer `128`, expected i8"},
      {"[2025,1,256,0,0,0,0,0,0]", "invalid value: integer `256`, expected u8"},
      {"[2025,1,0,0,0]", "expected nanosecond"},
      {"[]", "expected year"},
      {"[2025]", "expected day of year"},
      {"[2025,1,0,0,0,0,0,0]", "expected offset seconds"},
      {"[2025,1,0,0,0,0,0,0,0,0]", "trailing characters"},
      {"\"2025-01-01T00:00:00Z\"",
       "invalid type: string \"2025-01-01T00:00:00Z\", expected an `OffsetDateTime`"},
      {"{}", "invalid type: map, expected an `OffsetDateTime`"},
  };
  for (const auto& c : cases) {
    auto t = from_text<TimeTuple>(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.input << ": " << t.error();
    } else {
      ASSERT_FALSE(t) << c.input;
      EXPECT_TRUE(t.error().starts_with(c.error)) << c.input << " -> " << t.error();
    }
  }
  // The parts of an offset share one sign, taken from the hours: 5,-30 becomes 5,30, and below
  // -5,30,15 becomes -5,-30,-15.
  auto t = from_text<TimeTuple>("[2025,1,0,0,0,0,5,-30,0]");
  ASSERT_TRUE(t);
  EXPECT_EQ(*to_text(*t), "[2025,1,0,0,0,0,5,30,0]");
  auto neg = from_text<TimeTuple>("[2025,1,0,0,0,0,-5,30,15]");
  ASSERT_TRUE(neg);
  EXPECT_EQ(*to_text(*neg), "[2025,1,0,0,0,0,-5,-30,-15]");
}

TEST(TimeTuple, ConvertsUnixTimes) {
  // 14 December 2026, 06:04:33.5 UTC.
  const auto t = TimeTuple::from_unix_nanos(1'797'228'273'500'000'000);
  // Day 348 is the 334 days up to the end of November plus 14.
  EXPECT_EQ(*to_text(t), "[2026,348,6,4,33,500000000,0,0,0]");
  // The half second is dropped.
  EXPECT_EQ(t.unix_seconds(), 1'797'228'273);
  // One nanosecond before the epoch belongs to the last day of 1969. Division that rounds towards
  // zero would put it in 1970.
  EXPECT_EQ(*to_text(TimeTuple::from_unix_nanos(-1)), "[1969,365,23,59,59,999999999,0,0,0]");
  auto leap = from_text<TimeTuple>("[2024,60,0,0,0,0,0,0,0]");
  // Day 60 of a leap year is 31 + 29, the last day of February; in other years it would be 1
  // March.
  int month = 0, day = 0;
  leap->month_day(month, day);
  EXPECT_EQ(month, 2);
  EXPECT_EQ(day, 29);
}

}  // namespace
}  // namespace torvex::json
