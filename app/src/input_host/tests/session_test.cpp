// The input session against a scripted collector on a socket pair: the
// first exchange, the frames of the session loop, the deadlines on the
// test's clock, and what a stopped or superseded session reports.

#include <gtest/gtest.h>

#include "app/src/commands/recording/needs_admin.h"
#include "app/src/input_host/tests/input_host_fixture.h"

namespace torvex::input_host::testing {
namespace {

class InputSession : public InputHostTest {
 protected:
  // The text the last failed session left; the tests below expect a canceled session to leave
  // none.
  std::optional<std::string> stored_error() {
    return control().with_state([](ControllerState& s) { return s.last_error; });
  }
  bool active() {
    return control().with_state([](ControllerState& s) { return s.active; });
  }
};

// The cases share one controller, each under a new generation, so they also show that a session
// can start after an earlier one was stopped or has failed.
TEST_F(InputSession, FirstExchangeAnswers) {
  // What the collector answers after the 9 configuration bytes.
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> writes;
    bool close_after = false;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"readiness in 4 then 2", {{'T', 'V', 'I', 'H'}, {2, 0}}, false, std::nullopt},
      {"press before readiness", {kClipFrame}, false, "collector sent an invalid readiness frame"},
      {"three bytes then the end", {{'T', 'V', 'I'}}, true, "early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto generation = control().begin_generation(false);
    auto started = spawn(start_session_and_wait_ready(app_, generation));
    auto peer = connect_peer();
    // The byte after the version is the clip key: 0x77 by default, and 0x76 once
    // ResendCarriesChangedHotkeys saves F7. The last two bytes stay the same there, as only the
    // clip key changed.
    EXPECT_EQ(peer->receive(9),
              (std::vector<std::uint8_t>{'T', 'V', 'I', 'C', 2, 0x77, 0, 0x42, 3}));
    // Each entry is a write of its own, so a readiness frame split 4 and 2 has to be put together
    // from what arrives.
    for (const auto& bytes : c.writes) peer->send(bytes);
    if (c.close_after) peer->close();
    ASSERT_TRUE(settles(started));
    auto result = started.get();
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      // The failure reaches both the caller and the controller's state, and the flag that
      // recording reads stays off.
      EXPECT_EQ(stored_error(), c.error);
      EXPECT_FALSE(commands::recording::elevated_session_active().load());
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE(active());
      EXPECT_TRUE(commands::recording::elevated_session_active().load());
      // Ends the session so that the next case starts with none active.
      auto stopped = run(stop_session_and_confirm(app_));
      EXPECT_TRUE(stopped) << stopped.error();
      EXPECT_FALSE(commands::recording::elevated_session_active().load());
    }
  }
}

// The key is checked before the pipe is made, so a bad hotkey leaves listen_write at its initial
// -1 and no collector is asked for.
TEST_F(InputSession, RejectedHotkeyWritesNothingAndStartsNothing) {
  save_settings([](records::RecordingConfig& r) { r.hotkey_clip = "Space"; });
  const auto generation = control().begin_generation(false);
  auto result = run(start_session_and_wait_ready(app_, generation));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "clip hotkey is not supported by the elevated input host");
  std::lock_guard lock(machine_.mutex);
  EXPECT_EQ(machine_.listen_write, -1) << "no pipe was made";
}

TEST_F(InputSession, NoConnectionTimesOutAtFiveSeconds) {
  const auto generation = control().begin_generation(false);
  auto started = spawn(start_session_and_wait_ready(app_, generation));
  // The launch has answered by now, so the missing connection is all that is left to time out.
  ASSERT_TRUE(eventually([&] { return machine_.launches == 1; }));
  advance_when_armed(1, std::chrono::milliseconds(4999));
  // 4999 ms is one short of the limit; the next single millisecond reaches 5000 and ends the wait.
  EXPECT_FALSE(finished(started));
  advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(settles(started));
  EXPECT_EQ(started.get().error(), "scheduled collector launch or connection timed out");
  EXPECT_EQ(stored_error(), "scheduled collector launch or connection timed out");
}

