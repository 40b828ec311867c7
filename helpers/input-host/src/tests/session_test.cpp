// A collector session against the desktop's end of the pipe: what it
// writes for each configuration and key press, and how it ends.

#include "helpers/input-host/src/session.h"

#include <gtest/gtest.h>

#include "helpers/input-host/src/tests/owner_process.h"
#include "helpers/input-host/src/tests/session_fixture.h"
#include "platform/sim/fail_calls.h"
#include "platform/sim/pipe.h"
#include "platform/sim/sim.h"

namespace torvex::input_host {
namespace {

using testing::Bytes;
using testing::frame_bytes;
using Kind = CollectorFrameKind;

constexpr std::uint8_t kCtrl = 0x11, kShift = 0x10, kAlt = 0x12, kB = 0x42, kZ = 0x5A, kF8 = 0x77;
constexpr std::uint8_t kLeftShift = 0xA0, kRightCtrl = 0xA3, kLeftWin = 0x5B, kRightWin = 0x5C;
// Clip Ctrl+Shift+B, toggle F8.
const InputSessionConfig kCtrlShiftB = {'T', 'V', 'I', 'C', 2, kB, 3, kF8, 0};

class CollectorSession : public testing::SessionTest {
 protected:
  // One second of ticks with the desktop's re-sent configuration.
  void second_with_resend(const InputSessionConfig& config) {
    ticks(40);
    configure(config);
  }
};

TEST_F(CollectorSession, ReportsEachPressOnceWithExactModifiers) {
  create_server();
  start();
  configure(kCtrlShiftB, {4, 5});
  for (int i = 0; i < 3; ++i) second_with_resend(kCtrlShiftB);

  keys({kCtrl, kShift, kB}, true);
  ticks(1);
  // Held for two seconds: one press.
  for (int i = 0; i < 2; ++i) second_with_resend(kCtrlShiftB);
  keys({kB}, false);
  ticks(1);
  keys({kB}, true);
  ticks(1);
  keys({kCtrl, kShift, kB}, false);
  ticks(1);
  // An extra modifier is not the hotkey.
  keys({kCtrl, kShift, kAlt, kB}, true);
  ticks(2);
  keys({kCtrl, kShift, kAlt, kB}, false);
  ticks(1);
  // Either side's modifier counts.
  keys({kRightCtrl, kLeftShift, kB}, true);
  ticks(1);
  EXPECT_EQ(close_and_collect(),
            frame_bytes({Kind::Ready, Kind::ClipHotkey, Kind::ClipHotkey, Kind::ClipHotkey}));
}

TEST_F(CollectorSession, WinKeysAndHotkeysConfiguredAlike) {
  create_server();
  start();
  // Clip Win+Z, toggle Z.
  configure({'T', 'V', 'I', 'C', 2, kZ, 8, kZ, 0});
  keys({kLeftWin, kZ}, true);
  ticks(1);
  keys({kLeftWin}, false);
  keys({kRightWin}, true);
  ticks(1);  // still held: Win+Z with the other Win key is the same press
  keys({kRightWin, kZ}, false);
  ticks(1);
  keys({kRightWin, kZ}, true);
  ticks(1);
  keys({kRightWin}, false);
  ticks(1);  // Z alone now: the toggle
  keys({kZ}, false);
  ticks(1);
  // Both alike: kind 1, then kind 2, in one tick.
  configure({'T', 'V', 'I', 'C', 2, kF8, 0, kF8, 0});
  keys({kF8}, true);
  ticks(1);
  EXPECT_EQ(close_and_collect(),
            frame_bytes({Kind::Ready, Kind::ClipHotkey, Kind::ClipHotkey, Kind::ToggleHotkey,
                         Kind::ClipHotkey, Kind::ToggleHotkey}));
}

TEST_F(CollectorSession, HeldCombinationCountsOnlyAfterANewOrChangedConfiguration) {
  create_server();
  start();
  keys({kCtrl, kShift, kB}, true);
  configure(kCtrlShiftB);  // first: seeded as pressed
  ticks(2);
  keys({kB}, false);
  ticks(1);
  // Pressed again with an unchanged configuration in between: reported.
  keys({kB}, true);
  configure(kCtrlShiftB);
  ticks(1);
  keys({kB}, false);
  ticks(1);
  // Pressed again with a changed one (toggle F9): seeded, nothing.
  keys({kB}, true);
  configure({'T', 'V', 'I', 'C', 2, kB, 3, 0x78, 0});
  ticks(2);
  EXPECT_EQ(close_and_collect(), frame_bytes({Kind::Ready, Kind::ClipHotkey}));
}

TEST_F(CollectorSession, EndsOnAnyInvalidConfiguration) {
  struct Case {
    std::size_t at;
    std::uint8_t value;
  };
  const Case cases[] = {{0, 'X'},  {4, 1},    {5, 0x00}, {5, 0x3A}, {5, 0x40},
                        {5, 0x5B}, {5, 0x6F}, {7, 0x88}, {6, 16},   {8, 16}};
  for (const bool after_valid : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "byte " << c.at << " = " << int(c.value)
                                        << (after_valid ? " after a valid one" : ""));
      TearDownSession();
      create_server();
      start();
      if (after_valid) configure(kCtrlShiftB);
      auto bad = kCtrlShiftB;
      bad[c.at] = c.value;
      ASSERT_EQ(::write(server_.client_fd(), bad.data(), bad.size()), 9);
      EXPECT_EQ(ended(), "invalid session configuration");
      EXPECT_EQ(drain(), after_valid ? frame_bytes({Kind::Ready}) : Bytes{});
    }
  }
}

