/*
 * Tests how run events are handled and how the context is built and run on its own thread. The
 * fixture feeds single events to handle_run_event and records the hooks that ran and the messages
 * logged. The context tests call the builder and the thread runner directly, with forced failures
 * where an error is expected.
 */
#include "app/src/app/run.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/src/app/context.h"
#include "core/src/log/log.h"
#include "platform/shell/fail_points.h"
#include "platform/sim/sim.h"
#include "platform/sim/threads.h"

namespace torvex::app {
namespace {

using platform::shell::ExitRequestApi;
using platform::shell::RunEvent;

class RunEventTest : public ::testing::Test {
 protected:
  RunEventTest() : handle(states) {
    // The mutex guards messages because the sink may be called from whichever thread logs.
    sink = log::add_sink([this](const log::Event& e) {
      std::lock_guard lock(mutex);
      messages.emplace_back(e.message);
    });
    handle.add_shutdown_hook([this] { hooks.push_back("first"); });
    handle.add_shutdown_hook([this] { hooks.push_back("second"); });
  }
  // The sink captures this, so it must be removed before the members it writes to are destroyed.
  ~RunEventTest() override { log::remove_sink(sink); }

  // Uses a fresh request object per event, so one refusal cannot show up in the next result.
  bool refused(RunEvent event) {
    ExitRequestApi api;
    handle_run_event(handle, event, api);
    return api.prevented();
  }

  platform::shell::ManagedState states;
  AppHandle handle;
  std::vector<std::string> hooks;
  std::mutex mutex;
  std::vector<std::string> messages;
  std::uint64_t sink = 0;
};

// Code 0 is still a code: only the empty optional is refused, while 0 and 3 both go ahead. The
// single log line belongs to that one refusal, and no exit request runs the hooks.
TEST_F(RunEventTest, OnlyAnExplicitCodeEndsTheProcess) {
  EXPECT_TRUE(refused({RunEvent::Kind::ExitRequested, std::nullopt}));
  EXPECT_FALSE(refused({RunEvent::Kind::ExitRequested, 0}));
  EXPECT_FALSE(refused({RunEvent::Kind::ExitRequested, 3}));
  EXPECT_TRUE(hooks.empty());
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(kStayingAliveText)), 1);
}

TEST_F(RunEventTest, ExitRunsTheShutdownHooksInOrder) {
  refused({RunEvent::Kind::Exit, 0});
  EXPECT_EQ(hooks, (std::vector<std::string>{"first", "second"}));
}

TEST(Context, BuildsWithTheEmbeddedEntryAndTheBridgePolicy) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->window.label, "main");
  EXPECT_FALSE(context->window.create_at_start);
  EXPECT_NE(context->asset_scope, nullptr);
  // The one origin must appear twice, once as http and once as ws, with the same port.
  auto csp = context->csp("http://127.0.0.1:4000");
  EXPECT_NE(csp.find("connect-src 'self' http://127.0.0.1:4000 ws://127.0.0.1:4000 "),
            std::string::npos);
}

TEST(Context, FailPointsFail) {
  // The spawn failure set below is not undone in the body, so this guard has to keep it from later
  // tests.
  platform::sim::ScopedReset reset{platform::shell::reset_fail_points,
                                   platform::sim::threads::reset};
  platform::shell::set_fail(platform::shell::FailPoint::ContextBuild, true);
  EXPECT_FALSE(build_app_context());
  platform::shell::set_fail(platform::shell::FailPoint::ContextThread, true);
  bool ran = false;
  EXPECT_FALSE(run_on_large_stack([&] { ran = true; }));
  // Clears the forced thread failure first, so that the next refusal can come only from the
  // failing spawn.
  platform::shell::reset_fail_points();
  platform::sim::threads::fail_spawn(EAGAIN);
  EXPECT_FALSE(run_on_large_stack([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(Context, LargeStackThreadHasEightMebibytes) {
  std::size_t stack = 0;
  bool other_thread = false;
  auto caller = pthread_self();
  ASSERT_TRUE(run_on_large_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
  }));
  // The locals are read straight after the call, which holds only because the runner returns after
  // its body has finished.
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace torvex::app
