// Top-level window enumeration, style bits, and thread-message posts that
// fail as scripted or find the thread finished.
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/window_sim.h"
#include "platform/win32/window_world.h"

namespace torvex::platform::win32 {
namespace {

namespace wsim = sim::win32;

// The list order is the z-order the tests expect. The second window is hidden so that its style
// reads back as kWsChild alone, because visibility shows up as a style bit.
std::vector<wsim::Window> three_windows() {
  wsim::Window a;
  a.handle = 0x10;
  wsim::Window b;
  b.handle = 0x20;
  b.style = kWsChild;
  b.visible = false;
  wsim::Window c;
  c.handle = 0x30;
  c.ex_style = kWsExToolWindow;
  return {a, b, c};
}

// Collects handles without ever stopping the walk. Those seen before a failure are returned too,
// and the outcome goes to `result` when the caller wants it.
std::vector<Hwnd> enumerated(Hwnd parent, std::expected<void, Error>* result = nullptr) {
  std::vector<Hwnd> seen;
  auto r = enum_child_windows(parent, [&](Hwnd h) {
    seen.push_back(h);
    return true;
  });
  if (result) *result = r;
  return seen;
}

TEST(WindowEnumeration, DesktopChildrenInZOrderWithTheirStyles) {
  sim::ScopedReset reset{wsim::reset_windows};
  wsim::set_windows(three_windows());
  const Hwnd desktop = get_desktop_window();
  EXPECT_NE(desktop, 0u);
  EXPECT_EQ(enumerated(desktop), (std::vector<Hwnd>{0x10, 0x20, 0x30}));

  // The callback ends the walk by answering false; it may query the world.
  std::vector<Hwnd> first;
  // Ending the walk early counts as success. The visibility query inside the callback requires
  // that the walk hold no lock the query would wait for.
  EXPECT_TRUE(enum_child_windows(desktop, [&](Hwnd h) {
    first.push_back(h);
    EXPECT_TRUE(is_window_visible(h));
    return false;
  }));
  EXPECT_EQ(first, (std::vector<Hwnd>{0x10}));

  // The test set no style on 0x10; the bit comes from its visible state.
  EXPECT_EQ(get_window_long_ptr(0x10, kGwlStyle), static_cast<std::intptr_t>(kWsVisible));
  EXPECT_EQ(get_window_long_ptr(0x20, kGwlStyle), static_cast<std::intptr_t>(kWsChild));
  EXPECT_EQ(get_window_long_ptr(0x30, kGwlExStyle), static_cast<std::intptr_t>(kWsExToolWindow));
  // An unknown handle reads as 0, not as an error.
  EXPECT_EQ(get_window_long_ptr(0x99, kGwlStyle), 0);

  // Only the desktop has children in the flat world; a dead parent fails.
  EXPECT_TRUE(enumerated(0x10).empty());
  std::expected<void, Error> result;
  enumerated(0x99, &result);
  EXPECT_FALSE(result);
}

TEST(WindowEnumeration, FailsBeforeOrPartWay) {
  sim::ScopedReset reset{wsim::reset_windows};
  wsim::set_windows(three_windows());
  // `after` is the number of handles delivered before the scripted failure strikes.
  struct Case {
    std::size_t after;
    std::vector<Hwnd> seen;
  };
  // With 0 the callback is never reached; with 3, the number of windows, every handle is seen and
  // the call still fails.
  const std::vector<Case> cases = {{0, {}}, {2, {0x10, 0x20}}, {3, {0x10, 0x20, 0x30}}};
  for (const auto& c : cases) {
    wsim::fail_enum_child_windows(kEAccessDenied, c.after);
    std::expected<void, Error> result;
    EXPECT_EQ(enumerated(get_desktop_window(), &result), c.seen) << c.after;
    ASSERT_FALSE(result) << c.after;
    EXPECT_EQ(result.error().code, kEAccessDenied);
  }
  // Clearing the script lets the same walk succeed again.
  wsim::fail_enum_child_windows(std::nullopt);
  std::expected<void, Error> result;
  enumerated(get_desktop_window(), &result);
  EXPECT_TRUE(result);
}

TEST(WindowEnumeration, CurrentProcessIdIsThisProcess) {
  EXPECT_EQ(get_current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

TEST(ThreadPosts, ScriptedCodesThenTheQueue) {
  const Hresult kInvalidThread = hresult_from_win32(kErrorInvalidThreadId);
  // The queue has to exist first, or the posts that are let through would fail with the same
  // invalid-thread code as the scripted ones.
  const ThreadId me = ensure_message_queue();
  // One entry is used up per post, and 0 lets the post through to the queue. The loop posts six
  // times against five entries, so the last post meets an empty script and succeeds normally.
  wsim::script_posts({kInvalidThread, kInvalidThread, kInvalidThread, 0, kEAccessDenied});
  std::vector<Hresult> answers;
  for (int i = 0; i < 6; ++i) {
    auto posted = post_thread_message(me, kWmUser, 0, 0);
    answers.push_back(posted ? kSOk : posted.error().code);
  }
  EXPECT_EQ(answers, (std::vector<Hresult>{kInvalidThread, kInvalidThread, kInvalidThread, kSOk,
                                           kEAccessDenied, kSOk}));
  // A scripted pass wins over a set failure; the set failure applies after.
  wsim::fail_post_thread_message(kEFail);
  wsim::script_posts({0});
  EXPECT_TRUE(post_thread_message(me, kWmUser, 0, 0));
  EXPECT_EQ(post_thread_message(me, kWmUser, 0, 0).error().code, kEFail);
  wsim::fail_post_thread_message(std::nullopt);
  // Drain what was posted here.
  for (int i = 0; i < 3; ++i) {
    // Exactly three posts reached the queue: the fourth and sixth of the loop and the scripted
    // pass after it. One round too many would block in get_message, one too few would leave a
    // message for a later test on this thread.
    Msg msg;
    ASSERT_TRUE(get_message(msg));
    EXPECT_EQ(msg.message, kWmUser);
  }
}

TEST(ThreadPosts, AFinishedThreadRefusesPostsAndSaysSo) {
  const ThreadId id = reserve_thread_id();
  // Reserved but not yet bound by a thread, which must not count as finished.
  EXPECT_FALSE(thread_has_finished(id));
  std::thread worker([id] {
    // Binding comes before the queue is created, so that the queue belongs to the reserved id.
    bind_current_thread_id(id);
    ensure_message_queue();
  });
  // After the join the thread has ended for certain, so the checks below do not race with it.
  worker.join();
  EXPECT_TRUE(thread_has_finished(id));
  // The thread did have a queue, so the refusal shows that the queue went away with it.
  auto posted = post_thread_message(id, kWmQuit, 0, 0);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().code, hresult_from_win32(kErrorInvalidThreadId));
  EXPECT_FALSE(thread_has_finished(reserve_thread_id()));
}

}  // namespace
}  // namespace torvex::platform::win32
