/*
 * Runs the loop on the test's own thread and checks task order, thread and exit handling, with
 * requests coming from another thread, from before the run and from inside a task.
 */
#include "platform/shell/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace torvex::platform::shell {
namespace {

TEST(EventLoopTest, TasksFromOtherThreadsRunOnTheLoopThreadInOrder) {
  EventLoop loop;
  std::vector<int> order;
  std::atomic<bool> off_thread{false};
  const auto main_id = std::this_thread::get_id();
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      loop.post([&, i] {
        if (std::this_thread::get_id() != main_id) off_thread = true;
        order.push_back(i);
      });
    }
    // Posted after the hundred tasks by the same thread, so all of them run before the loop stops.
    loop.exit(3);
  });
  int code = loop.run([](const RunEvent&, ExitRequestApi&) {});
  poster.join();
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(off_thread.load());
  ASSERT_EQ(order.size(), 100u);
  // No lock is needed for the vector: the tasks fill it on this thread, inside run.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(EventLoopTest, RefusedExitKeepsRunningUntilAnExplicitCode) {
  EventLoop loop;
  std::vector<RunEvent::Kind> seen;
  std::vector<std::optional<int>> codes;
  loop.request_exit(std::nullopt);  // the last window went away
  loop.post([&] { loop.exit(0); });
  int code = loop.run([&](const RunEvent& e, ExitRequestApi& api) {
    seen.push_back(e.kind);
    codes.push_back(e.code);
    // Only the request without a code is refused; the later exit(0) passes, and the final Exit
    // event repeats its code.
    if (e.kind == RunEvent::Kind::ExitRequested && !e.code) api.prevent_exit();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen,
            (std::vector<RunEvent::Kind>{RunEvent::Kind::ExitRequested,
                                         RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}));
  EXPECT_EQ(codes, (std::vector<std::optional<int>>{std::nullopt, 0, 0}));
  // Posting after the end is harmless.
  loop.post([] { FAIL(); });
}

}  // namespace
}  // namespace torvex::platform::shell
