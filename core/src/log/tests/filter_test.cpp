#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/log/filter.h"
#include "core/src/log/log.h"

namespace torvex::log {
namespace {

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_stderr_output(false);
    set_min_level(Level::Info);
  }
  void TearDown() override {
    set_min_level(Level::Info);
    set_stderr_output(true);
  }
};

struct Check {
  Level level;
  std::string_view target;
  bool passes;
};

TEST(FilterParse, DirectivesDecideByLongestPrefixThenBareLevel) {
  struct Case {
    std::string_view directives;
    std::vector<Check> checks;
  };
  const Case cases[] = {
      {"info", {{Level::Debug, "a", false}, {Level::Info, "a", true}, {Level::Error, "a", true}}},
      {"DEBUG", {{Level::Trace, "x", false}, {Level::Debug, "x", true}}},
      {"info,torvex_core::x=trace",
       {{Level::Trace, "torvex_core::x", true},
        {Level::Trace, "torvex_core::x::y", true},
        {Level::Trace, "torvex_core::y", false},
        {Level::Info, "torvex_core::y", true},
        {Level::Debug, "torvex_core", false}}},
      // Longest prefix wins; with no bare level, unnamed targets get nothing.
      {"torvex_core=debug,torvex_core::db=error",
       {{Level::Warn, "torvex_core::db::query", false},
        {Level::Error, "torvex_core::db", true},
        {Level::Debug, "torvex_core::net", true},
        {Level::Error, "webview", false}}},
      {" warn , torvex_core = trace ,",
       {{Level::Trace, "torvex_core::a", true}, {Level::Info, "x", false}}},
      {"error,info", {{Level::Info, "x", true}}},
      {"a=trace,a=warn", {{Level::Info, "a", false}, {Level::Warn, "a", true}}},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter.has_value()) << c.directives << ": " << filter.error();
    for (const auto& check : c.checks) {
      EXPECT_EQ(filter->allows(check.level, check.target), check.passes)
          << c.directives << " / " << level_name(check.level) << " " << check.target;
    }
  }
}

TEST(FilterParse, FloorIsTheMostVerboseLevelAnyDirectiveAllows) {
  auto plain = Filter::parse("warn");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->floor(), Level::Warn);
  EXPECT_FALSE(plain->by_target());

  auto targeted = Filter::parse("info,torvex_core::x=trace");
  ASSERT_TRUE(targeted);
  EXPECT_EQ(targeted->floor(), Level::Trace);
  EXPECT_TRUE(targeted->by_target());

  auto only_target = Filter::parse("torvex_core=warn");
  ASSERT_TRUE(only_target);
  EXPECT_EQ(only_target->floor(), Level::Warn);
}

TEST(FilterParse, AnyMalformedDirectiveRejectsTheWholeList) {
  const std::string_view cases[] = {
      "",
      " , ",
      "verbose",
      "torvex_core",
      "=debug",
      "torvex_core=",
      "torvex_core=loud",
      "info,bad",
      "x[span]=debug",
      "x{f=1}=debug",
      "a=b=c",
      "two words=info",
  };
  for (auto directives : cases) {
    auto filter = Filter::parse(directives);
    EXPECT_FALSE(filter.has_value()) << '"' << directives << '"';
    // The caller's fallback is the default filter: INFO for every target.
    Filter fallback = filter.value_or(Filter());
    EXPECT_TRUE(fallback.allows(Level::Info, "any"));
    EXPECT_FALSE(fallback.allows(Level::Debug, "any"));
  }
}

TEST_F(FilterTest, DefaultAndMinLevelGateEnabled) {
  EXPECT_TRUE(enabled(Level::Info, "torvex_core::a"));
  EXPECT_FALSE(enabled(Level::Debug, "torvex_core::a"));
  set_min_level(Level::Error);
  EXPECT_FALSE(enabled(Level::Warn, "torvex_core::a"));
  EXPECT_TRUE(enabled(Level::Error, "torvex_core::a"));
  set_min_level(Level::Trace);
  EXPECT_TRUE(enabled(Level::Trace, "torvex_core::a"));
}

TEST_F(FilterTest, InstalledDirectivesApplyPerTarget) {
  auto filter = Filter::parse("warn,torvex_core::hot=trace");
  ASSERT_TRUE(filter);
  set_filter(*filter);
  EXPECT_TRUE(enabled(Level::Trace, "torvex_core::hot::loop"));
  EXPECT_FALSE(enabled(Level::Info, "torvex_core::cold"));
  EXPECT_TRUE(enabled(Level::Warn, "torvex_core::cold"));
  // Back to a plain level: targets no longer matter.
  set_min_level(Level::Info);
  EXPECT_FALSE(enabled(Level::Trace, "torvex_core::hot::loop"));
  EXPECT_TRUE(enabled(Level::Info, "torvex_core::cold"));
}

TEST_F(FilterTest, RejectedEventsNeverBuildTheirFields) {
  int calls = 0;
  auto costly = [&calls] {
    ++calls;
    return calls;
  };
  std::vector<Event> seen;
  auto id = add_sink([&seen](const Event& e) { seen.push_back(e); });

  TORVEX_DEBUG("torvex_core::log_test", "skipped", display("n", costly()));
  TORVEX_TRACE("torvex_core::log_test", "skipped too", debug("n", costly()),
               display("m", costly()));
  EXPECT_EQ(calls, 0);
  TORVEX_INFO("torvex_core::log_test", "kept", display("n", costly()));
  EXPECT_EQ(calls, 1);

  auto filter = Filter::parse("warn,torvex_core::hot=debug");
  ASSERT_TRUE(filter);
  set_filter(*filter);
  TORVEX_DEBUG("torvex_core::cold", "cold", display("n", costly()));
  EXPECT_EQ(calls, 1);
  TORVEX_DEBUG("torvex_core::hot", "hot", display("n", costly()));
  EXPECT_EQ(calls, 2);

  // A direct emit below the filter is dropped as well.
  emit(Level::Trace, "torvex_core::cold", "direct");
  remove_sink(id);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "kept");
  EXPECT_EQ(seen[1].message, "hot");
}

}  // namespace
}  // namespace torvex::log
