// The clip hotkey queue on a manual clock: the shared debounce, the bound
// of 10 with its notice, the buffer pin of waiting presses, the save's
// events, notices and sound, and a worker that cannot start.

#include "app/src/hotkeys/clip_queue.h"

#include <cerrno>
#include <limits>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/auth/auth_state.h"
#include "app/src/cloud_sync/queue.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/hotkeys/poll.h"
#include "app/src/hotkeys/tests/hotkey_fixture.h"
#include "app/src/settings/defaults.h"
#include "app/src/settings/settings_file.h"
#include "core/src/log/log.h"
#include "platform/credentials/sim.h"
#include "platform/sim/sim.h"

namespace torvex::hotkeys::testing {
namespace {

using namespace std::chrono_literals;
using platform::shell::shortcut::ShortcutState;
// Spelled out as a limit instead of taken from kNoPendingClipWindow, so the tests notice if that
// constant changes.
constexpr auto kNoPin = std::numeric_limits<std::int64_t>::max();

std::int64_t pin() { return recording::pending_clip_window_start().load(); }

class ClipQueueTest : public HotkeyTest {};

// Covers both sides of the 500 ms limit, then one key press that arrives by two roads.
TEST_F(ClipQueueTest, RepeatsWithin500MsAreOnePressByEveryRoad) {
  on_clip_hotkey(app_);
  advance(499ms);
  on_clip_hotkey(app_);
  EXPECT_EQ(saves(), 1u);
  // Now 500 ms after the first press. The ignored one at 499 ms did not restart the window, so
  // this press counts.
  advance(1ms);
  on_clip_hotkey(app_);
  EXPECT_EQ(saves(), 2u);

  // The shortcut and the polling thread report one key press.
  ASSERT_TRUE(register_configured_hotkeys(app_));
  // Longer than the debounce, so the shortcut's press below is accepted on its own.
  advance(600ms);
  ASSERT_EQ(*shortcuts_.deliver("F8", ShortcutState::Pressed), true);
  ASSERT_TRUE(platform::sim::input::set_key(0x77, true));
  platform::clock::AdvancingSleeper sleeper(clock_);
  HotkeyPoller poller(app_, sleeper);
  // The poller's first round finds the key down with its was-down flag still false, so it does
  // call on_clip_hotkey. That comes only a 25 ms pause after the shortcut's press, and the
  // debounce swallows it: the count stays at 3 because of the shared last_press.
  poller.run_once();
  EXPECT_EQ(saves(), 3u);
  ASSERT_EQ(*shortcuts_.deliver("F8", ShortcutState::Released), true);
  EXPECT_EQ(saves(), 3u);
}

TEST_F(ClipQueueTest, FullQueueDropsThePressAndStillMovesTheDebounce) {
  log::Capture capture;
  // With the first save held, its press stays at the front and the worker cannot drain the rest,
  // so ten presses fill the queue.
  recorder_->hold_saves();
  for (int i = 0; i < 10; ++i) {
    on_clip_hotkey(app_);
    // The loop also advances after the tenth press, so the eleventh is past the debounce and is
    // stopped by the bound alone.
    advance(500ms);
  }
  ASSERT_TRUE(recorder_->wait_saves_begun(1));
  on_clip_hotkey(app_);
  const auto dropped = capture.find("dropped clip hotkey press: clip save queue is full");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(capture.field("dropped clip hotkey press: clip save queue is full", "n_pending"), "10");
  EXPECT_EQ(dropped[0].level, log::Level::Warn);
  // No save has finished yet, so the skip notice is the only one.
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].title, "Clip skipped");
  EXPECT_EQ(notices()[0].body, "Too many clips are still saving. Try again in a few seconds.");

  // Room again, but 300 ms after the dropped press: silently ignored.
  recorder_->release_one();
  // The second save can begin only after the first press was popped. Nine are left, so a full
  // queue can no longer be what stops the next press.
  ASSERT_TRUE(recorder_->wait_saves_begun(2));
  // This is 300 ms after the dropped press but 800 ms after the tenth. If the dropped press had
  // not moved last_press, the next one would be queued.
  advance(300ms);
  on_clip_hotkey(app_);
  EXPECT_EQ(capture.find("dropped clip hotkey press: clip save queue is full").size(), 1u);
  // The second notice comes from the save released above; the ignored press added none.
  ASSERT_EQ(notices().size(), 2u);
  EXPECT_EQ(notices()[1].title, "Clip saved");
  recorder_->release_all();
  EXPECT_EQ(saves(), 10u);
  // Twelve presses were made: ten queued, one dropped and one ignored.
  EXPECT_EQ(capture.find("queued clip hotkey press").size(), 10u);
}

