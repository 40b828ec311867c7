/*
 * Drives DiscordPresence one tick at a time against a fake Discord IPC peer on a Unix socket and
 * checks the frames the peer reads. Each tick looks at the saved settings and the recorder's
 * status, connects if needed, sends an activity when it changed or is due again, and returns how
 * long to wait. The fixture's tick() advances the manual clock by that wait, so the next call is
 * due at once. Tests steer the outcome between ticks by changing the settings file, the recorder's
 * fields or the peer's mode.
 */
#include "app/src/discord_presence/presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/app/managed_states.h"
#include "app/src/discord_presence/tests/discord_fake.h"
#include "app/src/settings/defaults.h"
#include "app/src/settings/settings_file.h"
#include "core/src/json/text_reader.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"
#include "tests/fakes/discord_ipc/fake_discord_ipc.h"
#include "tests/support/temp_home.h"

namespace torvex::discord_presence {
namespace {

using namespace std::chrono_literals;
using adapters::recording::RecordingError;
using adapters::recording::RecordingResult;

/// A recorder that only reports: its status and sources are the test's.
class ReportingRecorder final : public adapters::recording::RecordingAdapter {
 public:
  RecordingResult<std::vector<records::BackendCaptureSource>> list_sources() override {
    return sources;
  }
  RecordingResult<records::RecordingStatus> status() override { return current; }
  RecordingResult<records::RecordingStatus> start(records::RecordingSessionConfig) override {
    // Start and save_clip fail with an error, so presence code that tried to control the recorder
    // would get no success from it.
    return std::unexpected(RecordingError::unsupported("reports only"));
  }
  RecordingResult<records::RecordingStatus> stop() override { return current; }
  RecordingResult<records::SavedClip> save_clip(adapters::recording::ClipSaveRequest) override {
    return std::unexpected(RecordingError::unsupported("reports only"));
  }
  // Tests change these two between ticks. The methods return copies, so the next tick sees the new
  // values.
  records::RecordingStatus current;
  std::vector<records::BackendCaptureSource> sources;
};

class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_stderr_output(false);
    // The art server is shared by the whole process and may still hold rules from an earlier test.
    art_server_.reset();
    platform::clock::set_default_clock(clock_);
    app_state_->recorder = recorder_;
    // Makes the state, with its recorder already set, reachable through app_, the handle that
    // DiscordPresence is given.
    states_.manage(app_state_);
    set_enabled(true);
  }
  void TearDown() override {
    platform::clock::set_default_clock(nullptr);
    log::set_stderr_output(true);
  }

