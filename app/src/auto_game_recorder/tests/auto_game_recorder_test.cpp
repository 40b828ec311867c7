/*
 * Drives the recorder loop one tick at a time against a scripted recorder and checks when it
 * starts, leaves alone, stops, suppresses or reports a recording. Fixture tests set the fake's
 * sources, active flag and queued errors, call tick() in place of the 2 s thread, then read the
 * fake's counters, the loop's state, the captured log or the events collected in sent_. Changing
 * the fake between ticks plays the outside world: a window vanishing, a user stopping, a session
 * ending. Settings, elevation and the announced games live outside the fixture, so SetUp puts them
 * in a known state first.
 */
#include "app/src/auto_game_recorder/auto_game_recorder.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/app/managed_states.h"
#include "app/src/commands/recording/needs_admin.h"
#include "app/src/events/frontend_events.h"
#include "app/src/settings/defaults.h"
#include "app/src/settings/settings_file.h"
#include "core/src/log/log.h"
#include "platform/shell/window/sim.h"
#include "platform/shell/window/window.h"
#include "platform/sim/elevation.h"
#include "tests/support/temp_home.h"

namespace torvex::auto_game_recorder {
namespace {

using adapters::recording::RecordingError;
using adapters::recording::RecordingResult;
using records::BackendCaptureKind;
using records::BackendCaptureSource;

/// A recorder the test scripts tick by tick.
class FakeRecorder final : public adapters::recording::RecordingAdapter {
 public:
  RecordingResult<std::vector<BackendCaptureSource>> list_sources() override { return sources; }
  RecordingResult<records::RecordingStatus> status() override {
    // Set by a start that failed with AlreadyActive, so the rival session shows from the next
    // status() on, with a source the loop did not ask for. The flag stays set: after a stop(), the
    // next status() would report the rival active again.
    if (start_makes_active_elsewhere) {
      // A manual start that raced ours.
      active = true;
      source_id = "wgc://monitor/1";
    }
    return now();
  }
  RecordingResult<records::RecordingStatus> start(records::RecordingSessionConfig config) override {
    // Noted before an error is taken from the queue, so `starts` counts attempts, failed ones
    // included.
    starts.push_back(config.source_id);
    // One queued error is used up per call; once the queue is empty, starts succeed.
    if (!start_errors.empty()) {
      auto error = start_errors.front();
      start_errors.pop_front();
      if (error.kind == RecordingError::Kind::AlreadyActive) start_makes_active_elsewhere = true;
      return std::unexpected(error);
    }
    active = true;
    source_id = config.source_id;
    return now();
  }
  // Counts the call even when nothing is active, which lets a test see the loop stop a session
  // that had already ended.
  RecordingResult<records::RecordingStatus> stop() override {
    ++stops;
    active = false;
    source_id.reset();
    return now();
  }
  RecordingResult<records::SavedClip> save_clip(adapters::recording::ClipSaveRequest) override {
    return std::unexpected(RecordingError::unsupported("no clips here"));
  }

  records::RecordingStatus now() const {
    records::RecordingStatus s;
    s.active = active;
    s.source_id = source_id;
    return s;
  }

  std::vector<BackendCaptureSource> sources;
  bool active = false;
  std::optional<std::string> source_id;  // also kept while inactive: a session that ended itself
  std::deque<RecordingError> start_errors;
  bool start_makes_active_elsewhere = false;
  std::vector<std::string> starts;
  int stops = 0;
};

// The defaults make a source that qualifies once its confidence is high enough, so a test can
// spoil one property and know that this alone caused the rejection.
BackendCaptureSource game(std::string id, std::string name, std::uint8_t confidence,
                          std::vector<std::string> reasons = {"known game process"}) {
  BackendCaptureSource s;
  s.id = std::move(id);
  s.kind = BackendCaptureKind::Game;
  s.name = std::move(name);
  s.recognized = true;
  s.confidence = confidence;
  s.reasons = std::move(reasons);
  return s;
}

struct Sent {
  std::string name;
  std::string payload;
};

// The tests keep shared pointers to the same recorder and hotkey state that the loop reaches
// through app_, so a field written between two ticks is what the next tick sees.
class AutoRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_stderr_output(false);
    app_state_->recorder = recorder_;
    states_.manage(app_state_);
    states_.manage(hotkeys_);
    events_.mark_frontend_ready();
    app_.set_events(&events_);
    app_.set_window_host(&host_);
    platform::sim::elevation::set_elevated(false);
    commands::recording::elevated_session_active() = false;
    commands::recording::forget_announced_games();
    set_enabled(true);
  }
  void TearDown() override {
    platform::sim::elevation::reset();
    platform::sim::window::reset();
    commands::recording::forget_announced_games();
    log::set_stderr_output(true);
  }

