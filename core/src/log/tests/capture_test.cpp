#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/log/log.h"

namespace torvex::log {
namespace {

constexpr const char* kCaptureTarget = "torvex_core::log_test";

class CaptureTest : public ::testing::Test {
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

TEST_F(CaptureTest, RecordsEventsWithFieldsAndLooksThemUp) {
  Capture capture;
  TORVEX_TRACE(kCaptureTarget, "clip saved", display("id", 7), debug("path", "/tmp/a b.mp4"));
  TORVEX_WARN(kCaptureTarget, "disk low", display("free", "12 MB"));
  TORVEX_TRACE(kCaptureTarget, "clip saved", display("id", 8));

  auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, Level::Trace);
  EXPECT_EQ(events[0].target, kCaptureTarget);
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[1].name, "path");
  EXPECT_TRUE(events[0].fields[1].debug);

  EXPECT_EQ(capture.find("clip saved").size(), 2u);
  EXPECT_TRUE(capture.find("nothing like it").empty());
  // `field` reads the first matching event only.
  EXPECT_EQ(capture.field("clip saved", "id"), "7");
  EXPECT_EQ(capture.field("clip saved", "path"), "\"/tmp/a b.mp4\"");
  EXPECT_EQ(capture.field("clip saved", "missing"), std::nullopt);
  EXPECT_EQ(capture.field("no such message", "id"), std::nullopt);
}

TEST_F(CaptureTest, NestedCapturesLowerTheFilterUntilTheLastEnds) {
  set_min_level(Level::Warn);
  {
    Capture outer;
    EXPECT_TRUE(enabled(Level::Trace, kCaptureTarget));
    {
      Capture inner;
      TORVEX_TRACE(kCaptureTarget, "both see this");
      EXPECT_EQ(inner.events().size(), 1u);
    }
    // The inner capture ending must not undo the outer one.
    EXPECT_TRUE(enabled(Level::Trace, kCaptureTarget));
    TORVEX_DEBUG(kCaptureTarget, "only outer");
    // A level set during a capture waits for it to end.
    set_min_level(Level::Error);
    EXPECT_TRUE(enabled(Level::Debug, kCaptureTarget));
    EXPECT_EQ(outer.events().size(), 2u);
  }
  EXPECT_FALSE(enabled(Level::Warn, kCaptureTarget));
  EXPECT_TRUE(enabled(Level::Error, kCaptureTarget));
}

TEST_F(CaptureTest, EndingRestoresATargetedFilter) {
  auto filter = Filter::parse("warn,torvex_core::x=debug");
  ASSERT_TRUE(filter);
  set_filter(*filter);
  {
    Capture capture;
    EXPECT_TRUE(enabled(Level::Trace, "other"));
  }
  EXPECT_TRUE(enabled(Level::Debug, "torvex_core::x::y"));
  EXPECT_FALSE(enabled(Level::Trace, "torvex_core::x::y"));
  EXPECT_FALSE(enabled(Level::Info, "other"));
}

TEST_F(CaptureTest, RecordsEventsOfOtherThreads) {
  Capture capture;
  std::thread worker([] {
    Span span(Level::Info, kCaptureTarget, "worker_span");
    TORVEX_DEBUG(kCaptureTarget, "from worker", display("n", 1));
  });
  worker.join();
  TORVEX_INFO(kCaptureTarget, "from main");

  auto worker_events = capture.find("from worker");
  ASSERT_EQ(worker_events.size(), 1u);
  ASSERT_EQ(worker_events[0].spans.size(), 1u);
  EXPECT_EQ(worker_events[0].spans[0].name, "worker_span");
  // The worker's span belongs to the worker's events only.
  auto main_events = capture.find("from main");
  ASSERT_EQ(main_events.size(), 1u);
  EXPECT_TRUE(main_events[0].spans.empty());
}

TEST_F(CaptureTest, SinksAreCalledInOrderUntilRemoved) {
  std::vector<int> calls;
  auto first = add_sink([&calls](const Event&) { calls.push_back(1); });
  auto second = add_sink([&calls](const Event&) { calls.push_back(2); });
  TORVEX_INFO(kCaptureTarget, "one");
  remove_sink(first);
  remove_sink(first);  // removing twice is harmless
  remove_sink(9'999'999);
  TORVEX_INFO(kCaptureTarget, "two");
  remove_sink(second);
  TORVEX_INFO(kCaptureTarget, "three");
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));
}

TEST_F(CaptureTest, SinksChangeWhileOtherThreadsEmit) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // A capture running alongside must see every event, each whole.
  Capture capture;
  std::atomic<int> finished{0};
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) TORVEX_INFO(kCaptureTarget, "tick", display("i", i));
      finished.fetch_add(1);
    });
  }
  // Churn the sink list for as long as the emitters run.
  std::atomic<int> delivered{0};
  do {
    auto id = add_sink([&delivered](const Event&) { delivered.fetch_add(1); });
    remove_sink(id);
  } while (finished.load() < kThreads);
  for (auto& e : emitters) e.join();

  auto events = capture.events();
  ASSERT_EQ(events.size(), std::size_t{kThreads * kPerThread});
  for (const auto& event : events) {
    EXPECT_EQ(event.message, "tick");
    ASSERT_EQ(event.fields.size(), 1u);
    EXPECT_EQ(event.fields[0].name, "i");
  }
}

}  // namespace
}  // namespace torvex::log