  // Saves a full default config with the one switch changed, so a presence that is already running
  // meets the change at its next tick.
  void set_enabled(bool on) {
    auto config = settings::defaults();
    config.general.discord_presence = on;
    ASSERT_TRUE(settings::save(config));
  }
  std::unique_ptr<DiscordPresence> presence(bool with_art = false) {
    // Stays null unless art is asked for, and DiscordPresence then works without a resolver. With
    // art, lookups run inline and no cache folder is used.
    std::unique_ptr<ArtResolver> art;
    if (with_art) {
      art = std::move(*ArtResolver::create(std::nullopt, [](std::function<void()> t) { t(); }));
    }
    return std::make_unique<DiscordPresence>(
        app_,
        std::make_unique<DiscordIpcClient>("4242", unix_socket_transport(home_.root() / "run")),
        std::move(art));
  }
  // Starts the peer on first use, so a test that has not called this yet has nobody listening on
  // the socket.
  fakes::FakeDiscordIpc& peer() {
    if (!peer_) peer_.emplace(home_.root() / "run");
    return *peer_;
  }
  /// The activities sent, in order (null for a clear).
  std::vector<json::Value> activities() {
    std::vector<json::Value> out;
    // Opcode 1 carries commands in Discord's IPC protocol; 0 is the handshake, 2 close, 3 ping and
    // 4 pong.
    for (const auto& body : peer().received(1)) {
      auto parsed = json::parse(body);
      out.push_back(*(*parsed)["args"].find("activity"));
    }
    return out;
  }
  /// Waits (real time, at most 5 s) for the peer to have read `n` frames of `op`.
  bool received(std::uint32_t op, std::size_t n) {
    // Polls because the peer may read a frame only after tick() has returned. The manual clock
    // plays no part here.
    for (int i = 0; i < 5000; ++i) {
      if (peer().received(op).size() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Returns the wait as well, so tests can tell 5 s while connected from 30 s after a failed
  // connect.
  std::chrono::seconds tick(DiscordPresence& p) {
    const auto wait = p.tick();
    clock_->advance(wait);
    return wait;
  }
  void record(std::string source, std::optional<std::int64_t> started_unix) {
    recorder_->current.active = true;
    recorder_->current.source_id = std::move(source);
    if (started_unix) {
      // The extra 250 ms checks the rounding: 1,700,000,000 is stored as 1,700,000,000,250 ms, and
      // the activity must show 1,700,000,000,000.
      recorder_->current.started_at = json::TimeTuple::from_unix_millis(*started_unix * 1000 + 250);
    }
  }

  // Declared before peer_, whose socket lies in this folder, so the folder is removed only after
  // the peer is gone.
  test_support::ScopedTempHome home_{"torvex-presence", false};
  std::optional<fakes::FakeDiscordIpc> peer_;
  fakes::FakeServer& art_server_ = testing::discord_fake();
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
  std::shared_ptr<ReportingRecorder> recorder_ = std::make_shared<ReportingRecorder>();
  std::shared_ptr<app::AppState> app_state_ = std::make_shared<app::AppState>();
  platform::shell::ManagedState states_;
  // Built over states_, so it must stay declared after it.
  app::AppHandle app_{states_};
};

TEST_F(Presence, IdleActivityAndTheFifteenSecondRepeat) {
  // The peer must listen before the first tick, or the connect fails and the wait is 30 s.
  peer();
  auto p = presence();
  EXPECT_EQ(tick(*p), 5s);
  ASSERT_EQ(peer().received(0), std::vector<std::string>{R"({"v":1,"client_id":"4242"})"});
  auto sent = activities();
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, so the key order counts too. An idle activity has neither state nor
  // timestamps.
  EXPECT_EQ(
      *json::to_text(sent[0]),
      R"({"assets":{"large_image":"torvexd-mark","large_text":"Torvexd — clip your best moments"},"buttons":[{"label":"Start clipping free","url":")" +
          std::string(product_site_url()) + R"("}],"details":"Clipping with Torvexd"})");
  tick(*p);
  tick(*p);
  EXPECT_EQ(activities().size(), 1u);  // 10 s: unchanged, not sent again
  // The ticks ran at 0, 5, 10 and now 15 s, and the first and last of them sent.
  tick(*p);
  EXPECT_EQ(activities().size(), 2u);  // 15 s
}