// The connection and the launch result may come in either order, but the configuration is sent
// only when both are there.
TEST_F(InputSession, ClientBeforeLaunchResultWaitsForIt) {
  machine_.launch_gate.close();
  const auto generation = control().begin_generation(false);
  auto started = spawn(start_session_and_wait_ready(app_, generation));
  ASSERT_TRUE(machine_.launch_gate.wait_blocked());
  auto peer = connect_peer();
  pollfd p{peer->fd(), POLLIN, 0};
  // A poll result of 0 means 100 ms of real time passed with nothing to read.
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "nothing is written before the launch reported";
  machine_.launch_gate.open();
  EXPECT_EQ(peer->receive(9).size(), 9u);
  peer->send(kReady);
  ASSERT_TRUE(settles(started));
  EXPECT_TRUE(started.get());
}

TEST_F(InputSession, StopWhileLaunchingStoresNothing) {
  machine_.launch_gate.close();
  const auto generation = control().begin_generation(false);
  auto started = spawn(start_session_and_wait_ready(app_, generation));
  ASSERT_TRUE(machine_.launch_gate.wait_blocked());
  // Spawned rather than run: the launch is still held, and this thread has yet to open its gate.
  auto stopped = spawn(stop_session_and_confirm(app_));
  machine_.launch_gate.open();
  ASSERT_TRUE(settles(started));
  EXPECT_EQ(started.get().error(), "input session was canceled");
  ASSERT_TRUE(settles(stopped));
  EXPECT_TRUE(stopped.get());
  // A stop is not a failure, so the starter gets the canceled text while the stored error stays
  // empty.
  EXPECT_EQ(stored_error(), std::nullopt);
}

// The clock is never moved, so a first exchange that ended only at its deadline would fail
// settles.
TEST_F(InputSession, StopDuringTheFirstExchangeEndsItAtOnce) {
  const auto generation = control().begin_generation(false);
  auto started = spawn(start_session_and_wait_ready(app_, generation));
  auto peer = connect_peer();
  EXPECT_EQ(peer->receive(9).size(), 9u);
  // No readiness frame and no time passes: only the stop can end the wait.
  auto stopped = spawn(stop_session_and_confirm(app_));
  ASSERT_TRUE(settles(started));
  EXPECT_EQ(started.get().error(), "input session was canceled");
  ASSERT_TRUE(settles(stopped));
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(stored_error(), std::nullopt);
}

TEST_F(InputSession, FramesBecomePressesUntilCancelled) {
  std::uint64_t generation = 0;
  auto peer = ready_session(generation);
  // One press from two reads.
  peer->send({'T', 'V'});
  // Two bytes and then four make one six-byte frame, which must count as one press.
  peer->send({'I', 'H', 2, 1});
  ASSERT_TRUE(recorder_->wait_saves_begun(1));
  EXPECT_EQ(saves(), 1u);

  // A frame after cancellation gives nothing.
  control().begin_generation(true);
  // The new generation makes the running session stale, though its socket is still open and takes
  // the frame.
  peer->send(kClipFrame);
  // The test's clock moves only when told to, so this second lets a loop waiting on a deadline
  // wake and see the cancellation.
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return !active(); }));
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(stored_error(), std::nullopt);
}

