#include "app/src/events/frontend_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/src/json/record.h"

namespace torvex::events {
namespace {

// Keys declared out of alphabetical order, to tell direct from replayed.
struct Notice {
  std::string message;
  std::string game;
};

}  // namespace
}  // namespace torvex::events

template <>
struct torvex::json::RecordDesc<torvex::events::Notice> {
  static constexpr std::string_view name = "Notice";
  static constexpr auto fields =
      std::make_tuple(json::required("message", &torvex::events::Notice::message),
                      json::required("game", &torvex::events::Notice::game));
};

namespace torvex::events {
namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;
  std::atomic<bool> window{true};

  Shell shell() {
    return Shell{[this](std::string_view e, const std::string& p) {
                   std::lock_guard lock(mutex);
                   sent.emplace_back(std::string(e), p);
                 },
                 [this] { return window.load(); }};
  }
};

TEST(FrontendEventsTest, QueuedNoticesReplayNewestThirtyTwoOldestFirstWithSortedKeys) {
  Recorder rec;
  FrontendEvents events(rec.shell());
  for (int i = 0; i < 40; ++i) {
    events.emit_when_ready("torvex://clip-save-failed", Notice{"failed " + std::to_string(i), "g"});
  }
  EXPECT_TRUE(rec.sent.empty());
  EXPECT_EQ(events.pending_count(), 32u);
  events.mark_frontend_ready();
  ASSERT_EQ(rec.sent.size(), 32u);
  EXPECT_EQ(rec.sent.front().second, R"({"game":"g","message":"failed 8"})");
  EXPECT_EQ(rec.sent.back().second, R"({"game":"g","message":"failed 39"})");
  // Ready now: emitted at once, in the record's own key order.
  events.emit_when_ready("torvex://needs-admin", Notice{"m", "x"});
  EXPECT_EQ(rec.sent.back().second, R"({"message":"m","game":"x"})");
  // A second ui_ready has nothing left to replay.
  auto before = rec.sent.size();
  events.mark_frontend_ready();
  EXPECT_EQ(rec.sent.size(), before);
}

TEST(FrontendEventsTest, DirectEventsAreNotHeldAndMissingWindowQueuesEvenWhenReady) {
  Recorder rec;
  FrontendEvents events(rec.shell());
  events.emit("torvex://recording-status", json::Value::object());
  ASSERT_EQ(rec.sent.size(), 1u);
  events.mark_frontend_ready();
  EXPECT_EQ(rec.sent.size(), 1u);  // the status is not replayed

  // The hidden window was destroyed: a sign-in result waits for the new one.
  rec.window = false;
  events.mark_frontend_unloaded();
  events.emit_when_ready("torvex://oauth-callback", json::Value::object());
  EXPECT_EQ(rec.sent.size(), 1u);
  rec.window = true;
  events.mark_frontend_ready();
  ASSERT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(rec.sent[1].first, "torvex://oauth-callback");
}

TEST(FrontendEventsTest, EmitFailureDoesNotStopTheReplay) {
  std::vector<std::string> got;
  FrontendEvents events(Shell{[&](std::string_view, const std::string& p) {
                                if (p == "1") throw std::runtime_error("webview gone");
                                got.push_back(p);
                              },
                              [] { return true; }});
  for (int i = 0; i < 3; ++i) events.emit_when_ready("e", i);
  events.mark_frontend_ready();
  EXPECT_EQ(got, (std::vector<std::string>{"0", "2"}));
}

// Emitters race ui_ready: every notice arrives exactly once and none is left
// waiting for a ui_ready that will not come.
TEST(FrontendEventsTest, EmittersRacingReadyLoseAndDuplicateNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;  // 32 in all: the bound never drops one
  for (int round = 0; round < 1000; ++round) {
    Recorder rec;
    FrontendEvents events(rec.shell());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) events.emit_when_ready("e", t * 100 + i);
      });
    }
    go = true;
    events.mark_frontend_ready();
    for (auto& th : threads) th.join();
    ASSERT_EQ(events.pending_count(), 0u) << "round " << round;
    std::multiset<std::string> seen;
    for (auto& [e, p] : rec.sent) seen.insert(p);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread)) << "round " << round;
    ASSERT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  }
}

}  // namespace
}  // namespace torvex::events
