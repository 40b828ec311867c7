// The recorder's state machine behind a scripted session: every "wgc://"
// row of the state table, the synthetic rows, the two locks under a slow
// start and a long save, and a poisoned state lock.

#include "app/src/adapters/recording/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/src/adapters/library/tests/temp_home.h"

namespace torvex::adapters::recording {
namespace {

using records::BackendCaptureMode;
using records::RecordingSessionConfig;
using records::RecordingStatus;

// A one-shot gate a scripted call waits at until the test opens it.
class Gate {
 public:
  // Announces the arrival first, then blocks until open_ is set. The wait releases the mutex, so
  // wait_arrived and open can run meanwhile, and a gate opened beforehand lets the caller straight
  // through.
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Returns once the scripted call is inside the gate. It tests the flag rather than relying on
  // the notification, so an arrival that came earlier is not missed.
  void wait_arrived() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return arrived_; });
  }
  // Nothing sets open_ back to false, so later calls pass without blocking. Both kinds of waiter
  // share one condition variable, which is why this wakes all of them.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

class ScriptedSession final : public RecordingSession {
 public:
  bool is_running() override { return running.load(); }
  std::uint32_t buffered_seconds() override { return buffered.load(); }
  std::optional<records::CaptureDiagnostics> capture_diagnostics() override { return diagnostics; }
  // Counts the call and ends the run but leaves save_gate alone, so a save waiting there stays
  // blocked across a stop until the test opens the gate.
  void stop() override {
    ++stops;
    running = false;
  }
  // Returns the title and length it was handed, which lets a test read from the clip what the
  // recorder passed on.
  RecordingResult<records::SavedClip> save_from_ring(const ClipSaveRequest& request,
                                                     std::string_view title) override {
    if (save_gate) save_gate->arrive_and_wait();
    records::SavedClip clip;
    clip.id = "ring-clip";
    clip.title = std::string(title);
    clip.duration_seconds = request.clip_seconds;
    return clip;
  }

  std::atomic<bool> running{true};
  // Differs from the 0 that a fresh start reports, so a 7 in a status shows that the session was
  // asked.
  std::atomic<std::uint32_t> buffered{7};
  // Differs from the 1920x1080 in config_for, so diagnostics cannot be mistaken for the requested
  // resolution.
  std::optional<records::CaptureDiagnostics> diagnostics =
      records::CaptureDiagnostics{.source_width = 2560, .source_height = 1440};
  std::atomic<int> stops{0};
  // Null lets a save return at once. It is a plain pointer, so a test sets it before starting the
  // thread that saves.
  std::shared_ptr<Gate> save_gate;
};

class ScriptedLauncher final : public SessionLauncher {
 public:
  std::vector<records::BackendCaptureSource> list_sources() override { return {}; }
  // An error here comes before any session exists, so the tests expect the starts count to stay at
  // 0.
  RecordingResult<void> resolve_source(const RecordingSessionConfig&) override {
    if (resolve_error) return std::unexpected(*resolve_error);
    return {};
  }
  // Counts the attempt before the gate and before the scripted error, so a failed launch still
  // shows as one start. Only a successful launch replaces last.
  RecordingResult<std::shared_ptr<RecordingSession>> start(const RecordingSessionConfig&) override {
    ++starts;
    if (start_gate) start_gate->arrive_and_wait();
    if (start_error) return std::unexpected(*start_error);
    last = std::make_shared<ScriptedSession>();
    return last;
  }

  std::optional<RecordingError> resolve_error;
  std::optional<RecordingError> start_error;
  std::shared_ptr<Gate> start_gate;
  std::atomic<int> starts{0};
  // A second owner of the newest session besides the recorder. A test about session lifetime has
  // to reset it or let another start replace it, or the session never expires.
  std::shared_ptr<ScriptedSession> last;
};