  // The loop is not told directly: the switch goes through the saved settings, and the next tick
  // has to pick it up from there.
  void set_enabled(bool on) {
    auto config = settings::defaults();
    config.recording.auto_start_detected_games = on;
    ASSERT_TRUE(settings::save(config));
  }
  // A failed ASSERT returns from this helper only; the test is marked failed but its body carries
  // on.
  void tick() { ASSERT_TRUE(loop_.tick()); }
  std::vector<Sent> named(std::string_view name) {
    std::vector<Sent> out;
    for (const auto& e : sent_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: the temporary home outlives the
  // rest, sent_ exists before the callback that appends to it, and app_ before the loop that holds
  // a reference to it.
  test_support::ScopedTempHome home_{"torvex-auto-recorder", false};
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<app::AppState> app_state_ = std::make_shared<app::AppState>();
  std::shared_ptr<app::HotkeyState> hotkeys_ = std::make_shared<app::HotkeyState>();
  platform::shell::ManagedState states_;
  app::AppHandle app_{states_};
  std::vector<Sent> sent_;
  events::FrontendEvents events_{
      events::Shell{[this](std::string_view name, const std::string& payload) {
                      sent_.push_back({std::string(name), payload});
                    },
                    [] { return true; }}};
  platform::shell::window::Host host_{platform::shell::window::Backend::Headless, nullptr};
  AutoGameRecorder loop_{app_};
};

TEST(AutoRecordCandidates, QualifyingAndChoice) {
  struct Row {
    std::string what;
    std::vector<BackendCaptureSource> sources;
    std::optional<std::string> chosen;
  };
  // These two keep a confidence of 90 and a good reason, so only the kind or the cleared flag can
  // rule them out.
  auto window = game("w", "Plain", 90);
  window.kind = BackendCaptureKind::Window;
  auto unrecognized = game("u", "Maybe", 90);
  unrecognized.recognized = false;
  // The pairs fix the order of the rules: confidence decides first (90 over 80, although "A" sorts
  // before "B"), then the smaller name ("Road" before "Road Racer" at 80 each), then the later
  // position in the list.
  const std::vector<Row> rows = {
      {"confidence 60 qualifies", {game("a", "Road", 60)}, "a"},
      {"confidence 59 does not", {game("a", "Road", 59)}, std::nullopt},
      {"minimized never",
       {game("a", "Road", 99, {"known game process", "minimized"})},
       std::nullopt},
      {"a helper reason never",
       {game("a", "Road", 99, {"steam library match", "launcher helper process"})},
       std::nullopt},
      {"library match is evidence", {game("a", "Road", 70, {"epic library match"})}, "a"},
      {"no evidence", {game("a", "Road", 90, {"foreground window"})}, std::nullopt},
      {"a window or unrecognised source", {window, unrecognized}, std::nullopt},
      {"90 beats 80", {game("a", "A", 80), game("b", "B", 90)}, "b"},
      {"a prefix sorts first",
       {game("r", "Road Racer", 80, {"added by you"}), game("p", "Road", 80)},
       "p"},
      {"equal name: the later one", {game("x", "Same", 80), game("y", "Same", 80)}, "y"},
  };
  for (const auto& row : rows) {
    const auto picked = pick_auto_record_candidate(row.sources);
    EXPECT_EQ(picked ? std::optional(picked->id) : std::nullopt, row.chosen) << row.what;
  }
  // The odd capitals check that matching ignores case, and the surrounding text that a fragment is
  // enough.
  EXPECT_TRUE(is_stale_source_error("The Handle Is Invalid."));
  EXPECT_TRUE(is_stale_source_error("capture failed (0X80070057)"));
  EXPECT_FALSE(is_stale_source_error("access denied"));
}

TEST_F(AutoRecorderTest, StartsOwnsAndStopsAfterFifteenMissingTicks) {
  recorder_->sources = {game("wgc://window/0x10", "VALORANT", 63)};
  tick();
  ASSERT_EQ(recorder_->starts, std::vector<std::string>{"wgc://window/0x10"});
  EXPECT_EQ(loop_.state().auto_started_source, "wgc://window/0x10");
  ASSERT_EQ(named("torvex://recording-status").size(), 1u);

  recorder_->sources.clear();
  // Five misses now and fourteen below make 19, past the limit of 15. The recording survives the
  // second run only because the reappearance in between set the count back to 0.
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(loop_.state().missing_polls, 5);
  // A reappearance resets the count.
  recorder_->sources = {game("wgc://window/0x10", "VALORANT", 63)};
  tick();
  EXPECT_EQ(loop_.state().missing_polls, 0);

  recorder_->sources.clear();
  // Opened after the first five misses, so the 14 messages expected below come from the second run
  // alone.
  log::Capture capture;
  for (int i = 0; i < 14; ++i) tick();
  EXPECT_EQ(recorder_->stops, 0);
  EXPECT_TRUE(recorder_->active);
  EXPECT_EQ(
      capture.find("auto-started game source temporarily missing; keeping recording active").size(),
      14u);
  // The 15th miss in a row reaches kRequiredMissingPolls and stops the recording, which also sends
  // the second status event.
  tick();
  EXPECT_EQ(recorder_->stops, 1);
  EXPECT_EQ(capture.field("stopped auto-started recording", "reason"),
            "detected game is no longer visible");
  EXPECT_FALSE(loop_.state().auto_started_source);
  EXPECT_EQ(named("torvex://recording-status").size(), 2u);
}

// The manual recording is on the very window the loop would pick, so a matching source id must not
// count as ownership.
TEST_F(AutoRecorderTest, ManualRecordingIsNeverTouched) {
  recorder_->active = true;
  recorder_->source_id = "wgc://window/0x10";
  recorder_->sources = {game("wgc://window/0x10", "VALORANT", 90)};
  tick();
  recorder_->sources.clear();
  // Twenty ticks are more than the 15 that would end a recording the loop owned.
  for (int i = 0; i < 20; ++i) tick();
  set_enabled(false);
  tick();
  EXPECT_EQ(recorder_->stops, 0);
  EXPECT_TRUE(recorder_->starts.empty());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(AutoRecorderTest, SettingOffStopsTheOwnedRecording) {
  recorder_->sources = {game("wgc://window/0x10", "VALORANT", 90)};
  tick();
  set_enabled(false);
  log::Capture capture;
  tick();
  EXPECT_EQ(recorder_->stops, 1);
  EXPECT_EQ(capture.field("stopped auto-started recording", "reason"),
            "auto game recording is disabled");
  // The game is still listed, so this tick would start it again if the setting were not respected.
  tick();
  EXPECT_EQ(recorder_->starts.size(), 1u);
}

TEST_F(AutoRecorderTest, EndedSessionsAndUserStopsSuppressTheWindow) {
  recorder_->sources = {game("wgc://window/0x10", "VALORANT", 90)};
  tick();
  // The session ended by itself: inactive, still naming its source.
  recorder_->active = false;
  // The loop calls stop() although the recorder is already inactive, because the status still
  // names its source; that is the one stop and the second status event expected here.
  tick();
  EXPECT_EQ(recorder_->stops, 1);
  EXPECT_EQ(loop_.state().suppressed_source, "wgc://window/0x10");
  EXPECT_EQ(named("torvex://recording-status").size(), 2u);
  tick();
  EXPECT_EQ(recorder_->stops, 1);
  EXPECT_EQ(recorder_->starts.size(), 1u);

  // The game restarted: a new window id is recorded; a user stop of that one
  // (status naming nothing) suppresses it without a second stop.
  recorder_->sources = {game("wgc://window/0x20", "VALORANT", 90)};
  tick();
  ASSERT_EQ(recorder_->starts.back(), "wgc://window/0x20");
  recorder_->active = false;
  recorder_->source_id.reset();
  // The first tick notices that the recording is gone; the second would start the window again if
  // it had not been suppressed.
  tick();
  tick();
  EXPECT_EQ(recorder_->stops, 1);
  EXPECT_EQ(recorder_->starts.size(), 2u);
}

TEST_F(AutoRecorderTest, HotkeyPauseBlocksStartsUntilNoCandidate) {
  hotkeys_->paused_by_hotkey = true;
  recorder_->sources = {game("wgc://window/0x10", "VALORANT", 90)};
  tick();
  tick();
  EXPECT_TRUE(recorder_->starts.empty());
  EXPECT_TRUE(hotkeys_->paused_by_hotkey);
  recorder_->sources.clear();
  // A tick without any candidate is what lifts the pause, so the same window may be recorded when
  // it comes back.
  tick();
  EXPECT_FALSE(hotkeys_->paused_by_hotkey);
  recorder_->sources = {game("wgc://window/0x10", "VALORANT", 90)};
  tick();
  EXPECT_EQ(recorder_->starts.size(), 1u);
}

TEST_F(AutoRecorderTest, StaleStartIsRetriedOnceThenSuppressedAndReported) {
  const auto trace_path = home_.root() / "shell-trace.jsonl";
  // The trace is declared before the host that keeps a pointer to it, so it is destroyed after it.
  platform::shell::Trace trace(trace_path.string());
  platform::shell::window::Host host{platform::shell::window::Backend::Headless, &trace};
  app_.set_window_host(&host);
  recorder_->sources = {game("wgc://window/0x10", "Road Racer", 90)};
  // The event and the notice carry the error's display text.
  recorder_->start_errors = {RecordingError::adapter("Handle is invalid"),
                             RecordingError::adapter("Handle is invalid")};
  log::Capture capture;
  tick();
  EXPECT_EQ(capture
                .find("auto-record source became stale during startup; refreshing sources and "
                      "retrying once")
                .size(),
            1u);
  EXPECT_TRUE(named("torvex://recording-error").empty());
  // The second attempt uses up the second queued error. The one retry is now spent, so this
  // failure is reported, as an event and as a desktop notice.
  tick();
  EXPECT_EQ(recorder_->starts.size(), 2u);
  const auto errors = named("torvex://recording-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload,
            R"({"error":"adapter failure: Handle is invalid","game":"Road Racer"})");
  const auto notes = host.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Torvex couldn't start recording");
  EXPECT_EQ(notes[0].body, "Road Racer \u2014 adapter failure: Handle is invalid");
  std::ifstream in(trace_path);
  // Read while the trace object is still alive, so the notice must already be in the file by now.
  const std::string traced{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(traced.find("Road Racer \u2014 adapter failure: Handle is invalid"), std::string::npos)
      << traced;
  // Suppressed: no third start on the same window.
  tick();
  EXPECT_EQ(recorder_->starts.size(), 2u);
}

// The first tick runs before the window's page may have loaded: a failed
// start then waits for the page instead of going to no one.
TEST_F(AutoRecorderTest, AFailedStartBeforeThePageIsReadyReachesItLater) {
  events_.mark_frontend_unloaded();
  recorder_->sources = {game("wgc://window/0x10", "Road Racer", 90)};
  // Not a stale-source error, so the very first failure is reported without a silent retry.
  recorder_->start_errors = {RecordingError::adapter("no frames arrived")};
  tick();
  EXPECT_TRUE(named("torvex://recording-error").empty());
  events_.mark_frontend_ready();
  const auto errors = named("torvex://recording-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload,
            R"({"error":"adapter failure: no frames arrived","game":"Road Racer"})");
}

TEST_F(AutoRecorderTest, YieldsToARacingManualStart) {
  recorder_->sources = {game("wgc://window/0x10", "VALORANT", 90)};
  recorder_->start_errors = {RecordingError::already_active()};
  tick();
  // Claiming the rival session would let the loop stop a recording the user started.
  EXPECT_FALSE(loop_.state().auto_started_source);
  const auto statuses = named("torvex://recording-status");
  ASSERT_EQ(statuses.size(), 1u);
  // The event must show the session that is really running, not the window the loop tried to
  // start.
  EXPECT_NE(statuses[0].payload.find("wgc://monitor/1"), std::string::npos);
}

TEST_F(AutoRecorderTest, ElevatedGameNoticeOnlyWithoutAdminRights) {
  struct Row {
    bool admin;
    bool elevated_session;
    bool notice;
  };
  for (const Row row :
       {Row{false, false, true}, Row{true, false, false}, Row{false, true, false}}) {
    // Everything the previous row left behind is cleared: its events, the announced game, which
    // could silence a repeated notice, and the running recording.
    sent_.clear();
    commands::recording::forget_announced_games();
    platform::sim::elevation::set_elevated(row.admin);
    commands::recording::elevated_session_active() = row.elevated_session;
    recorder_->active = false;
    recorder_->source_id.reset();
    // A fresh loop per row, since the old one would still hold the source it started for the row
    // before.
    AutoGameRecorder loop(app_);
    recorder_->sources = {game("wgc://window/0x30", "Marvel Rivals", 90)};
    ASSERT_TRUE(loop.tick());
    EXPECT_EQ(named("torvex://needs-admin").size(), row.notice ? 1u : 0u)
        << row.admin << row.elevated_session;
  }
}

}  // namespace
}  // namespace torvex::auto_game_recorder