TEST_F(Presence, RecordingAGameShowsItsNameStartAndLaterItsArt) {
  const std::string fish_id = "998877665544332211";
  const std::string icon = "00112233445566778899aabbccddeeff";
  art_server_.script(
      fakes::Rule{"GET",
                  "/api/v10/applications/" + fish_id + "/rpc",
                  {{200, {}, R"({"id":")" + fish_id + R"(","icon":")" + icon + R"("})"}},
                  true});
  art_server_.script(fakes::Rule{"HEAD",
                                 "/app-icons/" + fish_id + "/" + icon + ".png",
                                 {{200, {{"Content-Type", "image/png"}}, ""}},
                                 true});
  peer();
  // The source id must equal game.id below: that match is how the activity finds the game's name.
  record("wgc://window/0x10", 1'700'000'000);
  records::BackendCaptureSource game;
  game.id = "wgc://window/0x10";
  game.kind = records::BackendCaptureKind::Game;
  game.recognized = true;
  game.name = "How To Fish";
  recorder_->sources = {game};
  auto p = presence(/*with_art=*/true);
  tick(*p);
  // The first tick started the art lookup and showed the product mark. This one, 5 s later, has
  // the icon, and the changed activity goes out without waiting for the 15 s repeat.
  tick(*p);
  const auto sent = activities();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(*sent[0].find("details"), json::Value("Clipping Torvex Plays"));
  EXPECT_EQ(*sent[0].find("state"), json::Value("on How To Fish"));
  EXPECT_EQ(*sent[0].find("timestamps")->find("start"),
            json::Value(std::int64_t{1'700'000'000'000}));
  EXPECT_EQ(*sent[0].find("assets")->find("large_image"), json::Value("torvexd-mark"));
  const json::Value& art = *sent[1].find("assets");
  EXPECT_EQ(*art.find("large_image"), json::Value(art_url(fish_id, icon)));
  EXPECT_EQ(*art.find("large_text"), json::Value("How To Fish"));
  EXPECT_EQ(*art.find("small_image"), json::Value("torvexd-mark"));

  // A monitor: no state, the product art, the start still set.
  record("wgc://monitor/1", 1'700'000'100);
  tick(*p);
  const auto monitor = activities().back();
  EXPECT_EQ(monitor.find("state"), nullptr);
  EXPECT_EQ(*monitor.find("assets")->find("large_image"), json::Value("torvexd-mark"));
  EXPECT_EQ(*monitor.find("timestamps")->find("start"),
            json::Value(std::int64_t{1'700'000'100'000}));
}

TEST_F(Presence, SettingOffClearsAndClosesOnAgainReconnects) {
  peer();
  auto p = presence();
  tick(*p);
  set_enabled(false);
  // Must exist before the tick that logs the line it looks for.
  log::Capture capture;
  tick(*p);
  EXPECT_FALSE(p->connected());
  const auto sent = activities();
  ASSERT_EQ(sent.size(), 2u);
  // Null is how an activity is cleared, and it is sent before the connection closes.
  EXPECT_TRUE(sent[1].is_null());
  EXPECT_TRUE(received(2, 1));  // close
  EXPECT_EQ(capture.find("discord rich presence disabled; cleared activity").size(), 1u);
  set_enabled(true);
  tick(*p);
  EXPECT_EQ(peer().connections(), 2u);
  // The new connection sends the activity again although its content is the same as before the
  // switch.
  EXPECT_EQ(activities().size(), 3u);
}

TEST_F(Presence, OffFromTheStartNeverConnects) {
  peer();
  set_enabled(false);
  log::Capture capture;
  auto p = presence();
  tick(*p);
  tick(*p);
  EXPECT_EQ(peer().connections(), 0u);
  // The line belongs to the change from on to off; with nothing shown before, there is nothing to
  // clear.
  EXPECT_TRUE(capture.find("discord rich presence disabled; cleared activity").empty());
}

TEST_F(Presence, PeerFailuresReconnect) {
  auto p = presence();
  // peer() has not been called yet, so no socket exists and the connect fails.
  EXPECT_EQ(tick(*p), 30s);  // nobody listens
  // A refused handshake: a failed connect, retried after 30 s.
  peer().set_mode(fakes::IpcMode::refuse);
  EXPECT_EQ(tick(*p), 30s);
  struct Row {
    fakes::IpcMode mode;
    const char* what;
  };
  for (const Row row :
       {Row{fakes::IpcMode::error, "ERROR reply"}, Row{fakes::IpcMode::close, "closed socket"},
        Row{fakes::IpcMode::oversize, "oversize frame"},
        Row{fakes::IpcMode::bad_json, "bad JSON"}}) {
    peer().set_mode(row.mode);
    // In the first round this tick also connects, as the refused handshake left no connection.
    // Later rounds start connected, and the failure comes with the send.
    tick(*p);
    EXPECT_FALSE(p->connected()) << row.what;
    peer().set_mode(fakes::IpcMode::normal);
    // A single tick against a working peer is enough to reconnect, whatever broke the connection.
    EXPECT_EQ(tick(*p), 5s) << row.what;
    EXPECT_TRUE(p->connected()) << row.what;
    // The next failure needs a send: a changed activity.
    recorder_->current.active = !recorder_->current.active;
  }
  // A ping is answered.
  peer().set_mode(fakes::IpcMode::ping);
  // The last flip in the loop left a changed activity, so this tick has something to send.
  tick(*p);
  EXPECT_TRUE(p->connected());
  ASSERT_TRUE(received(4, 1));
  // The pong must carry the ping's own payload back.
  EXPECT_EQ(peer().received(4), std::vector<std::string>{R"({"ping":1})"});
}

}  // namespace
}  // namespace torvex::discord_presence
