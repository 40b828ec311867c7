/*
 * Checks the registry that maps a record name to functions for reading that record from JSON text
 * or a parsed value and writing it back in a chosen style. A small Probe record, described by its
 * own RecordDesc, goes into registries local to each test, so those tests leave the shared one
 * alone. The last test fills the shared registry through register_all_records and looks for a
 * sample of names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/src/records/registry.h"
#include "core/src/json/record.h"
#include "core/src/json/text_reader.h"

namespace torvex::records {
namespace {

struct Probe {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
};

}  // namespace
}  // namespace torvex::records

// The specialisation has to stand in a namespace enclosing torvex::json, so the anonymous
// namespace is closed and reopened around it. The order of the tuple is the order in which keys
// are written: name, count, note.
template <>
struct torvex::json::RecordDesc<torvex::records::Probe> {
  using P = torvex::records::Probe;
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields =
      std::make_tuple(json::required("name", &P::name), json::defaulted("count", &P::count),
                      json::optional("note", &P::note));
};

namespace torvex::records {
namespace {

TEST(Registry, EntryReadsTextAndValuesAndWritesBothStyles) {
  Registry reg;
  reg.add<Probe>("Probe");
  const RecordEntry* e = reg.find("Probe");
  ASSERT_NE(e, nullptr);

  // The unknown key is skipped whatever its value, and the two absent keys are filled in and
  // written out as 0 and null.
  auto compact = e->read_text(R"({"extra":[1],"name":"a"})", json::Style::Compact);
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ(*compact, R"({"name":"a","count":0,"note":null})");
  auto pretty = e->read_text(R"({"name":"a","count":3})", json::Style::Indented);
  ASSERT_TRUE(pretty) << pretty.error();
  EXPECT_EQ(*pretty, "{\n  \"name\": \"a\",\n  \"count\": 3,\n  \"note\": null\n}");

  // The two readers keep their own failure texts: position only from text.
  auto bad_text = e->read_text(R"({"count":1})", json::Style::Compact);
  ASSERT_FALSE(bad_text);
  // Column 11 is the closing brace of the 11-byte input: a missing key is known only once the
  // object ends.
  EXPECT_EQ(bad_text.error(), "missing field `name` at line 1 column 11");
  auto value = json::parse(R"({"name":"a","count":-1})");
  ASSERT_TRUE(value);
  auto bad_value = e->read_value(*value, json::Style::Compact);
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error(), "invalid value: integer `-1`, expected u32");

  // A record added without a factory has an empty defaults function, so callers must test it
  // before calling. Lookup is case-sensitive.
  EXPECT_FALSE(e->defaults);
  EXPECT_EQ(reg.find("probe"), nullptr);
}

TEST(Registry, DefaultsAreValueInitialisedOrFromTheFactory) {
  Registry reg;
  reg.add_with_defaults<Probe>("Plain", [] { return Probe{}; });
  reg.add_with_defaults<Probe>("Made", [] { return Probe{"x", 2, "n"}; });
  // Fatal on purpose, since the next line calls the function.
  ASSERT_TRUE(reg.find("Plain")->defaults);
  EXPECT_EQ(*reg.find("Plain")->defaults(json::Style::Compact),
            R"({"name":"","count":0,"note":null})");
  EXPECT_EQ(*reg.find("Made")->defaults(json::Style::Indented),
            "{\n  \"name\": \"x\",\n  \"count\": 2,\n  \"note\": \"n\"\n}");
}

TEST(Registry, AddingANameAgainReplacesIt) {
  Registry reg;
  reg.add<Probe>("B");
  reg.add<Probe>("A");
  reg.add_with_defaults<Probe>("B", [] { return Probe{}; });
  // Names come back sorted, not in the order added, and B is listed once although it was added
  // twice.
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(reg.find("B")->defaults);
}

TEST(Registry, AllRecordsRegisterOnceEachAndRead) {
  register_all_records();
  const auto first = registry().names();
  register_all_records();
  // Registering again replaces entries under the same names, so a second call is harmless.
  EXPECT_EQ(registry().names(), first);
  for (const char* name : {"TimeTuple", "Uuid", "CloudSyncJobState", "ClipVisibility",
                           "InstalledGameKind", "EncoderPreference"}) {
    EXPECT_TRUE(std::ranges::find(first, name) != first.end()) << name;
  }
  // Day 366 is valid here because 2024 is a leap year.
  auto t = registry()
               .find("TimeTuple")
               ->read_text("[2024,366,23,59,59,999999999,0,0,0]", json::Style::Compact);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, "[2024,366,23,59,59,999999999,0,0,0]");
}

}  // namespace
}  // namespace torvex::records
