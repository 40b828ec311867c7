// Network commands answer from their completions: while many of them wait
// on a slow peer, a bridge on a two-worker runtime keeps serving.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/src/bridge/bridge.h"
#include "app/src/bridge/tests/http_client.h"
#include "app/src/dispatch/dispatcher.h"
#include "app/src/http/client.h"
#include "tests/fakes/common/fake_server.h"

namespace torvex::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::kToken;

TEST(DeferredCommands, HeldNetworkCommandsLeaveTheWorkersFree) {
  Runtime runtime(2, 1);
  fakes::FakeServer peer;
  fakes::Answer slow;
  // The peer accepts the request but withholds its answer until release() near the end, so each
  // fetch_slow stays open for as long as the checks need.
  slow.hold = true;
  slow.body = "\"done\"";
  peer.script(fakes::Rule{"GET", "/slow", {slow}, true});
  auto post = [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); };
  http::Client net(http::ClientOptions{.post = post});

  dispatch::CommandTable table;
  table.add(dispatch::command("greet", dispatch::Mode::Async, [] { return std::string("hello"); }));
  table.add(dispatch::command(
      "fetch_slow", dispatch::Mode::Async,
      [&](const dispatch::Request& request) -> dispatch::Deferred {
        http::Request r;
        r.url = peer.url("/slow");
        // The completion holds its own copy of the reply, so the command returns at once while the
        // request is still open. Success and failure each answer it exactly once.
        net.start(r, [reply = request.reply](http::Result result) {
          if (result) {
            reply.resolve(result->body);
          } else {
            reply.reject(result.error().description);
          }
        });
        return {};
      },
      dispatch::whole_request()));
  // Forgets its reply: the caller must still hear back.
  table.add(dispatch::command(
      "forgetful", dispatch::Mode::Async,
      [](const dispatch::Request&) { return dispatch::Deferred{}; }, dispatch::whole_request()));

  dispatch::Context context;
  BridgeOptions options;
  options.token = std::string(kToken);
  options.scope = std::make_shared<AssetScope>();
  options.csp = [](std::string_view) { return std::string("default-src 'self'"); };
  dispatch::Spawn spawn = [&runtime](std::function<void()> task) {
    runtime.spawn(std::move(task));
  };
  // The handler refers to the table, context and spawn by reference, so those must outlive the
  // bridge. They are declared before it and so are destroyed after it.
  options.on_command = [&](dispatch::Request request) {
    dispatch::dispatch_command(table, context, spawn, std::move(request));
  };
  auto started = Bridge::start(runtime, std::move(options));
  ASSERT_TRUE(started) << started.error();
  auto& bridge = *started;

  // The 50 callers go through the same client library, so the test needs no
  // thread per call.
  http::Client callers;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<http::Result> answers;
  constexpr int kCalls = 50;
  for (int i = 0; i < kCalls; ++i) {
    http::Request r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/ipc/fetch_slow", bridge->port());
    r.headers.add("Authorization", fmt::format("Bearer {}", kToken));
    r.headers.add("Content-Type", "application/json");
    r.body = std::string("{}");
    callers.start(r, [&](http::Result result) {
      // The lock is needed because the test thread reads the size of answers while completions
      // still add to it.
      std::lock_guard lock(mutex);
      answers.push_back(std::move(result));
      cv.notify_all();
    });
  }
  // All 50 requests must be at the peer together. Commands that kept a worker while waiting would
  // stop far short of that with two workers, and this would time out.
  ASSERT_TRUE(peer.wait_held(kCalls, 10s)) << "held: " << peer.held();

  testing::EventsSocket events(bridge->port(), kToken);
  // A finished handshake need not mean that the bridge has counted the socket. Polling for up to
  // 200 times 5 ms, about a second, keeps the broadcast from going out with no listener.
  for (int i = 0; i < 200 && bridge->listener_count() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(bridge->listener_count(), 1u);
  auto before = Clock::now();
  auto greet = testing::ipc(bridge->port(), kToken, "greet", "{}");
  auto greet_took = Clock::now() - before;
  EXPECT_EQ(greet.status, 200);
  EXPECT_EQ(greet.body, "\"hello\"");
  EXPECT_LT(greet_took, 100ms);
  bridge->broadcast("torvex://recording-status", "{\"ok\":true}");
  // After a timeout next() gives an empty string, in which find() returns npos, so a lost
  // broadcast fails here.
  EXPECT_NE(events.next(2s).find("torvex://recording-status"), std::string::npos);

  // fetch_slow returns the same empty Deferred; the difference is that this command keeps no copy
  // of its reply.
  auto forgot = testing::ipc(bridge->port(), kToken, "forgetful", "{}");
  EXPECT_EQ(forgot.status, 400);
  EXPECT_EQ(forgot.body, "command forgetful did not answer");

  peer.release();
  {
    std::unique_lock lock(mutex);
    // The predicate also covers answers that arrived before the wait began. With all 50 in, no
    // completion touches the vector again, so the loop below reads it without the lock.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return answers.size() == kCalls; }));
  }
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error().description;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "\"done\"");
  }
  // The bridge runs on the runtime, so it stops first.
  bridge->stop();
  runtime.stop();
}

}  // namespace
}  // namespace torvex::bridge
