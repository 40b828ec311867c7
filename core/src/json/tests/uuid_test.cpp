/*
 * Checks how UUIDs travel through JSON: which spellings are accepted, that output has a single
 * form, and how refusals are worded. Most inputs go through both from_text and from_value, which
 * must agree on the id or on the reason, the text reader adding a position. A small record at the
 * end shows the same codec at work inside fields, including an optional one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/json/uuid_codec.h"

namespace torvex::json {
namespace {

struct Owner {
  base::Uuid id;
  std::optional<base::Uuid> parent;
};

}  // namespace

template <>
struct RecordDesc<Owner> {
  static constexpr std::string_view name = "Owner";
  static constexpr auto fields =
      std::make_tuple(required("id", &Owner::id), optional("parent", &Owner::parent));
};

namespace {

// The JSON quotes are part of the constant, so it serves both as input and as the expected output.
constexpr const char* kCanonical = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";

TEST(UuidCodec, EverySpellingWritesBackLowerCaseHyphenated) {
  // Upper and mixed case, braces, the urn:uuid: prefix and 32 bare digits all name the same id.
  const char* spellings[] = {
      "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"",
      "\"67E55044-10B1-426F-9247-BB680E5FE0C8\"",
      "\"{67e55044-10b1-426F-9247-bb680e5fe0c8}\"",
      "\"urn:uuid:67E55044-10b1-426f-9247-bb680e5fe0c8\"",
      "\"67e5504410b1426f9247bb680e5fe0c8\"",
      "\"67E5504410B1426F9247BB680E5FE0C8\"",
  };
  for (const char* s : spellings) {
    auto from_text_id = from_text<base::Uuid>(s);
    ASSERT_TRUE(from_text_id) << s << ": " << from_text_id.error();
    EXPECT_EQ(*to_text(*from_text_id), kCanonical) << s;
    auto from_value_id = from_value<base::Uuid>(*parse(s));
    ASSERT_TRUE(from_value_id) << s << ": " << from_value_id.error();
    EXPECT_EQ(*from_value_id, *from_text_id) << s;
  }
  const base::Uuid id = *from_text<base::Uuid>(kCanonical);
  // Bytes are stored in the order they are written: the first digit pair is byte 0 and the last is
  // byte 15.
  EXPECT_EQ(id.bytes[0], 0x67);
  EXPECT_EQ(id.bytes[15], 0xc8);
}

TEST(UuidCodec, OtherJsonKindsAreTypeErrors) {
  struct Case {
    const char* input;
    std::string found;
  };
  // An array holding a valid UUID string is still refused; the codec doesn't look inside
  // containers.
  const Case cases[] = {
      {"5", "integer `5`"},
      {"null", "null"},
      {"[\"67e55044-10b1-426f-9247-bb680e5fe0c8\"]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    const std::string expected = "invalid type: " + c.found + ", expected a formatted UUID string";
    auto v = from_value<base::Uuid>(*parse(c.input));
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error(), expected);
    auto t = from_text<base::Uuid>(c.input);
    ASSERT_FALSE(t) << c.input;
    EXPECT_TRUE(t.error().starts_with(expected + " at line 1 column ")) << t.error();
  }
}

TEST(UuidCodec, BadTextsFailWithTheParsingReason) {
  // Counting digits or characters is not enough: the group-length row and the one with a final
  // hyphen both have 32 digits and 36 characters, and only the hyphen positions are wrong. The
  // prefix must be lower case and followed by the hyphenated form, and surrounding blanks are not
  // trimmed.
  const std::vector<std::string> texts = {
      "",
      "67e55044",
      "67e5504410b1426f9247bb680e5fe0c",              // 31 digits
      "67e5504410b1426f9247bb680e5fe0c8a",            // 33 digits
      "67e55044-10b1-426f-9247-bb680e5fe0cg",         // not a hex digit
      "67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9",  // non-ASCII, 37 bytes
      "67e5504-410b1-426f-9247-bb680e5fe0c8",         // group lengths
      "67e55044-10b1-426f-9247bb680e5fe0c8-",         // hyphen at the end
      "67e55044-10b1-426f-9247-bb68-0e5fe0c8",        // six groups
      "67e55044--10b1-426f-9247-bb680e5fe0c",         // empty group
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",        // unclosed brace
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const auto& t : texts) {
    // Built directly as a string value, so the text reaches the codec without passing through the
    // JSON reader.
    Value v(t);
    auto id = from_value<base::Uuid>(v);
    ASSERT_FALSE(id) << t;
    EXPECT_TRUE(id.error().starts_with("UUID parsing failed: ")) << t << " -> " << id.error();
    EXPECT_EQ(id.error().find(" at line "), std::string::npos) << id.error();
    // Through text the same reason, then the position.
    auto via_text = from_text<base::Uuid>(write(v));
    ASSERT_FALSE(via_text) << t;
    // Prefixing with the whole first message proves that both readers give the same reason, not
    // just the same opening words.
    EXPECT_TRUE(via_text.error().starts_with(id.error() + " at line 1 column "))
        << via_text.error();
  }
}

TEST(UuidCodec, FieldsOfRecordsReadAndWriteAsUuids) {
  // The parent comes first, in braces and upper case, yet the output follows the declared order
  // and the canonical spelling.
  auto o = from_text<Owner>(
      R"({"parent":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","id":"67e5504410b1426f9247bb680e5fe0c8"})");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(
      *to_text(*o),
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","parent":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  // The failure starts with the codec's own reason, with no field name in front.
  auto bad = from_text<Owner>(R"({"id":"67e55044-10b1-426f-9247"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("UUID parsing failed: ")) << bad.error();
  // For an optional field null means no id, whereas the bare codec above treats null as a type
  // error.
  auto null_parent = from_text<Owner>(R"({"id":"67e5504410b1426f9247bb680e5fe0c8","parent":null})");
  ASSERT_TRUE(null_parent) << null_parent.error();
  EXPECT_FALSE(null_parent->parent);
}

}  // namespace
}  // namespace torvex::json
