// The key-polling road and the recording toggle on a manual clock: exact
// modifiers, one press per hold, reloads and elevated pauses that do not
// fire a held key; the toggle's debounce, single flight, resume source and
// failures, including a thread that cannot start or a body that throws.

#include <cerrno>

#include "app/src/commands/recording/needs_admin.h"
#include "app/src/hotkeys/poll.h"
#include "app/src/hotkeys/tests/hotkey_fixture.h"
#include "app/src/hotkeys/toggle.h"

namespace torvex::hotkeys::testing {
namespace {

using namespace std::chrono_literals;
using platform::sim::input::set_key;
using records::BackendCaptureKind;

// Drives the poller round by round from the test thread. The poller is built after the base SetUp,
// once the handle it takes has its states and services.
class PollTest : public HotkeyTest {
 protected:
  void SetUp() override {
    HotkeyTest::SetUp();
    poller_.emplace(app_, sleeper_);
  }
  void TearDown() override {
    // This flag lives outside the fixture, so it would carry over and pause polling in a later
    // test.
    commands::recording::elevated_session_active() = false;
    HotkeyTest::TearDown();
  }
  void keys(std::initializer_list<std::uint8_t> down, bool is_down = true) {
    for (auto vk : down) ASSERT_TRUE(set_key(vk, is_down));
  }
  // Rounds of 25 ms each, then 500 ms more so the next press is not debounced.
  void rounds(int n) {
    // Each round's sleep moves the manual clock instead of waiting, so rounds(40) passes 1000 ms
    // of polling time at once. The wait for idle then settles the counts that the caller checks.
    for (int i = 0; i < n; ++i) poller_->run_once();
    EXPECT_TRUE(idle());
    advance(500ms);
  }
  int stops() {
    return recorder_->with([](ScriptedRecorder& r) { return r.stops; });
  }

  // Shares clock_ with the fixture, so polling and debounce see the same time. Declared before
  // poller_, which uses it.
  platform::clock::AdvancingSleeper sleeper_{clock_};
  std::optional<HotkeyPoller> poller_;
};

// Covers both default hotkeys. An extra modifier spoils a match, and a held key counts once.
TEST_F(PollTest, FiresOnTheKeyDownEdgeOfAnExactMatch) {
  keys({0x11, 0x10, 0x42, 0x12});  // Ctrl+Shift+B with Alt
  rounds(3);
  EXPECT_EQ(stops(), 0);
  // Letting Alt go completes the match although B has been down all along, so the edge belongs to
  // the whole combination and not to the letter key. Three rounds still give one stop.
  keys({0x12}, false);
  rounds(3);
  EXPECT_EQ(stops(), 1);

  keys({0x11, 0x10, 0x42}, false);
  // F8, the default clip hotkey. The toggle above has already stopped the recorder, yet the save
  // request still reaches it.
  keys({0x77});
  rounds(5);  // held: once
  EXPECT_EQ(saves(), 1u);
  keys({0x77}, false);
  // The poller needs a round with the key up; without it, the next key-down would look like the
  // same hold.
  rounds(1);
  keys({0x77});
  rounds(1);
  EXPECT_EQ(saves(), 2u);
}

// A key that is already down when polling begins to watch it, or resumes, must be let go and
// pressed again before it counts.
TEST_F(PollTest, AKeyHeldAtAReloadOrAfterAnElevatedSessionDoesNotFire) {
  save_settings([](auto& r) { r.hotkey_clip = "F7"; });
  keys({0x76});
  rounds(40);  // the reload takes F7 while it is held
  EXPECT_EQ(saves(), 0u);
  keys({0x76}, false);
  rounds(1);
  keys({0x76});
  rounds(1);
  EXPECT_EQ(saves(), 1u);
  keys({0x76}, false);

  // While the flag is set, polling ignores the key even though it is down for ten rounds.
  commands::recording::elevated_session_active() = true;
  keys({0x76});
  rounds(10);
  EXPECT_EQ(saves(), 1u);
  commands::recording::elevated_session_active() = false;
  rounds(3);  // still held from before: no press
  EXPECT_EQ(saves(), 1u);
}

// The texts "F9" and "f09" differ but name the same key, so comparing the strings would not find
// the clash. The clip keeps the key and the toggle is left out.
TEST_F(PollTest, AToggleEqualToTheClipHotkeyIsNotPolled) {
  save_settings([](auto& r) {
    r.hotkey_clip = "F9";
    r.hotkey_toggle = "f09";
  });
  // Lets the new settings load while the key is up, so the press below is a real edge.
  rounds(40);
  keys({0x78});
  rounds(1);
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(stops(), 0);
}

// Calls the toggle handler directly, without the poller or the shortcut service.
class ToggleTest : public HotkeyTest {
 protected:
  void press_and_wait() {
    // Does not move the clock, so a test must advance it between presses or the debounce drops the
    // later one.
    on_toggle_hotkey(app_);
    EXPECT_TRUE(idle());
  }
  std::vector<std::string> starts() {
    return recorder_->with([](ScriptedRecorder& r) { return r.starts; });
  }
};

TEST_F(ToggleTest, PausesAndResumesTheSameSource) {
  on_toggle_hotkey(app_);
  advance(300ms);
  // Only 300 ms after the first press, so it must not resume: one stop and one notice remain.
  on_toggle_hotkey(app_);
  EXPECT_TRUE(idle());
  EXPECT_EQ(recorder_->with([](ScriptedRecorder& r) { return r.stops; }), 1);
  EXPECT_TRUE(hotkeys_->paused_by_hotkey);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].title, "Recording paused");
  EXPECT_EQ(notices()[0].body, "Background recording is paused.");
  ASSERT_EQ(sent_named("torvex://recording-status").size(), 1u);