// A wall clock that throws once armed: a holder failing under the state lock.
class FailingClock final : public platform::clock::Clock {
 public:
  platform::clock::SteadyTime now_steady() override { return {}; }
  // The unarmed clock returns one fixed time, and the throw stands in for a failure in the middle
  // of a start.
  platform::clock::SystemTime now_system() override {
    if (armed) throw std::runtime_error("clock gone");
    return platform::clock::SystemTime{std::chrono::seconds(1'780'000'000)};
  }
  void sleep_until(platform::clock::SteadyTime) override {}
  // Does not block or touch the lock; it evaluates the predicate once and returns that answer.
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&,
                  platform::clock::SteadyTime, const std::function<bool()>& pred) override {
    return pred();
  }
  std::atomic<bool> armed{false};
};

RecordingSessionConfig config_for(std::string source) {
  RecordingSessionConfig c;
  c.mode = source.starts_with("wgc://window/") ? BackendCaptureMode::Window
                                               : BackendCaptureMode::Synthetic;
  c.source_id = std::move(source);
  c.target_fps = 60;
  c.resolution = {1920, 1080};
  c.bitrate_mbps = 12;
  c.buffer_seconds = 30;
  c.segment_seconds = 1;
  return c;
}

// A default status is what the recorder must report when idle. Comparing the whole record also
// catches facts left over from an earlier recording.
const RecordingStatus kIdle{};

class RecorderTest : public library_testing::TempHome {
 protected:
  std::shared_ptr<ScriptedLauncher> launcher_ = std::make_shared<ScriptedLauncher>();
  std::shared_ptr<FailingClock> clock_ = std::make_shared<FailingClock>();
  // Declared last because its initialiser uses the two members above, and members are constructed
  // in declaration order.
  WgcDirectRecorder recorder_{launcher_, clock_};
};

TEST_F(RecorderTest, CaptureSessionLifecycle) {
  auto started = recorder_.start(config_for("wgc://window/0x10"));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_TRUE(started->active);
  // The start answers 0 although the session already offers 7; the later status call is the one
  // that reports the session's own count.
  EXPECT_EQ(started->buffered_seconds, 0u);
  EXPECT_EQ(started->capture_diagnostics->source_width, 2560u);
  EXPECT_EQ(started->active_config, config_for("wgc://window/0x10"));
  // Keeps the first session reachable for scripting once a later start has replaced
  // launcher_->last.
  auto first = launcher_->last;

  auto running = recorder_.status();
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->active);
  EXPECT_EQ(running->buffered_seconds, 7u);
  EXPECT_EQ(running->started_at, started->started_at);

  // A second start while the session runs leaves the first untouched.
  auto again = recorder_.start(config_for("wgc://window/0x20"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "recording is already active");
  // Still one launch: the second start was refused before it reached the launcher.
  EXPECT_EQ(launcher_->starts, 1);
  EXPECT_EQ(recorder_.status()->source_id, "wgc://window/0x10");

  // The session ends by itself: the old facts stay, the settings go, and the
  // next start replaces the record and lets the old session go.
  first->running = false;
  auto ended = recorder_.status();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->active);
  EXPECT_EQ(ended->source_id, "wgc://window/0x10");
  EXPECT_EQ(ended->mode, BackendCaptureMode::Window);
  EXPECT_EQ(ended->buffered_seconds, 7u);
  EXPECT_TRUE(ended->capture_diagnostics);
  EXPECT_FALSE(ended->active_config);
  // After the reset below, the launcher and the recorder hold the remaining references. The
  // restart must make both let go, so expired() fails if the recorder keeps the old session
  // anywhere.
  std::weak_ptr<ScriptedSession> old = first;
  first.reset();
  auto restarted = recorder_.start(config_for("wgc://window/0x20"));
  ASSERT_TRUE(restarted) << restarted.error().display();
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(launcher_->starts, 2);

  // No title is given, so the clip gets the recorder's default one. The next save shows that a
  // given title is passed through.
  auto saved = recorder_.save_clip({.clip_seconds = 12});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->title, "Torvexd buffered recording clip");
  EXPECT_EQ(recorder_.save_clip({.title = "Mine", .clip_seconds = 1})->title, "Mine");

  // Holds the session past the stop so that its stop count can still be read.
  auto session = launcher_->last;
  EXPECT_EQ(recorder_.stop(), kIdle);
  EXPECT_EQ(session->stops, 1);
  EXPECT_EQ(recorder_.stop(), kIdle) << "stopping while idle is no error";
  EXPECT_EQ(recorder_.status(), kIdle);
  auto idle_save = recorder_.save_clip({.clip_seconds = 1});
  ASSERT_FALSE(idle_save);
  EXPECT_EQ(idle_save.error().display(), "recording is not active");
}

TEST_F(RecorderTest, FailedStartsLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(ScriptedLauncher&, RecordingSessionConfig&)> script;
    std::string text;
    int starts;
  };
  // The last column separates refusals before the launch, which expect 0 starts, from a launch
  // that was tried and failed, which expects 1.
  const std::vector<Case> cases = {
      {"unknown window",
       [](auto& l, auto&) {
         l.resolve_error = RecordingError::source_not_found("wgc://window/0x10");
       },
       "capture source not found: wgc://window/0x10", 0},
      {"session start fails",
       [](auto& l, auto&) { l.start_error = RecordingError::adapter("no frames within 8 s"); },
       "adapter failure: no frames within 8 s", 1},
      {"invalid settings", [](auto&, auto& c) { c.target_fps = 0; },
       "invalid recording config: target_fps must be 1..=360", 0},
      {"synthetic mode, other source",
       [](auto&, auto& c) {
         c.source_id = "synth";
         c.mode = BackendCaptureMode::Synthetic;
       },
       "capture capability unsupported: synthetic recording mode requires a synthetic source", 0},
      {"synthetic mode, window source",
       [](auto&, auto& c) { c.mode = BackendCaptureMode::Synthetic; },
       "capture capability unsupported: synthetic recording mode requires a synthetic source", 0},
  };
  for (const auto& c : cases) {
    // A fresh launcher and recorder for each case keep the start count and scripted errors of one
    // row out of the next.
    auto launcher = std::make_shared<ScriptedLauncher>();
    WgcDirectRecorder recorder(launcher, clock_);
    auto config = config_for("wgc://window/0x10");
    c.script(*launcher, config);
    auto started = recorder.start(config);
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().display(), c.text) << c.what;
    EXPECT_EQ(launcher->starts, c.starts) << c.what;
    EXPECT_EQ(recorder.status(), kIdle) << c.what;
  }
}