// Follows the pin while three presses, two timed and one without a time, wait and then leave the
// queue one by one.
TEST_F(ClipQueueTest, WaitingPressesPinTheEarliestWindowStart) {
  recorder_->hold_saves();
  save_settings([](auto& r) { r.clip_length_seconds = 30; });
  platform::sim::clock::set_performance_counter(100'000'000);
  on_clip_hotkey(app_);
  ASSERT_TRUE(recorder_->wait_saves_begun(1));
  // 100'000'000 minus 30 seconds of 10'000'000 ticks is -200'000'000.
  EXPECT_EQ(pin(), -200'000'000);

  save_settings([](auto& r) { r.clip_length_seconds = 10; });
  platform::sim::clock::set_performance_counter(150'000'000);
  advance(500ms);
  on_clip_hotkey(app_);
  // The second window starts at 150'000'000 - 100'000'000 = 50'000'000, later than the first, so
  // the pin stays where it was.
  EXPECT_EQ(pin(), -200'000'000);
  // Without a recorder time a press pins nothing and ends at the newest frame.
  platform::sim::clock::set_performance_counter(std::nullopt);
  advance(500ms);
  on_clip_hotkey(app_);
  EXPECT_EQ(pin(), -200'000'000);

  recorder_->release_one();
  // The worker pops and recomputes before it takes the next press, so once the second save has
  // begun the pin no longer includes the first press.
  ASSERT_TRUE(recorder_->wait_saves_begun(2));
  EXPECT_EQ(pin(), 50'000'000);
  recorder_->release_one();
  ASSERT_TRUE(recorder_->wait_saves_begun(3));
  // The one press left has no time, so nothing is pinned even though its save is still running.
  EXPECT_EQ(pin(), kNoPin);
  recorder_->release_all();
  EXPECT_EQ(saves(), 3u);
  EXPECT_EQ(pin(), kNoPin);
  auto requests = recorder_->with([](ScriptedRecorder& r) { return r.requests; });
  EXPECT_EQ(requests[0].end_at_100ns, 100'000'000);
  // The lengths are those read at each press, 30 before the settings changed and 10 after.
  EXPECT_EQ(requests[0].clip_seconds, 30u);
  EXPECT_EQ(requests[1].clip_seconds, 10u);
  EXPECT_EQ(requests[2].end_at_100ns, std::nullopt);
}

TEST_F(ClipQueueTest, WindowStartSaturatesAtTheSmallestValue) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::optional<std::int64_t> end;
    std::uint32_t seconds;
    std::optional<std::int64_t> start;
  };
  // 30 seconds are 300'000'000 ticks: an end of kMin + 299'999'999 falls one tick short and is
  // clamped, while kMin + 300'000'000 lands on kMin without overflow. A length of 0 gives the end
  // itself, and no end gives no start.
  for (const Case c : {Case{100'000'000, 30, -200'000'000}, Case{kMin + 5, 1, kMin},
                       Case{kMin + 299'999'999, 30, kMin}, Case{kMin + 300'000'000, 30, kMin},
                       Case{0, 0, 0}, Case{std::nullopt, 30, std::nullopt}}) {
    EXPECT_EQ(clip_window_start({c.end, c.seconds}), c.start);
  }
}

// Follows one press through a whole successful save, then repeats it with a failing notice and
// with a failing status.
TEST_F(ClipQueueTest, SaveAnnouncesStoresAndNotifies) {
  auto library = std::make_shared<commands::library::LibraryState>();
  auto opened = adapters::library::SqliteClipLibrary::open(home_->root() / "library.db");
  ASSERT_TRUE(opened);
  library->library = *opened;
  states_.manage(library);
  // The name has blanks around it, so the expected title and label also show that they are
  // trimmed.
  recorder_->with([](ScriptedRecorder& r) {
    r.sources = {{.id = "wgc://window/0x10",
                  .kind = records::BackendCaptureKind::Game,
                  .name = " Deep Rock "}};
    return 0;
  });
  on_clip_hotkey(app_);
  ASSERT_EQ(saves(), 1u);
  auto request = recorder_->with([](ScriptedRecorder& r) { return r.requests[0]; });
  EXPECT_EQ(request.title, "Untitled Deep Rock Clip");
  EXPECT_EQ(request.source_label, "Deep Rock");
  ASSERT_EQ(sent_named("torvex://clip-saved").size(), 1u);
  EXPECT_NE(sent_named("torvex://clip-saved")[0].payload.find(R"("id":"clip-1")"),
            std::string::npos);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].title, "Clip saved");
  EXPECT_EQ(notices()[0].body, "Saved the last 30 seconds.");
  auto rows = library->library->list();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "clip-1");
  // A save is answered by a notice or by the sound, not both; the notice was shown here.
  EXPECT_TRUE(platform::sim::sound::played().empty());

  // A notice that cannot be shown changes nothing else.
  platform::sim::window::fail("notify", "notification service down");
  advance(500ms);
  on_clip_hotkey(app_);
  EXPECT_EQ(saves(), 2u);
  // The event is emitted before the notice, and the notice's result is dropped, so the count still
  // rises.
  EXPECT_EQ(sent_named("torvex://clip-saved").size(), 2u);

  // An unreadable status: no source, no label, and the save still runs.
  recorder_->with([](ScriptedRecorder& r) { return r.status_fails = true; });
  advance(500ms);
  on_clip_hotkey(app_);
  ASSERT_EQ(saves(), 3u);
  request = recorder_->with([](ScriptedRecorder& r) { return r.requests[2]; });
  EXPECT_EQ(request.title, "Untitled Clip");
  EXPECT_EQ(request.source_label, std::nullopt);
}

