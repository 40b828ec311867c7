// The recording commands through the dispatcher in a temporary home: the
// synthetic road with its events, the catalog row and an untouched
// settings.json; every refusal text; the request merge; the capability
// report under each support answer; and the elevated-game notice.

#include "app/src/commands/recording/recording_commands.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <mutex>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/adapters/recording/recorder.h"
#include "app/src/adapters/recording/session_settings.h"
#include "app/src/auth/auth_state.h"
#include "app/src/commands/recording/clip_road.h"
#include "app/src/commands/recording/needs_admin.h"
#include "app/src/events/frontend_events.h"
#include "app/src/settings/defaults.h"
#include "app/src/settings/settings_file.h"
#include "core/src/json/value.h"
#include "core/src/log/log.h"
#include "platform/credentials/sim.h"
#include "platform/graphics_capture/sim.h"
#include "platform/shell/window/window.h"
#include "platform/sim/elevation.h"
#include "platform/sim/sim.h"

namespace torvex::commands::recording {
namespace {

namespace fs = std::filesystem;
using adapters::library::ClipLibrary;
using adapters::library::SqliteClipLibrary;
using adapters::recording::ClipSaveRequest;
using adapters::recording::RecordingAdapter;
using adapters::recording::RecordingError;
using adapters::recording::RecordingResult;
using records::LibraryClip;

// Names no segment length, audio mode or encoder, so whatever a started session reports for those
// is not taken from the request. The synthetic source lets a start succeed without a simulated
// monitor.
constexpr std::string_view kSmoke =
    R"({"sourceId":"synthetic://smoke","width":1920,"height":1080,"targetFps":60,"bufferSeconds":30})";
// Compared as a whole string, so key order, the explicit nulls and the missing active_config are
// all part of what the tests pin down.
constexpr std::string_view kIdleText =
    R"({"active":false,"source_id":null,"started_at":null,"mode":null,"buffered_seconds":0})";

// The catalog with a switch that fails every insert.
class SwitchableCatalog final : public ClipLibrary {
 public:
  // The wrapped catalog is shared, not copied, so rows written through the wrapper land in the
  // real SQLite file.
  explicit SwitchableCatalog(std::shared_ptr<ClipLibrary> inner) : inner_(std::move(inner)) {}
  using R = torvex::library::LibraryResult<LibraryClip>;
  R insert_recording(const records::SavedClip& s) override {
    // Returns before the inner catalog is reached, so a failed insert leaves no row behind and
    // list() still works for checking that.
    if (fail_insert) return std::unexpected(torvex::library::LibraryError::backend("disk full"));
    return inner_->insert_recording(s);
  }
  R upsert(const LibraryClip& c) override { return inner_->upsert(c); }
  torvex::library::LibraryResult<std::vector<LibraryClip>> list() override {
    return inner_->list();
  }
  torvex::library::LibraryResult<std::optional<LibraryClip>> get(std::string_view id) override {
    return inner_->get(id);
  }
  R update_meta(std::string_view id, const torvex::library::ClipMetaUpdate& u) override {
    return inner_->update_meta(id, u);
  }
  torvex::library::LibraryResult<std::optional<LibraryClip>> remove(std::string_view id) override {
    return inner_->remove(id);
  }
  R set_cloud_state(std::string_view id, records::CloudState s, std::optional<std::string> a,
                    std::optional<std::string> b, std::optional<std::string> c) override {
    return inner_->set_cloud_state(id, s, a, b, c);
  }
  R set_thumb_path(std::string_view id, std::optional<std::string> p) override {
    return inner_->set_thumb_path(id, p);
  }
  R set_local_path(std::string_view id, std::optional<std::string> p) override {
    return inner_->set_local_path(id, p);
  }
  R set_share(std::string_view id, std::optional<std::string> u,
              std::optional<json::TimeTuple> e) override {
    return inner_->set_share(id, u, e);
  }
  bool fail_insert = false;