  // The list now starts elsewhere; the paused source comes back.
  recorder_->with([](ScriptedRecorder& r) {
    // The monitor is listed first, so resuming with the first entry would pick the wrong source.
    // The expected one was active at the pause.
    r.sources = {{.id = "wgc://monitor/1", .kind = BackendCaptureKind::Monitor},
                 {.id = "wgc://window/0x10", .kind = BackendCaptureKind::Window}};
    return 0;
  });
  advance(500ms);
  press_and_wait();
  EXPECT_EQ(starts(), std::vector<std::string>{"wgc://window/0x10"});
  EXPECT_FALSE(hotkeys_->paused_by_hotkey);
  EXPECT_EQ(notices().back().title, "Recording resumed");
  EXPECT_EQ(notices().back().body, "Background recording is active.");
}

TEST_F(ToggleTest, APressDuringAToggleIsDropped) {
  log::Capture capture;
  recorder_->with([](ScriptedRecorder& r) { return r.hold_stop = true; });
  on_toggle_hotkey(app_);
  // Makes sure the first toggle is inside stop() before the second press; otherwise the test would
  // race with the thread.
  ASSERT_TRUE(recorder_->wait_stops(1));
  // Goes past the debounce, so the second press can be dropped only because a toggle is still
  // running.
  advance(600ms);
  on_toggle_hotkey(app_);
  EXPECT_EQ(
      capture.find("ignored toggle hotkey while a recording toggle is already running").size(), 1u);
  recorder_->release_stop();
  EXPECT_TRUE(idle());
  advance(600ms);
  press_and_wait();
  // One start shows that the running flag was cleared. The scripted source list is empty here, so
  // the resumed source does not come from it.
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(ToggleTest, ResumeSkipsSyntheticSourcesAndReportsWhenNoneRemain) {
  recorder_->with([](ScriptedRecorder& r) {
    r.active = false;
    r.sources = {{.id = "synthetic://smoke", .kind = BackendCaptureKind::Synthetic},
                 {.id = "wgc://monitor/2", .kind = BackendCaptureKind::Monitor}};
    return 0;
  });
  press_and_wait();
  EXPECT_EQ(starts(), std::vector<std::string>{"wgc://monitor/2"});

  // A fresh state remembers nothing; only synthetic sources are listed.
  recorder_->with([](ScriptedRecorder& r) {
    r.active = false;
    r.sources = {{.id = "synthetic://smoke", .kind = BackendCaptureKind::Synthetic}};
    return 0;
  });
  // The first toggle has already sent events, so the new ones are checked from this position on.
  const auto before = sent().size();
  advance(500ms);
  press_and_wait();
  auto after = sent();
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after[before].name, "torvex://recording-status");
  EXPECT_EQ(after[before + 1].name, "torvex://recording-toggle-failed");
  EXPECT_EQ(after[before + 1].payload,
            R"({"message":"no capture source is available to resume recording"})");
  EXPECT_EQ(notices().back().title, "Could not toggle recording");
  EXPECT_EQ(notices().back().body, "Open Torvex and check the selected capture source.");
  // Still the one start from before: with no usable source, the recorder is not asked to start.
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(ToggleTest, AFailedStartReportsTheTrueStatusFirst) {
  recorder_->with([](ScriptedRecorder& r) {
    r.active = false;
    r.sources = {{.id = "wgc://monitor/1", .kind = BackendCaptureKind::Monitor}};
    r.start_error = RecordingError::source_not_found("monitor is gone");
    return 0;
  });
  hotkeys_->paused_by_hotkey = true;
  press_and_wait();
  auto failed = sent_named("torvex://recording-toggle-failed");
  ASSERT_EQ(failed.size(), 1u);
  // The status goes out just before the failure, so the frontend gets the recorder's real state
  // first.
  EXPECT_EQ(sent()[sent().size() - 2].name, "torvex://recording-status");
  EXPECT_TRUE(hotkeys_->paused_by_hotkey) << "a failed toggle leaves the flag";
}

TEST_F(ToggleTest, AThreadThatCannotStartOrABodyThatThrowsDoesNotBlockTheNext) {
  // Makes thread creation fail with EAGAIN, whose system text ends up in the payload below. The
  // failure is reported on the calling thread, so no wait is needed before the checks.
  platform::sim::threads::fail_spawn(EAGAIN);
  on_toggle_hotkey(app_);
  platform::sim::threads::reset();
  EXPECT_FALSE(hotkeys_->toggle_running);
  auto failed = sent_named("torvex://recording-toggle-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(
      failed[0].payload,
      R"({"message":"could not start the recording toggle: Resource temporarily unavailable"})");

  // The exception is raised on the toggle thread, where letting it escape would end the process.
  // The idle check in press_and_wait() also proves that the running flag is cleared.
  recorder_->with([](ScriptedRecorder& r) { return r.status_throws = true; });
  advance(500ms);
  press_and_wait();
  recorder_->with([](ScriptedRecorder& r) { return r.status_throws = false; });
  advance(500ms);
  press_and_wait();
  // Only the third press gets as far as stop(): the first had no thread and the second threw while
  // reading the status.
  EXPECT_EQ(recorder_->with([](ScriptedRecorder& r) { return r.stops; }), 1);
}

}  // namespace
}  // namespace torvex::hotkeys::testing
