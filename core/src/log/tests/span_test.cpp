/*
 * Checks which spans an event carries: those open when it is emitted, outermost first, less any
 * the filter rejected. Each test opens spans, emits events inside and after them, and reads the
 * spans back from the recorded events. Output level and stderr use are shared settings, so the
 * fixture sets them before each test and puts them back afterwards.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/log/log.h"

namespace torvex::log {
namespace {

constexpr const char* kSpanTarget = "torvex_core::log_test";

class SpanTest : public ::testing::Test {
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

std::vector<std::string> span_names(const Event& event) {
  std::vector<std::string> names;
  for (const auto& span : event.spans) names.push_back(span.name);
  return names;
}

TEST_F(SpanTest, EventsCarryEnclosingSpansOutermostFirst) {
  Capture capture;
  TORVEX_INFO(kSpanTarget, "outside");
  {
    Span session(Level::Info, kSpanTarget, "session", {display("id", 3)});
    {
      // This Debug span is expected even though SetUp asks for Info, because a Capture is
      // listening; the next test uses a plain sink and expects a Debug span to be left out.
      Span save(Level::Debug, "torvex_core::save", "save",
                {debug("path", "a.mp4"), display("n", 2)});
      TORVEX_INFO(kSpanTarget, "inside both");
    }
    TORVEX_INFO(kSpanTarget, "inside one");
  }
  TORVEX_INFO(kSpanTarget, "after");

  auto both = capture.find("inside both");
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(span_names(both[0]), (std::vector<std::string>{"session", "save"}));
  const SpanInfo& save = both[0].spans[1];
  EXPECT_EQ(save.target, "torvex_core::save");
  EXPECT_EQ(save.level, Level::Debug);
  ASSERT_EQ(save.fields.size(), 2u);
  // debug() keeps the quotes around a string, while display() gives the bare value, as with the id
  // "3" below.
  EXPECT_EQ(save.fields[0].value, "\"a.mp4\"");
  EXPECT_EQ(both[0].spans[0].fields[0].value, "3");

  EXPECT_EQ(span_names(capture.find("inside one")[0]), (std::vector<std::string>{"session"}));
  EXPECT_TRUE(capture.find("outside")[0].spans.empty());
  EXPECT_TRUE(capture.find("after")[0].spans.empty());
}

TEST_F(SpanTest, SpanRejectedByTheFilterIsNotEntered) {
  std::vector<Event> seen;
  auto id = add_sink([&seen](const Event& e) { seen.push_back(e); });
  {
    Span quiet(Level::Debug, kSpanTarget, "quiet");
    Span loud(Level::Warn, kSpanTarget, "loud");
    TORVEX_INFO(kSpanTarget, "inside");
  }
  // The sink holds a reference to seen, so it is removed before seen goes out of scope.
  remove_sink(id);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(span_names(seen[0]), (std::vector<std::string>{"loud"}));
}

TEST_F(SpanTest, OutOfOrderEndRemovesOnlyItsOwnSpan) {
  Capture capture;
  // Held by pointer so that the outer span can end first; plain scoped objects would end in
  // reverse order.
  auto outer = std::make_unique<Span>(Level::Info, kSpanTarget, "outer");
  auto inner = std::make_unique<Span>(Level::Info, kSpanTarget, "inner");
  outer.reset();  // outlived by the inner span
  TORVEX_INFO(kSpanTarget, "after outer");
  inner.reset();
  TORVEX_INFO(kSpanTarget, "after both");

  // Simply dropping the innermost entry when outer ended would have left "outer" here instead of
  // "inner".
  EXPECT_EQ(span_names(capture.find("after outer")[0]), (std::vector<std::string>{"inner"}));
  EXPECT_TRUE(capture.find("after both")[0].spans.empty());
}

}  // namespace
}  // namespace torvex::log