 private:
  std::shared_ptr<ClipLibrary> inner_;
};

// Runs each command through the real dispatch table against a SQLite catalog and a production
// recorder, all rooted in a temporary home. Emitted events are collected in memory, and the
// settings file is snapshotted at setup so a test can prove that a command did not write it.
class RecordingCommandsTest : public library_testing::TempHome {
 protected:
  void SetUp() override {
    // Has to come first, because the paths below are built from root().
    TempHome::SetUp();
    auto opened = SqliteClipLibrary::open(root() / "data" / "app.torvexd.desktop" / "library.db");
    ASSERT_TRUE(opened);
    // The same wrapper is held here and in the library state, so setting fail_insert through
    // catalog_ changes what the commands see.
    catalog_ = std::make_shared<SwitchableCatalog>(*opened);
    library_->library = catalog_;
    app_state_->recorder = std::make_shared<adapters::recording::WgcDirectRecorder>(
        adapters::recording::production_session_launcher());
    states_.manage(app_state_);
    states_.manage(library_);
    states_.manage(cloud_sync::CloudSyncQueue::load(root() / "config" / "cloud-sync-queue.json"));
    // The handle keeps a plain pointer, so a test that swaps in its own events object has to put
    // this one back before that object dies.
    handle_.set_events(&events_);
    register_recording_commands(table_);
    // Saved before the snapshot, so that settings_before_ holds real file content for
    // settings_unchanged() to compare with.
    auto saved = settings::save(settings::defaults());
    ASSERT_TRUE(saved) << saved.error();
    settings_before_ = read_file(*settings::settings_path());
    // The set of announced games outlives a single test; without clearing it, a game announced
    // earlier would stay silent here.
    forget_announced_games();
    platform::sim::graphics_capture::reset();
    platform::sim::elevation::reset();
  }
  void TearDown() override {
    // This flag is shared beyond the fixture, so a test that raised it must not leave it raised
    // for the next one.
    elevated_session_active() = false;
    platform::sim::graphics_capture::reset();
    platform::sim::elevation::reset();
    TempHome::TearDown();
  }

  // Sends one command with its JSON arguments and hands back the reply. The reply lambda writes
  // into a local by reference, which works only because the task is run inline, before this
  // function returns.
  dispatch::Outcome call(std::string_view name, std::string_view args = "{}") {
    // A command that never replies comes back as a failure with this marker text, so it cannot
    // pass for a success.
    dispatch::Outcome out{false, "<no reply>"};
    auto payload = json::parse(args);
    EXPECT_TRUE(payload) << args;
    dispatch::Request req{std::string(name),
                          std::move(*payload),
                          {},
                          dispatch::Reply([&](dispatch::Outcome o) { out = std::move(o); })};
    dispatch::Context ctx{&handle_, &states_};
    // Runs the task on the calling thread; a spawn that deferred it would let the reply arrive
    // after `out` is gone.
    const dispatch::Spawn inline_spawn = [](std::function<void()> task) { task(); };
    EXPECT_TRUE(dispatch::dispatch_command(table_, ctx, inline_spawn, std::move(req)));
    return out;
  }

  // Hands out a copy made under the lock, so a caller can loop over it or keep it while later
  // commands add events.
  std::vector<std::pair<std::string, std::string>> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  bool settings_unchanged() { return read_file(*settings::settings_path()) == settings_before_; }

