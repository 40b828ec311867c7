#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/src/log/log.h"

namespace torvex::log {
namespace {

TEST(DebugQuote, EscapesWhatWouldBreakTheLine) {
  struct Case {
    std::string_view input;
    std::string_view quoted;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\x\y)", R"("C:\\x\\y")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"nul\0here"sv, R"("nul\0here")"},
      {"\x01\x1b[31m\x7f", R"("\u{1}\u{1b}[31m\u{7f}")"},
      // C1 control U+0085 (NEXT LINE) is a control too.
      {"x\xc2\x85y", R"("x\u{85}y")"},
      // Printable UTF-8 stays as it is.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae\""},
      // Bytes that are not UTF-8: stray continuation, truncated sequence,
      // overlong '/', encoded surrogate.
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.input), c.quoted) << "input: " << debug_quote(c.input);
  }
}

TEST(Fields, DisplayWritesTextAsIsAndDebugQuotesOnlyStrings) {
  struct Case {
    Field field;
    std::string value;
    bool debug;
  };
  const std::string path = R"(C:\clips\a "b".mp4)";
  const Case cases[] = {
      {display("path", path), R"(C:\clips\a "b".mp4)", false},
      {debug("path", path), R"("C:\\clips\\a \"b\".mp4")", true},
      {display("word", "literal"), "literal", false},
      {debug("word", "literal"), R"("literal")", true},
      {debug("view", std::string_view("v\n")), R"("v\n")", true},
      {display("flag", true), "true", false},
      {debug("flag", false), "false", true},
      {display("count", 42), "42", false},
      {debug("count", -7), "-7", true},
      {display("ratio", 0.5), "0.5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field.value, c.value) << c.field.name;
    EXPECT_EQ(c.field.debug, c.debug) << c.field.name;
  }
}

TEST(Levels, NamesAndParsing) {
  struct Case {
    Level level;
    std::string_view name;
  };
  const Case cases[] = {{Level::Trace, "TRACE"},
                        {Level::Debug, "DEBUG"},
                        {Level::Info, "INFO"},
                        {Level::Warn, "WARN"},
                        {Level::Error, "ERROR"}};
  for (const auto& c : cases) {
    EXPECT_EQ(level_name(c.level), c.name);
    EXPECT_EQ(parse_level(c.name), c.level);
  }
  EXPECT_EQ(parse_level("wArN"), Level::Warn);
  EXPECT_EQ(parse_level("warning"), std::nullopt);
  EXPECT_EQ(parse_level(""), std::nullopt);
}

}  // namespace
}  // namespace torvex::log

namespace torvex::log {
namespace {

TEST(RedactSecrets, CredentialsInAddressesAndHeadersAreReplaced) {
  struct Case {
    std::string_view input;
    std::string_view output;
  };
  const Case cases[] = {
      {"/asset?path=%2Fa.mp4&token=0123456789abcdef0123", "/asset?path=%2Fa.mp4&token=[redacted]"},
      {"http://127.0.0.1:5/#code=00ff00ff00ff00ff&x=1", "http://127.0.0.1:5/#code=[redacted]&x=1"},
      {"Authorization: Bearer eyJhbGciOi.J9-_~+/abc== next",
       "Authorization: Bearer [redacted] next"},
      {"two: token=aaaaaaaaaa; token=bbbbbbbbbb", "two: token=[redacted]; token=[redacted]"},
      // Short values are no credentials, and text without a mark stays.
      {"exit code=3", "exit code=3"},
      {"token=", "token="},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.output) << c.input;
}

TEST(RedactSecrets, EveryEventGoesThroughIt) {
  Capture cap;
  TORVEX_WARN("test", "page error at /asset?token=0123456789abcdef",
              display("url", "http://127.0.0.1:1/asset?path=x&token=0123456789abcdef"));
  auto events = cap.find("page error at /asset?token=[redacted]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(cap.field("page error at /asset?token=[redacted]", "url"),
            "http://127.0.0.1:1/asset?path=x&token=[redacted]");
}

}  // namespace
}  // namespace torvex::log