TEST_F(CollectorSession, TwoConfigurationsInOneWriteAreTakenInTurn) {
  create_server();
  start();
  auto two = Bytes(kCtrlShiftB.begin(), kCtrlShiftB.end());
  two.insert(two.end(), kCtrlShiftB.begin(), kCtrlShiftB.end());
  two[9 + 4] = 1;  // the second is invalid
  ASSERT_EQ(::write(server_.client_fd(), two.data(), two.size()), 18);
  EXPECT_EQ(ended(), "invalid session configuration");
  EXPECT_EQ(drain(), frame_bytes({Kind::Ready}));
}

TEST_F(CollectorSession, ConfigurationsMustKeepComing) {
  // None at all: exactly 5 s still passes.
  create_server();
  start();
  ticks(200);
  EXPECT_FALSE(count_of(ticks_) == 0);
  {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(ended_);
  }
  ticks(1);
  EXPECT_EQ(ended(), "session configuration timed out");

  // Configurations that stop.
  TearDownSession();
  create_server();
  start();
  configure(kCtrlShiftB);
  ticks(40);
  configure(kCtrlShiftB);
  ticks(201);
  EXPECT_EQ(ended(), "session configuration timed out");
  EXPECT_EQ(drain(), frame_bytes({Kind::Ready}));
}

TEST_F(CollectorSession, EndsWhenTheOwnerExitsOrThePipeCloses) {
  // The owner gone, also with a stale configuration: the owner comes first.
  for (const bool stale : {false, true}) {
    TearDownSession();
    testing::OwnerProcess owner;
    create_server();
    start(owner.pid());
    configure(kCtrlShiftB);
    // Exactly 5 s: the next tick finds the configuration stale too.
    if (stale) ticks(200);
    owner.end();
    ticks(1);
    EXPECT_EQ(ended(), "owner process exited") << stale;
  }
  // The desktop closes: at once, no tick needed.
  TearDownSession();
  create_server();
  start();
  ::shutdown(server_.client_fd(), SHUT_WR);
  EXPECT_EQ(ended(), "session pipe closed");
}

TEST_F(CollectorSession, JoinsOnlyTheOwnersOnePipe) {
  const std::string not_found = "cannot connect session pipe: " + platform::win32::io_error_text(2);
  const std::string busy = "cannot connect session pipe: " + platform::win32::io_error_text(231);
  // No pipe.
  start(0, false);
  EXPECT_EQ(ended(), not_found);
  // Its one instance taken.
  TearDownSession();
  create_server();
  auto other = platform::pipe::open_pipe(args_.pipe_name);
  ASSERT_TRUE(other);
  ASSERT_TRUE(server_.connect());
  start(0, false);
  EXPECT_EQ(ended(), busy);
  // A server that is not the owner: nothing read or written.
  TearDownSession();
  testing::OwnerProcess owner;
  create_server();
  args_.owner_pid = owner.pid();
  start(owner.pid(), false);
  ASSERT_TRUE(server_.connect());
  EXPECT_EQ(ended(), "session pipe server is not the requested owner");
  EXPECT_EQ(drain(), Bytes{});
}