// The extra sentence about the folder must follow the usual text, not replace it.
TEST_F(ClipQueueTest, AClipKeptInTheDefaultFolderSaysSoInItsNotice) {
  recorder_->with([](ScriptedRecorder& r) { return r.save_in_fallback = true; });
  on_clip_hotkey(app_);
  ASSERT_EQ(saves(), 1u);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].body,
            "Saved the last 30 seconds. The storage folder couldn't be written to, so the clip is "
            "in the app data folder.");
}

// The first press must add an upload job, the second must survive an upload queue that can no
// longer be locked.
TEST_F(ClipQueueTest, AHotkeyClipJoinsTheUploadQueueAndABrokenQueueOnlyWarns) {
  platform::sim::ScopedReset sim{platform::sim::credentials::reset};
  platform::sim::credentials::use_memory();
  auto library = std::make_shared<commands::library::LibraryState>();
  library->library = *adapters::library::SqliteClipLibrary::open_in_memory();
  states_.manage(library);
  auto sync = cloud_sync::CloudSyncQueue::load(home_->root() / "queue.json");
  states_.manage(sync);
  auto auth = std::make_shared<auth::AuthState>(auth::AuthOptions{});
  states_.manage(auth);
  records::AuthResponse response;
  response.access_token = "at_hotkey";
  response.refresh_token = "rt_hotkey";
  ASSERT_TRUE(auth->apply_auth_response(std::move(response)));
  auto config = settings::defaults();
  // Automatic sync is switched on and saved before the press, because save_press asks
  // automatic_upload_enabled at each save.
  config.cloud.automatic_sync = true;
  ASSERT_TRUE(settings::save(config));

  on_clip_hotkey(app_);
  ASSERT_EQ(saves(), 1u);
  auto status = cloud_sync::CloudSyncQueue::status_snapshot(*sync, true, std::nullopt);
  ASSERT_EQ(status.jobs.size(), 1u);
  EXPECT_EQ(status.jobs[0].clip_id, "clip-1");
  EXPECT_EQ(status.jobs[0].reason, records::CloudSyncJobReason::Automatic);

  (void)sync->queue().with([](auto&) -> int { throw std::runtime_error("poison"); });
  log::Capture logs;
  advance(500ms);
  on_clip_hotkey(app_);
  ASSERT_EQ(saves(), 2u);
  EXPECT_EQ(logs.field("failed to enqueue hotkey clip for cloud sync", "error"),
            "cloud sync queue lock poisoned");
  // Both saves were announced, so save_press went on after the failed enqueue.
  EXPECT_EQ(sent_named("torvex://clip-saved").size(), 2u);
  auth->clear_session();
}

