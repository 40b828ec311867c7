// The reader and writer skip plain text eight bytes at a time and write free
// values in one pass; these tests hold them to a byte-by-byte model.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/json/codec.h"
#include "core/src/json/record.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/writer.h"

namespace torvex::json {
namespace {

struct Holder {
  std::string name;
  Value free;
  std::vector<Value> more;
};

}  // namespace

template <>
struct RecordDesc<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields =
      std::make_tuple(required("name", &Holder::name), required("free", &Holder::free),
                      required("more", &Holder::more));
};

namespace {

// The escaping rules, one byte at a time.
std::string model_escape(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

// One special piece at every offset of a run long enough to cross several
// eight-byte words, so no word position is left unchecked.
TEST(FastPaths, EveryByteNeedingCareIsSeenAtEveryOffset) {
  const std::string pieces[] = {"\"",
                                "\\",
                                "\x01",
                                "\x1f",
                                "\n",
                                "\x7f",
                                " ",
                                "~",
                                "\xc3\xa9",
                                "\xe6\x97\xa5",
                                "\xf0\x9f\x8e\xae"};
  for (const auto& piece : pieces) {
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string text = std::string(at, 'a') + piece + std::string(19 - at, 'b');
      std::string written;
      append_escaped(written, text);
      ASSERT_EQ(written, model_escape(text)) << "offset " << at;
      auto back = from_text<std::string>(written);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, text) << "offset " << at;
    }
  }
}

TEST(FastPaths, FaultsInLongStringsAreReportedWhereTheyAre) {
  struct Case {
    std::string bad;
    std::string message;
  };
  const Case cases[] = {
      {"\x01", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "invalid unicode code point"},
      {"\xc3(", "invalid unicode code point"},
      {"\xed\xa0\x80", "invalid unicode code point"},
      {"\\x", "invalid escape"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < 18; ++at) {
      // Plain text, then an escape and non-ASCII, then the fault.
      const std::string body = std::string(at, 'a') + "\xc3\xa9" + "\\n" + c.bad + "zzzz";
      auto v = parse("\"" + body + "\"");
      ASSERT_FALSE(v) << at;
      // Columns count bytes: the quote, `at` letters, two of é, two of \n.
      const std::size_t column = 1 + at + 2 + 2 + (c.bad[0] == '\\' ? 2 : 1);
      EXPECT_EQ(v.error(), fmt::format("{} at line 1 column {}", c.message, column)) << at;
    }
  }
  auto cut = parse("\"" + std::string(13, 'a') + "\xe6\x97");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("invalid unicode code point")) << cut.error();
}

TEST(FastPaths, KeysInAnyOrderReadSortedAndTheLastDuplicateWins) {
  auto v = parse(R"({"b":1,"d":2,"a":3,"c":{"y":1,"x":2},"b":4,"e":5,"d":{"z":[]}})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write(*v), R"({"a":3,"b":4,"c":{"x":2,"y":1},"d":{"z":[]},"e":5})");
}

// A free value nested in a record and in lists is indented from where it
// sits, exactly like the rest of the record.
TEST(FastPaths, FreeValuesInsideRecordsFollowTheSurroundingIndent) {
  auto free = parse(R"({"k":[1,{"n":null,"e":{}},[]],"s":"x"})");
  ASSERT_TRUE(free);
  Holder h{"h", *free, {Value(true), *parse("[[2]]"), Value::object()}};
  EXPECT_EQ(*to_text(h),
            R"({"name":"h","free":{"k":[1,{"e":{},"n":null},[]],"s":"x"},"more":[true,[[2]],{}]})");
  EXPECT_EQ(*to_text_pretty(h),
            "{\n"
            "  \"name\": \"h\",\n"
            "  \"free\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      {\n"
            "        \"e\": {},\n"
            "        \"n\": null\n"
            "      },\n"
            "      []\n"
            "    ],\n"
            "    \"s\": \"x\"\n"
            "  },\n"
            "  \"more\": [\n"
            "    true,\n"
            "    [\n"
            "      [\n"
            "        2\n"
            "      ]\n"
            "    ],\n"
            "    {}\n"
            "  ]\n"
            "}");
  // The whole-value writer and the record path agree on the same tree.
  auto as_value = parse(*to_text(h));
  ASSERT_TRUE(as_value);
  Value expected;
  expected["name"] = "h";
  expected["free"] = *free;
  expected["more"] = Value::Array{Value(true), *parse("[[2]]"), Value::object()};
  EXPECT_EQ(*as_value, expected);
  EXPECT_EQ(write(expected, Style::Indented), *to_text_pretty(expected));
}

// Long lists size their text from the first entry; a first entry far longer
// or shorter than the rest must not change a byte, in either style.
TEST(FastPaths, LongListsWriteTheSameBytesWhateverTheirFirstEntry) {
  for (std::size_t n : {63u, 64u, 65u, 1000u}) {
    for (std::size_t first : {0u, 1u, 100'000u}) {
      std::vector<std::string> list;
      std::string compact = "[";
      std::string indented = "[";
      for (std::size_t i = 0; i < n; ++i) {
        list.push_back(i == 0 ? std::string(first, 'f') : fmt::format("e{}", i));
        const std::string quoted = "\"" + list.back() + "\"";
        compact += (i == 0 ? "" : ",") + quoted;
        indented += (i == 0 ? "\n  " : ",\n  ") + quoted;
      }
      compact += "]";
      indented += "\n]";
      EXPECT_EQ(*to_text(list), compact) << n << " " << first;
      EXPECT_EQ(*to_text_pretty(list), indented) << n << " " << first;
    }
  }
}

}  // namespace
}  // namespace torvex::json