// Once a session is ready, only kinds 1 and 2 under version 2 are presses. Another readiness, kind
// 3 or version 1 ends it as an invalid event, and a closed socket ends it as a disconnect.
TEST_F(InputSession, SessionLoopEndings) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool close = false;
    const char* error;
  };
  const Case cases[] = {
      {"readiness again",
       {'T', 'V', 'I', 'H', 2, 0},
       false,
       "input collector sent an invalid event"},
      {"unknown kind", {'T', 'V', 'I', 'H', 2, 3}, false, "input collector sent an invalid event"},
      {"old version", {'T', 'V', 'I', 'H', 1, 1}, false, "input collector sent an invalid event"},
      {"collector gone", {}, true, "input collector disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t generation = 0;
    auto peer = ready_session(generation);
    if (c.close) {
      peer->close();
    } else {
      peer->send(c.frame);
    }
    // The session ends on a runtime thread, so the stored text is waited for before the flags are
    // checked.
    ASSERT_TRUE(eventually([&] { return stored_error() == std::optional<std::string>(c.error); }));
    EXPECT_FALSE(active());
    EXPECT_FALSE(commands::recording::elevated_session_active().load());
  }
}

TEST_F(InputSession, ResendCarriesChangedHotkeys) {
  std::uint64_t generation = 0;
  auto peer = ready_session(generation);
  save_settings([](records::RecordingConfig& r) { r.hotkey_clip = "F7"; });
  // The loop sends the configuration again after a second, built from the settings as they are
  // then. ready_session has already read the first nine bytes, so the next nine are this resend.
  advance_when_armed(1, std::chrono::seconds(1));
  EXPECT_EQ(peer->receive(9), (std::vector<std::uint8_t>{'T', 'V', 'I', 'C', 2, 0x76, 0, 0x42, 3}));
  // A key the collector cannot take ends the running session at the next resend, with the toggle
  // key named in the error.
  save_settings([](records::RecordingConfig& r) { r.hotkey_toggle = "Space"; });
  advance_when_armed(1, std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] {
    return stored_error() ==
           std::optional<std::string>("toggle hotkey is not supported by the elevated input host");
  }));
}

TEST_F(InputSession, ToggleFrameYieldsToAnEqualClipHotkey) {
  save_settings([](records::RecordingConfig& r) {
    r.hotkey_clip = "F9";
    r.hotkey_toggle = "F9";
  });
  std::uint64_t generation = 0;
  auto peer = ready_session(generation);
  // The toggle frame goes first on the same stream, so by the time the clip frame starts a save it
  // has been dealt with, and a stop it caused would show in the count.
  peer->send(kToggleFrame);
  peer->send(kClipFrame);
  ASSERT_TRUE(recorder_->wait_saves_begun(1));
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(recorder_->with([](auto& r) { return r.stops; }), 0);
}

TEST_F(InputSession, StuckLaunchTaskLeavesShutdownUnconfirmed) {
  // Closed before the session starts, so the wait for the collector's exit is held as soon as the
  // teardown reaches it.
  machine_.instance_gate.close();
  std::uint64_t generation = 0;
  auto peer = ready_session(generation);
  auto stopped = spawn(stop_session_and_confirm(app_));
  ASSERT_TRUE(machine_.instance_gate.wait_blocked());
  // The 8 s teardown wait and the 20 s confirmation wait.
  advance_when_armed(2, std::chrono::seconds(8));
  ASSERT_TRUE(settles(stopped));
  EXPECT_EQ(stopped.get().error(),
            "scheduled collector shutdown could not be confirmed; restart Torvexd before retrying");
  EXPECT_TRUE(control().with_state([](ControllerState& s) { return s.session.has_value(); }))
      << "the handle stays until a restart";
  // Lets the held wait return, so its thread is free when the fixture shuts down.
  machine_.instance_gate.open();
}

TEST_F(InputSession, StaleGenerationStartsNothing) {
  const auto stale = control().begin_generation(false);
  // The second call makes the first number stale before it is used, so the start is refused ahead
  // of any launch.
  control().begin_generation(false);
  auto result = run(start_session_and_wait_ready(app_, stale));
  EXPECT_EQ(result.error(), "input session was canceled or superseded");
  EXPECT_EQ(machine_.launches, 0);
}

}  // namespace
}  // namespace torvex::input_host::testing