TEST_F(ClipQueueTest, FailureBodiesFollowTheErrorAndDuplicationOnlySilencesSuccess) {
  struct Case {
    RecordingError error;
    const char* body;
  };
  // The first message matches "not active", the second "segment", the third "buffer" in spite of
  // its capitals, and the last none of them, so it gets the general text.
  const Case cases[] = {
      {RecordingError::not_active(), "Start recording before using the clip hotkey."},
      {RecordingError::adapter("no segment is ready"),
       "The clip buffer is still warming up. Try again in a moment."},
      {RecordingError::adapter("Replay BUFFER empty"),
       "The clip buffer is still warming up. Try again in a moment."},
      {RecordingError::adapter("disk full"), "Clip save failed. Open Torvex for details."},
  };
  // Duplication stays on for the whole test. The failure branch of save_press does not ask about
  // it, so each failing case must still show its notice.
  dxgi_ = true;
  for (const auto& c : cases) {
    recorder_->with([&](ScriptedRecorder& r) { return r.save_error = c.error; });
    const auto before = notices().size();
    on_clip_hotkey(app_);
    // Moves past the debounce, or the next case's press would be ignored.
    advance(500ms);
    // The save runs on the worker thread, so its notice can be counted only when the queue has
    // been drained.
    EXPECT_TRUE(idle());
    ASSERT_EQ(notices().size(), before + 1) << c.error.display();
    EXPECT_EQ(notices().back().title, "Could not save clip");
    EXPECT_EQ(notices().back().body, c.body);
    auto failed = sent_named("torvex://clip-save-failed");
    ASSERT_FALSE(failed.empty());
    // The event carries the recorder's full message, whereas the notice above shows only the fixed
    // text.
    EXPECT_EQ(failed.back().payload, "{\"message\":\"" + c.error.display() + "\"}");
  }
  EXPECT_EQ(sent_named("torvex://clip-save-failed")[0].payload,
            R"({"message":"recording is not active"})");

  recorder_->with([](ScriptedRecorder& r) { return r.save_error = std::nullopt; });
  // Taken after the failures, so an unchanged count below proves that the successful save showed
  // no notice.
  const auto before = notices().size();
  platform::sim::sound::fail(true);  // ignored like a failed notice
  on_clip_hotkey(app_);
  // Failed attempts are counted as well: four cases and this success make 5.
  EXPECT_EQ(saves(), std::size(cases) + 1);
  EXPECT_EQ(notices().size(), before);
  auto played = platform::sim::sound::played();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].sound, "Notification.Default");
  // The three bits are the flags that play_clip_saved_sound combines: alias, no default sound,
  // asynchronous.
  EXPECT_EQ(played[0].flags, 0x00010000u | 0x0002u | 0x0001u);
  EXPECT_EQ(played[0].module, std::nullopt);
  // Of the five attempts only the last one is announced as saved.
  EXPECT_EQ(sent_named("torvex://clip-saved").size(), 1u);
}

// A failed thread start must undo what the press changed in the queue, or no later press would
// start a worker.
TEST_F(ClipQueueTest, WorkerThatCannotStartLeavesNoPressBehind) {
  // This error code is where the text "Resource temporarily unavailable" in the expected message
  // comes from.
  platform::sim::threads::fail_spawn(EAGAIN);
  on_clip_hotkey(app_);
  // Lets threads start again, so that the second press below can succeed.
  platform::sim::threads::reset();
  {
    auto queue = hotkeys_->clip_queue.lock();
    ASSERT_TRUE(queue);
    EXPECT_TRUE((*queue)->pending_presses.empty());
    // A flag left set would make later presses rely on a worker that does not exist.
    EXPECT_FALSE((*queue)->worker_running);
  }
  EXPECT_EQ(pin(), kNoPin);
  ASSERT_EQ(sent_named("torvex://clip-save-failed").size(), 1u);
  EXPECT_EQ(
      sent_named("torvex://clip-save-failed")[0].payload,
      R"({"message":"could not start the clip save worker: Resource temporarily unavailable"})");
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].title, "Could not save clip");
  EXPECT_EQ(notices()[0].body, "Clip save failed. Open Torvex for details.");

  // The failed press still moved last_press, so the next one has to wait out the debounce.
  advance(500ms);
  on_clip_hotkey(app_);
  // One save only: the second press got its worker, and the first was not kept for it.
  EXPECT_EQ(saves(), 1u);
}

TEST_F(ClipQueueTest, UnexpectedFailureInASaveMovesOnToTheNextPress) {
  log::Capture capture;
  // The exception leaves recorder->status() inside save_press and has to be caught in the worker's
  // loop.
  recorder_->with([](ScriptedRecorder& r) { return r.status_throws = true; });
  on_clip_hotkey(app_);
  EXPECT_TRUE(idle());
  EXPECT_EQ(capture.find("clip save panicked; continuing with the next queued press").size(), 1u);
  recorder_->with([](ScriptedRecorder& r) { return r.status_throws = false; });
  advance(500ms);
  on_clip_hotkey(app_);
  // The first press threw before it reached save_clip, so only the second is counted.
  EXPECT_EQ(saves(), 1u);
  // A press whose save threw is popped like any other and leaves no pin behind.
  EXPECT_EQ(pin(), kNoPin);
}

}  // namespace
}  // namespace torvex::hotkeys::testing