  static json::Value value_of(const std::string& text) { return *json::parse(text); }
  // Returns a reference into `v`, so `v` must outlive its use, and the key must exist because the
  // lookup result is dereferenced unchecked.
  static const json::Value& at(const json::Value& v, std::string_view key) { return *v.find(key); }

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> emitted_;
  // Declared after the mutex and the vector that its callback writes to, so both exist before an
  // event can arrive and are destroyed after it.
  events::FrontendEvents events_{
      events::Shell{[this](std::string_view event, const std::string& payload) {
                      std::lock_guard lock(mutex_);
                      emitted_.emplace_back(event, payload);
                    },
                    [] { return true; }}};
  std::shared_ptr<app::AppState> app_state_ = std::make_shared<app::AppState>();
  std::shared_ptr<library::LibraryState> library_ = std::make_shared<library::LibraryState>();
  std::shared_ptr<SwitchableCatalog> catalog_;
  // Must stay above handle_, which is constructed from it.
  platform::shell::ManagedState states_;
  app::AppHandle handle_{states_};
  dispatch::CommandTable table_;
  std::string settings_before_;
};

// Follows one session from start through save to stop, counting events on the way: one for the
// start, none for the save and one for each stop, three in the end.
TEST_F(RecordingCommandsTest, SyntheticStartSaveStop) {
  auto started = call("start_recording", kSmoke);
  ASSERT_TRUE(started.ok) << started.body;
  // Keys in their record order, and the event carries the same text.
  std::size_t last = 0;
  for (const char* key :
       {"\"active\":true", "\"source_id\":\"synthetic://smoke\"", "\"started_at\":[",
        "\"mode\":\"synthetic\"", "\"buffered_seconds\":0", "\"active_config\":{"}) {
    auto pos = started.body.find(key);
    ASSERT_NE(pos, std::string::npos) << key << " in " << started.body;
    // Each search begins at the front of the text, so a growing position proves the order. The
    // first key sits at 1, just behind the opening brace, which is why a strict comparison with 0
    // passes.
    EXPECT_GT(pos, last == 0 ? 0 : last) << key;
    last = pos;
  }
  EXPECT_EQ(started.body.find("capture_diagnostics"), std::string::npos);
  auto status = value_of(started.body);
  EXPECT_EQ(at(status, "started_at").as_array().size(), 9u);
  const auto& config = at(status, "active_config");
  // The request gave no segment length, so the 1 comes from the stored defaults, while the 30
  // below is the request's own bufferSeconds.
  EXPECT_EQ(*json::from_value<std::uint32_t>(at(config, "segment_seconds")), 1u);
  EXPECT_EQ(*json::from_value<std::uint32_t>(at(config, "buffer_seconds")), 30u);
  ASSERT_EQ(emitted().size(), 1u);
  EXPECT_EQ(emitted()[0], std::make_pair(std::string("torvex://recording-status"), started.body));
  EXPECT_TRUE(settings_unchanged());

  auto saved = call("save_clip", R"({"clipSeconds":20})");
  ASSERT_TRUE(saved.ok) << saved.body;
  auto clip = *json::from_text<records::SavedClip>(saved.body);
  EXPECT_EQ(clip.local_path, root() / "data" / "Torvexd" / "clips" / (clip.id + ".avi"));
  // Twenty seconds were asked for but the clip holds ten, and the reply reports the real length. A
  // request for 2 in a later test yields 2, so the asked length acts as an upper bound.
  EXPECT_EQ(clip.duration_seconds, 10u);
  EXPECT_EQ(clip.title, "Untitled Clip");
  EXPECT_EQ(clip.source_name, "synthetic://smoke");
  auto row = catalog_->get(clip.id);
  // Two checks in one: the query succeeded, and it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->duration_seconds, 10u);
  EXPECT_EQ(emitted().size(), 1u) << "a save emits nothing";

  // Stopping twice is allowed: the second stop succeeds with the same idle text and emits its
  // event again.
  for (int i = 0; i < 2; ++i) {
    auto stopped = call("stop_recording");
    ASSERT_TRUE(stopped.ok);
    EXPECT_EQ(stopped.body, kIdleText);
    EXPECT_EQ(emitted().back().second, std::string(kIdleText));
  }
  EXPECT_EQ(emitted().size(), 3u);
  EXPECT_EQ(call("recording_status").body, kIdleText);
}

// Each case pairs a bad request with its exact error text and with whether a running microphone
// monitor was stopped on the way to that refusal.
TEST_F(RecordingCommandsTest, RefusalsOfAStart) {
  struct Case {
    std::string args;
    std::string text;
    // False only for a missing sourceId and for an argument of the wrong type; those two are
    // refused before the monitor is touched, the others after it was told to stop.
    bool monitor_stopped;
  };
  // A missing sourceId and a blank one fail at different points: `{}` gets the bare text, while
  // two spaces pass that first check and are refused as an invalid config. Eleven seconds is the
  // first value above the allowed 1 to 10.
  const std::vector<Case> cases = {
      {"{}", "source_id is required", false},
      {R"({"sourceId":"synth"})",
       "capture capability unsupported: synthetic recording mode requires a synthetic source",
       true},
      {R"({"sourceId":"  "})", "invalid recording config: source_id is required", true},
      {R"({"sourceId":"synthetic://smoke","segmentSeconds":11})",
       "invalid recording config: segment_seconds must be 1..=10", true},
      {R"({"sourceId":"synthetic://smoke","audioMode":"bogus"})", "unknown audio capture mode",
       true},
      {R"({"sourceId":"synthetic://smoke","audioTrackLayout":"stereo"})",
       "unknown audio track layout", true},
      {R"({"sourceId":"synthetic://smoke","encoder":"turbo"})", "unknown encoder preference", true},
      {R"({"sourceId":"synthetic://smoke","codec":"vp9"})", "unknown codec preference", true},
      {R"({"sourceId":"synthetic://smoke","storageMode":"tape"})", "unknown recording storage mode",
       true},
      {R"({"sourceId":"wgc://monitor/9"})",
       "adapter failure: Failed to find the specified monitor.", true},
      {R"({"sourceId":"synthetic://smoke","targetFps":"fast"})",
       "invalid args `targetFps` for command `start_recording`: invalid type: string \"fast\", "
       "expected u32",
       false},
  };
  for (const auto& c : cases) {
    // A fresh handle for each case, since a stop flag raised by one case would otherwise still
    // read as raised in the next. The copy stored in the app state shares its flag with this local
    // one.
    app::MicMonitorHandle monitor;
    {
      std::lock_guard lock(app_state_->mic_monitor_mutex);
      app_state_->mic_monitor = monitor;
    }
    auto out = call("start_recording", c.args);
    EXPECT_FALSE(out.ok) << c.args;
    EXPECT_EQ(out.body, c.text) << c.args;
    EXPECT_EQ(monitor.stop->load(), c.monitor_stopped) << c.args;
  }
  EXPECT_TRUE(emitted().empty()) << "a failed start emits nothing";
  EXPECT_EQ(call("recording_status").body, kIdleText);
  EXPECT_TRUE(settings_unchanged());
}

// A save needs an active session and a start needs an idle one. The refused second start leaves
// the running session's single event as the only one.
TEST_F(RecordingCommandsTest, StateRefusals) {
  auto idle_save = call("save_clip");
  EXPECT_FALSE(idle_save.ok);
  EXPECT_EQ(idle_save.body, "recording is not active");
  ASSERT_TRUE(call("start_recording", kSmoke).ok);
  auto again = call("start_recording", kSmoke);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.body, "recording is already active");
  EXPECT_EQ(emitted().size(), 1u);
  // Sources can still be listed while a recording is active; only the opening bracket of the JSON
  // array is checked.
  EXPECT_EQ(call("list_capture_sources").body.front(), '[');
}

// Mixes ordinary overrides with values that need repair, namely an odd width of 1281 and a rate of
// 0, and then checks that the settings file is byte for byte what it was before.
TEST_F(RecordingCommandsTest, TheRequestOverridesTheStoredSettingsForThisRecordingOnly) {
  auto out = call("start_recording",
                  R"({"sourceId":"synthetic://smoke","bufferSeconds":45,"segmentSeconds":4,)"
                  R"("audioMode":"target_process_tree_plus_apps","audioAppMix":[],)"
                  R"("audioIncludeProcessNames":[],"microphoneGainCentibels":-300,)"
                  R"("width":1281,"targetFps":0,"bitrateAuto":true})");
  ASSERT_TRUE(out.ok) << out.body;
  auto config =
      *json::from_value<records::RecordingSessionConfig>(at(value_of(out.body), "active_config"));
  EXPECT_EQ(config.buffer_seconds, 45u);
  EXPECT_EQ(config.segment_seconds, 4u);
  EXPECT_EQ(config.audio.mode, records::AudioCaptureMode::TargetProcessTreePlusApps);
  // The request sent both lists empty, yet the session gets three voice chat entries, enabled and
  // at full volume. In this mode an empty mix is filled in rather than kept, and the include list
  // carries the same process names in the same order.
  ASSERT_EQ(config.audio.app_mix.size(), 3u);
  const char* names[] = {"Discord.exe", "ts3client_win64.exe", "TeamSpeak.exe"};
  const char* labels[] = {"Discord", "TeamSpeak 3", "TeamSpeak"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(config.audio.app_mix[i].process_name, names[i]);
    EXPECT_EQ(config.audio.app_mix[i].label, labels[i]);
    EXPECT_TRUE(config.audio.app_mix[i].enabled);
    EXPECT_EQ(config.audio.app_mix[i].volume_percent, 100);
  }
  EXPECT_EQ(config.audio.include_process_names,
            (std::vector<std::string>{names[0], names[1], names[2]}));
  EXPECT_EQ(config.audio.microphone.gain_centibels, -300);
  // The repair ran on the merged copy: even width, at least 1 fps, and the
  // automatic bitrate of the repaired values.
  EXPECT_EQ(config.resolution.width % 2, 0u);
  EXPECT_EQ(config.target_fps, 1u);
  EXPECT_EQ(config.bitrate_mbps,
            adapters::recording::effective_bitrate_mbps(true, 0, config.resolution.width,
                                                        config.resolution.height, 1));
  EXPECT_TRUE(settings_unchanged());
}

// The clip file matters more than its row: when the catalog refuses the insert, the save still
// succeeds, the file stays on disk and the failure shows up only in the log.
TEST_F(RecordingCommandsTest, AFailedCatalogInsertStillReturnsTheClip) {
  ASSERT_TRUE(call("start_recording", kSmoke).ok);
  // Switched on only now, so that the start runs against a working catalog.
  catalog_->fail_insert = true;
  // Has to exist before the save, since the log line is written while that command runs.
  log::Capture cap;
  auto saved = call("save_clip", R"({"clipSeconds":2,"title":"Kept"})");
  ASSERT_TRUE(saved.ok) << saved.body;
  auto clip = *json::from_text<records::SavedClip>(saved.body);
  EXPECT_EQ(clip.title, "Kept");
  EXPECT_EQ(clip.duration_seconds, 2u);
  EXPECT_TRUE(fs::exists(clip.local_path));
  EXPECT_EQ(cap.field("failed to persist saved clip into library", "id"), clip.id);
  EXPECT_EQ(catalog_->list()->size(), 0u);
}

// The save runs in a forked child, because the size limit applies to the whole process and a
// lowered hard limit cannot be raised again without privileges. The child sends its result text
// back through a pipe.
TEST_F(RecordingCommandsTest, ASaveThatHitsTheFileSizeLimitAddsNoRow) {
  ASSERT_TRUE(call("start_recording", kSmoke).ok);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // By default this signal kills the process on the write that crosses the limit. Ignored, it
    // lets the write fail with an error that the save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 1,048,576 bytes, less than the twenty-second request produces,
    // so the write is cut off partway through the clip.
    rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto out = call("save_clip", R"({"clipSeconds":20})");
    // A save that wrongly succeeds sends "saved", which then fails the text comparison in the
    // parent.
    std::string text = out.ok ? "saved" : out.body;
    (void)::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  // Reads until end of file, which comes only when every write end is closed. That is why the
  // parent closes its own copy first; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Error 27 is EFBIG on Linux, the result of a write past the file size limit.
  EXPECT_EQ(text, "adapter failure: File too large (os error 27)");
  // Asked in the parent, whose catalog is on the same database file, so a row committed by the
  // child would be visible here.
  EXPECT_EQ(catalog_->list()->size(), 0u);
}

// Checks the key order of the report and how the support answer of the system changes its flags
// and first note. The note count stays at eight for each answer.
TEST_F(RecordingCommandsTest, CapabilityReportUnderEachSupportAnswer) {
  using platform::sim::graphics_capture::Support;
  // An empty `support` leaves the simulation as SetUp reset it. That case has to stay first,
  // because an answer set by one case remains in force for the following ones.
  struct Case {
    std::optional<Support> support;
    bool supported;
    std::string first_note;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, "Windows Graphics Capture reports supported on this machine"},
      {Support::Unsupported, false, "Windows Graphics Capture reports unsupported on this machine"},
      {Support::QueryFails, false, "Windows Graphics Capture support check failed: "},
  };
  for (const auto& c : cases) {
    if (c.support) platform::sim::graphics_capture::set_support(*c.support);
    auto out = call("recording_capabilities");
    ASSERT_TRUE(out.ok) << out.body;
    std::size_t last = 0;
    for (const char* key : {"capture_api", "os_capture_supported", "implemented_capture_supported",
                            "active_backend", "sdk", "notes", "hardware_encoders"}) {
      auto pos = out.body.find(std::string("\"") + key + "\":");
      ASSERT_NE(pos, std::string::npos) << key;
      EXPECT_GE(pos, last) << key;
      last = pos;
    }
    auto report = *json::from_text<records::CapabilityReport>(out.body);
    EXPECT_EQ(report.os_capture_supported, c.supported);
    // The implemented flag follows the system's answer, so a failed query counts as unsupported
    // for both.
    EXPECT_EQ(report.implemented_capture_supported, c.supported);
    ASSERT_EQ(report.notes.size(), 8u);
    // Only the beginning is compared, since a failed query appends its own reason; the size check
    // below makes sure that this reason is not empty.
    EXPECT_TRUE(report.notes[0].starts_with(c.first_note)) << report.notes[0];
    if (c.support == Support::QueryFails) {
      EXPECT_GT(report.notes[0].size(), c.first_note.size());
    }
    EXPECT_EQ(report.capture_api, "Windows Graphics Capture");
    EXPECT_EQ(report.active_backend, "direct-wgc-packet-ring");
  }
}

// A recorder whose active source is a named game.
class GameRecorder final : public RecordingAdapter {
 public:
  explicit GameRecorder(std::string name) : name_(std::move(name)) {}
  // Uses the same id as status(), so the active source can be matched to an entry that carries the
  // game's name.
  RecordingResult<std::vector<records::BackendCaptureSource>> list_sources() override {
    return std::vector<records::BackendCaptureSource>{
        {.id = "wgc://window/0x10", .kind = records::BackendCaptureKind::Game, .name = name_}};
  }
  RecordingResult<records::RecordingStatus> status() override {
    return records::RecordingStatus{.active = true, .source_id = "wgc://window/0x10"};
  }
  // Accepts a start at any time, which lets a test start again and again without a stop in
  // between.
  RecordingResult<records::RecordingStatus> start(records::RecordingSessionConfig c) override {
    return records::RecordingStatus{.active = true, .source_id = c.source_id};
  }
  RecordingResult<records::RecordingStatus> stop() override { return records::RecordingStatus{}; }
  RecordingResult<records::SavedClip> save_clip(ClipSaveRequest) override {
    return std::unexpected(RecordingError::not_active());
  }