TEST_F(RecorderTest, SyntheticRecordingHasNoSession) {
  auto started = recorder_.start(config_for("synthetic://smoke"));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->mode, BackendCaptureMode::Synthetic);
  EXPECT_FALSE(started->capture_diagnostics);
  EXPECT_EQ(launcher_->starts, 0);
  // A synthetic recording counts as active even without a session, so another start is refused
  // just as for a capture.
  EXPECT_EQ(recorder_.start(config_for("synthetic://other")).error().display(),
            "recording is already active");
  auto status = recorder_.status();
  EXPECT_TRUE(status->active);
  EXPECT_EQ(status->buffered_seconds, 0u);
  EXPECT_EQ(recorder_.stop(), kIdle);
}

TEST_F(RecorderTest, StopWaitsForASlowStartWhileStatusAnswers) {
  launcher_->start_gate = std::make_shared<Gate>();
  auto start = std::async(std::launch::async,
                          [&] { return recorder_.start(config_for("wgc://window/0x10")); });
  // Without this wait the stop could run first, find the recorder idle and return, and the start
  // would then leave a session running.
  launcher_->start_gate->wait_arrived();

  std::atomic<bool> stop_returned{false};
  auto stop = std::async(std::launch::async, [&] {
    auto s = recorder_.stop();
    stop_returned = true;
    return s;
  });
  // The state lock is free while the session starts.
  EXPECT_EQ(recorder_.status(), kIdle);
  EXPECT_FALSE(stop_returned.load());

  // Opens the gate before either future is read; get() on the start would otherwise block for
  // ever.
  launcher_->start_gate->open();
  ASSERT_TRUE(start.get());
  EXPECT_EQ(stop.get(), kIdle);
  // The stop ran after the start stored its record, so it ended the session.
  EXPECT_EQ(launcher_->last->stops, 1);
  EXPECT_EQ(recorder_.status(), kIdle);
}

TEST_F(RecorderTest, ASaveKeepsItsSessionThroughAStop) {
  ASSERT_TRUE(recorder_.start(config_for("wgc://window/0x10")));
  std::weak_ptr<ScriptedSession> session = launcher_->last;
  auto gate = std::make_shared<Gate>();
  launcher_->last->save_gate = gate;
  // Drops the launcher's reference, leaving the recorder's record and then the save as the owners
  // whose lifetimes are tested.
  launcher_->last.reset();

  auto save =
      std::async(std::launch::async, [&] { return recorder_.save_clip({.clip_seconds = 5}); });
  // Once the save has arrived it is running inside the session, so the stop below is sure to
  // overlap it.
  gate->wait_arrived();
  EXPECT_EQ(recorder_.stop(), kIdle);
  EXPECT_FALSE(session.expired()) << "the save holds its own reference";
  gate->open();
  auto saved = save.get();
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->duration_seconds, 5u);
  // With the record gone and the save finished, nothing may keep the session alive.
  EXPECT_TRUE(session.expired());
}

TEST_F(RecorderTest, APoisonedStateLockFailsEveryOperation) {
  // The clock now throws while the start holds the state lock. The caller must get an error
  // result, not the exception.
  clock_->armed = true;
  auto failed = recorder_.start(config_for("synthetic://smoke"));
  ASSERT_FALSE(failed);
  const std::string text = "adapter failure: recorder state lock poisoned";
  EXPECT_EQ(failed.error().display(), text);
  // With the clock working again, the errors below can only come from the remembered poisoning.
  clock_->armed = false;

  EXPECT_EQ(recorder_.status().error().display(), text);
  EXPECT_EQ(recorder_.stop().error().display(), text);
  EXPECT_EQ(recorder_.save_clip({.clip_seconds = 1}).error().display(), text);
  EXPECT_EQ(recorder_.start(config_for("synthetic://smoke")).error().display(), text);
  // The lock was released each time: a second round answers the same.
  EXPECT_EQ(recorder_.status().error().display(), text);
}

TEST_F(RecorderTest, AStartThatFailsAfterTheSessionStartedStopsIt) {
  ASSERT_TRUE(recorder_.start(config_for("wgc://window/0x10")));
  auto first = launcher_->last;
  // An ended session lets the second start get past the "already active" refusal and launch, so
  // the clock fails only after a new session exists.
  first->running = false;
  clock_->armed = true;
  EXPECT_EQ(recorder_.start(config_for("wgc://window/0x20")).error().display(),
            "adapter failure: recorder state lock poisoned");
  // last is now the second session. The recorder could not store it, so no later stop() could
  // reach it.
  EXPECT_EQ(launcher_->last->stops, 1) << "a session nobody holds must not keep capturing";
}

}  // namespace
}  // namespace torvex::adapters::recording