TEST_F(CollectorSession, AHeldWriteSkipsMissedTicksAndKeepsTheGrid) {
  using std::chrono::milliseconds;
  create_server();
  start();
  configure(kCtrlShiftB);
  ticks(1);
  const auto grid = tick_times_.back();
  platform::sim::pipe::hold_writes();
  keys({kCtrl, kShift, kB}, true);
  const auto before = count_of(ticks_);
  // This tick runs 5 ms late, and its write is held 100 ms.
  clock_.advance(milliseconds(30));
  platform::sim::pipe::wait_for_held_writes(1);
  clock_.advance(milliseconds(100));
  platform::sim::pipe::release_writes();
  // The held tick and the one due meanwhile run now; then the session waits.
  ASSERT_TRUE(wait_for(ticks_, before + 2));
  clock_.wait_for_waiters(1);
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(ticks_, before + 2) << "missed ticks ran in a burst";
    EXPECT_EQ(tick_times_[before], grid + milliseconds(130));
    EXPECT_EQ(tick_times_[before + 1], grid + milliseconds(130));
  }
  // The next is back on the grid: 150 ms after the last one before the hold.
  clock_.advance(milliseconds(20));
  ASSERT_TRUE(wait_for(ticks_, before + 3)) << "no tick at " << 150 << " ms on the grid";
  EXPECT_EQ(tick_times_.back(), grid + milliseconds(150));
  EXPECT_EQ(close_and_collect(), frame_bytes({Kind::Ready, Kind::ClipHotkey}));
}

TEST_F(CollectorSession, EndsOnAFailedReadOrAWriteTheDesktopDoesNotTake) {
  const auto failed_read_code = platform::win32::hresult_from_win32(1117);
  struct Case {
    const char* name;
    const char* end;
    Bytes written;  // what the desktop still receives
  };
  const std::string read_failed =
      "session configuration read failed: " + platform::win32::io_error_text(1117);
  const Case cases[] = {
      {"read", read_failed.c_str(), {}},
      {"ready write", "session readiness write timed out", {}},
      {"event write", "input event write timed out", frame_bytes({Kind::Ready})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDownSession();
    platform::sim::ScopedReset calls{platform::sim::calls::reset};
    create_server();
    start();
    const std::string_view name = c.name;
    if (name == "read") {
      platform::sim::calls::fail("ReadFile", failed_read_code, 1);
      ASSERT_EQ(::write(server_.client_fd(), kCtrlShiftB.data(), 4), 4);
    } else {
      if (name == "event write") configure(kCtrlShiftB);
      platform::sim::pipe::hold_writes();
      if (name == "event write") {
        keys({kCtrl, kShift, kB}, true);
        clock_.advance(kCollectorTick);
      } else {
        ASSERT_EQ(::write(server_.client_fd(), kCtrlShiftB.data(), 9), 9);
      }
      platform::sim::pipe::wait_for_held_writes(1);
      // The write's deadline and, before a configuration, the next tick.
      clock_.wait_for_waiters(name == "event write" ? 1 : 2);
      clock_.advance(kCollectorWriteDeadline);
    }
    EXPECT_EQ(ended(), c.end);
    EXPECT_EQ(drain(), c.written);
  }
}

TEST(CollectorLiveness, OwnerFirstThenMoreThanFiveSeconds) {
  const platform::clock::SteadyTime t0{};
  EXPECT_TRUE(check_session_alive(t0, t0 + std::chrono::seconds(5), true));
  EXPECT_EQ(check_session_alive(t0, t0 + std::chrono::milliseconds(5001), true).error(),
            "session configuration timed out");
  EXPECT_EQ(check_session_alive(t0, t0 + std::chrono::seconds(9), false).error(),
            "owner process exited");
}

}  // namespace
}  // namespace torvex::input_host