 private:
  std::string name_;
};

// Two starts with one spelling and a third in capitals must leave one waiting notice, which goes
// out as both an event and a desktop notification once the frontend is ready. The second half
// checks the two conditions that keep it silent.
TEST_F(RecordingCommandsTest, ElevatedGameNoticeOncePerGameAfterUiReady) {
  platform::shell::window::Host host(platform::shell::window::Backend::Headless, nullptr);
  handle_.set_window_host(&host);
  // Not ready yet: the notice waits, the status event does not.
  events::FrontendEvents waiting{
      events::Shell{[this](std::string_view event, const std::string& payload) {
                      std::lock_guard lock(mutex_);
                      emitted_.emplace_back(event, payload);
                    },
                    [] { return true; }}};
  handle_.set_events(&waiting);

  const char* start = R"({"sourceId":"wgc://window/0x10"})";
  // Replacing the recorder changes the name reported for the same source id, so the third start
  // below differs from the first two only in letter case.
  app_state_->recorder = std::make_shared<GameRecorder>("Marvel Rivals");
  ASSERT_TRUE(call("start_recording", start).ok);
  ASSERT_TRUE(call("start_recording", start).ok);
  app_state_->recorder = std::make_shared<GameRecorder>("MARVEL RIVALS");
  ASSERT_TRUE(call("start_recording", start).ok);
  EXPECT_EQ(waiting.pending_count(), 1u);
  // The three status events went out at once, so anything else in the list would be a notice that
  // failed to wait.
  for (const auto& [event, payload] : emitted()) EXPECT_EQ(event, "torvex://recording-status");

  waiting.mark_frontend_ready();
  auto events = emitted();
  // The payload has the spelling of the first start, not the capitals of the last one.
  ASSERT_EQ(events.back(), std::make_pair(std::string("torvex://needs-admin"),
                                          std::string(R"({"game":"Marvel Rivals"})")));
  auto shown = host.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Clip hotkeys need admin for this game");
  EXPECT_TRUE(shown[0].body.starts_with("Marvel Rivals runs as administrator, so Windows"));

  // Elevated, or with the collector running, nothing is announced.
  struct Case {
    bool elevated;
    bool collector;
  };
  for (const auto& c : std::vector<Case>{{true, false}, {false, true}}) {
    // Without this the game would count as already announced, and the silence would prove nothing
    // about elevation or the collector.
    forget_announced_games();
    platform::sim::elevation::set_elevated(c.elevated);
    elevated_session_active() = c.collector;
    ASSERT_TRUE(call("start_recording", start).ok);
    // Still the one notification from the first half; a new one would make it two.
    EXPECT_EQ(host.notifications().size(), 1u);
  }
  // `waiting` and `host` are locals that die at the end of this body, while the handle belongs to
  // the fixture and would keep pointing at them.
  handle_.set_events(&events_);
  handle_.set_window_host(nullptr);
}

// The whole title must appear, in whatever case and with text around it allowed. A doubled space
// breaks the match, and so does a name that holds only part of the title.
TEST(ElevatedOnlyTitleTest, AsciiCaseFoldedContains) {
  struct Case {
    const char* name;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{{"Marvel Rivals", true},
                                         {"MARVEL RIVALS Beta", true},
                                         {"marvel  rivals", false},
                                         {"Marvel", false},
                                         {"", false}}) {
    EXPECT_EQ(is_elevated_only_title(c.name), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace torvex::commands::recording

namespace torvex::commands::recording {
namespace {

// Calls save_clip directly with its own app handle, since the fixture's state has no signed-in
// user to manage. A clip is expected in the queue only when backup is on and a session exists.
TEST_F(RecordingCommandsTest, ASavedClipJoinsTheUploadQueueOnlyWithBackupOnAndSomeoneSignedIn) {
  platform::sim::ScopedReset sim{platform::sim::credentials::reset};
  platform::sim::credentials::use_memory();
  // A separate queue file keeps these jobs apart from the queue that SetUp created.
  auto sync = cloud_sync::CloudSyncQueue::load(root() / "config" / "own-queue.json");
  platform::shell::ManagedState states;
  states.manage(app_state_);
  states.manage(library_);
  states.manage(sync);
  auto auth = std::make_shared<auth::AuthState>(auth::AuthOptions{});
  states.manage(auth);
  app::AppHandle app(states);
  // Started through the fixture's handle, yet visible to the saves below, because both handles
  // manage the same app state and therefore the same recorder.
  ASSERT_TRUE(call("start_recording", kSmoke).ok);

  // The case with both conditions met has to stay last: it ends by poisoning the queue, which
  // would spoil later cases.
  struct Case {
    const char* name;
    bool automatic;
    bool signed_in;
    bool queued;
  } cases[] = {{"backup off", false, true, false},
               {"signed out", true, false, false},
               {"both", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = settings::defaults();
    config.cloud.automatic_sync = c.automatic;
    ASSERT_TRUE(settings::save(config));
    if (c.signed_in) {
      records::AuthResponse response;
      response.access_token = "at_save";
      response.refresh_token = "rt_save";
      ASSERT_TRUE(auth->apply_auth_response(std::move(response)));
    } else {
      // Needed because the case before this one signed in, and the auth state is shared by all
      // cases.
      auth->clear_session();
    }
    auto saved = save_clip(app, *app_state_, *library_, *sync, 2, std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    const auto status = cloud_sync::CloudSyncQueue::status_snapshot(*sync, true, std::nullopt);
    // Looks for this clip's id and the automatic reason together, so jobs of other clips or with
    // another cause do not count.
    const bool found = std::ranges::any_of(status.jobs, [&](const auto& j) {
      return j.clip_id == saved->id && j.reason == records::CloudSyncJobReason::Automatic;
    });
    EXPECT_EQ(found, c.queued);
    if (!c.queued) continue;

    // A second enqueue of the same clip leaves its job; a broken queue
    // never fails a save.
    ASSERT_TRUE(cloud_sync::CloudSyncQueue::mark_failed(*sync, saved->id, "boom"));
    EXPECT_TRUE(enqueue_clip_upload(*sync, saved->id));
    // The count stays at one failed job: the repeated enqueue reports success but does not put the
    // job back in line.
    EXPECT_EQ(cloud_sync::CloudSyncQueue::status_snapshot(*sync, true, std::nullopt).failed, 1u);
    (void)sync->queue().with([](auto&) -> int { throw std::runtime_error("poison"); });
    log::Capture logs;
    // The queue lock is now poisoned by the exception thrown inside it, yet the save must still
    // return its clip and leave only a log entry under the new clip's id.
    auto again = save_clip(app, *app_state_, *library_, *sync, 2, std::nullopt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(logs.field("failed to enqueue saved clip for cloud sync", "error"),
              "cloud sync queue lock poisoned");
    EXPECT_EQ(logs.field("failed to enqueue saved clip for cloud sync", "id"), again->id);
  }
  auth->clear_session();
  EXPECT_TRUE(call("stop_recording").ok);
}

}  // namespace
}  // namespace torvex::commands::recording
