// Async command bodies run on a pool of their own: four bodies that hold
// their threads leave the bridge's network threads free, and stopping the
// runtime drops queued bodies, joins running ones and keeps serving what a
// running body waits for until it is done.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/bridge/bridge.h"
#include "app/src/bridge/tests/http_client.h"
#include "app/src/dispatch/dispatcher.h"

namespace torvex::bridge {
namespace {

using namespace std::chrono_literals;
using testing::kToken;

// A count that threads raise and others wait on.
class Count {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      ++value_;
    }
    changed_.notify_all();
  }
  /// False when `at_least` was not reached within `bound` (a failure guard,
  /// not a pause: the wait ends as soon as the count is there).
  bool wait_for(int at_least, std::chrono::milliseconds bound = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return value_ >= at_least; });
  }
  int value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int value_ = 0;
};

TEST(CommandPool, HeavyBodiesLeaveTheNetworkThreadsFree) {
  Runtime runtime;
  Count started, released, finished;
  dispatch::CommandTable table;
  // Holds its thread until the test lets it go, as a long encode does.
  table.add(dispatch::command("heavy", dispatch::Mode::Async, [&] {
    started.raise();
    released.wait_for(1, 60s);
    finished.raise();
    return std::string("done");
  }));
  dispatch::Context context;
  dispatch::Spawn spawn = [&runtime](std::function<void()> task) {
    runtime.spawn_command(std::move(task));
  };
  BridgeOptions options;
  options.token = std::string(kToken);
  options.scope = std::make_shared<AssetScope>();
  options.on_command = [&](dispatch::Request request) {
    dispatch::dispatch_command(table, context, spawn, std::move(request));
  };
  auto bridge = Bridge::start(runtime, std::move(options));
  ASSERT_TRUE(bridge) << bridge.error();
  const auto port = (*bridge)->port();

  std::vector<std::future<testing::HttpResponse>> heavy;
  for (int i = 0; i < 4; ++i) {
    heavy.push_back(std::async(std::launch::async,
                               [port] { return testing::ipc(port, kToken, "heavy", "{}"); }));
  }
  ASSERT_TRUE(started.wait_for(4)) << "the heavy bodies did not all start";

  const auto before = std::chrono::steady_clock::now();
  auto page = testing::http({"GET", fmt::format("http://127.0.0.1:{}/", port)});
  const auto took = std::chrono::steady_clock::now() - before;
  const int finished_meanwhile = finished.value();
  released.raise();

  EXPECT_EQ(page.status, 200);
  EXPECT_LT(took, 500ms);
  EXPECT_EQ(finished_meanwhile, 0) << "the page was served only after a heavy body ended";
  for (auto& answer : heavy) {
    auto res = answer.get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "\"done\"");
  }
  (*bridge)->stop();
}

// Sets its flag when the task holding it is destroyed.
struct DropSignal {
  Count* count;
  ~DropSignal() { count->raise(); }
};

TEST(CommandPool, StopDropsQueuedBodiesAndJoinsRunningOnes) {
  Runtime runtime(1, 1, 1);
  Count running, queued_dropped, late_dropped;
  bool queued_ran = false;
  bool late_ran = false;
  bool blocking_ran = false;
  bool body_ended = false;
  bool dropped_before_join = false;

  // Holds the only command thread until the queued body behind it is
  // dropped by stop, then waits for blocking work it posts only then.
  runtime.spawn_command([&] {
    running.raise();
    dropped_before_join = queued_dropped.wait_for(1);
    std::packaged_task<void()> work([&] { blocking_ran = true; });
    auto done = work.get_future();
    runtime.spawn_blocking(
        [task = std::make_shared<std::packaged_task<void()>>(std::move(work))] { (*task)(); });
    try {
      done.get();
    } catch (const std::future_error&) {
      // The blocking pool dropped it: stopped before this body was done.
    }
    body_ended = true;
  });
  runtime.spawn_command(
      [&queued_ran, signal = std::make_shared<DropSignal>(&queued_dropped)] { queued_ran = true; });
  ASSERT_TRUE(running.wait_for(1));

  runtime.stop();
  EXPECT_TRUE(body_ended) << "stop returned while a body still ran";
  EXPECT_TRUE(dropped_before_join) << "queued bodies were kept until the running ones ended";
  EXPECT_TRUE(blocking_ran) << "the blocking pool stopped under a running body";
  EXPECT_FALSE(queued_ran);

  runtime.spawn_command(
      [&late_ran, signal = std::make_shared<DropSignal>(&late_dropped)] { late_ran = true; });
  EXPECT_EQ(late_dropped.value(), 1) << "a body given after the stop was kept";
  EXPECT_FALSE(late_ran);
}

}  // namespace
}  // namespace torvex::bridge
