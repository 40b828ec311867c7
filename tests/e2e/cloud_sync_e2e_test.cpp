// The upload queue over the bridge: the queue file of a fresh start, the
// five queue commands, and the backup road of a saved clip with a session
// restored from a private keyring against the stand-in cloud service.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/bridge/tests/http_client.h"
#include "app/src/records/results_clips.h"
#include "app/src/records/results_cloud_sync.h"
#include "app/src/settings/defaults.h"
#include "core/src/json/codec.h"
#include "tests/e2e/e2e_support.h"
#include "tests/fakes/cloud_service/cloud_model.h"
#include "tests/support/private_keyring.h"

namespace torvex::e2e {
namespace {

constexpr std::string_view kSyncAccountTarget = "refresh_token.app.torvexd.desktop";
constexpr std::string_view kSyncSmoke =
    R"({"sourceId":"synthetic://smoke","width":1280,"height":720,"targetFps":30,"bufferSeconds":30})";
constexpr std::string_view kEmptyQueueGolden =
    "{\n  \"jobs\": [],\n  \"lastCompletedClipId\": null,\n  \"lastCompletedAtMs\": null,\n"
    "  \"lastError\": null\n}";

void write_sync_settings(const TempHome& home, bool automatic) {
  auto config = settings::defaults();
  config.cloud.automatic_sync = automatic;
  config.recording.auto_start_detected_games = false;
  std::filesystem::create_directories(home.settings_file().parent_path());
  std::ofstream(home.settings_file()) << *json::to_text_pretty(config);
}

std::filesystem::path queue_file(const TempHome& home) {
  return home.config() / "app.torvexd.desktop" / "cloud-sync-queue.json";
}

records::CloudSyncStatus status_of(const bridge::testing::HttpResponse& answer) {
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto status = json::from_text<records::CloudSyncStatus>(answer.body);
  EXPECT_TRUE(status) << answer.body;
  return status ? *status : records::CloudSyncStatus{};
}

// The output without its colour sequences.
std::string plain_output(const Desktop& desktop) {
  std::string text = desktop.output();
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

// Waits for `needle` in the program's output.
bool output_shows(const Desktop& desktop, std::string_view needle,
                  std::chrono::milliseconds within = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + within * time_scale();
  while (plain_output(desktop).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The next "cloud-sync://status" event whose text holds every one of
// `parts`, or "" once none came in time.
std::string next_status_event(bridge::testing::EventsSocket& events,
                              std::initializer_list<std::string_view> parts) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20) * time_scale();
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = events.next(std::chrono::seconds(20) * time_scale());
    if (message.empty()) return "";
    if (message.find("cloud-sync://status") == std::string::npos) continue;
    bool all = true;
    for (auto part : parts) all = all && message.find(part) != std::string::npos;
    if (all) return message;
  }
  return "";
}

TEST(CloudSyncE2e, FreshStartQueueFileCommandsAndBackupOff) {
  TempHome home;
  write_sync_settings(home, false);
  Desktop desktop(home);
  auto info = desktop.wait_for_bridge();
  ASSERT_TRUE(info) << desktop.output();
  auto ipc = [&](std::string_view name, std::string_view body = "{}") {
    return bridge::testing::ipc(info->port, info->token, name, body);
  };

  auto retried = ipc("cloud_sync_retry_failed");
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(read_file(queue_file(home)), kEmptyQueueGolden);
  EXPECT_EQ(run_capture({"/bin/sh", "-c", "jq -c keys_unsorted"}, retried.body),
            "[\"enabled\",\"running\",\"pausedReason\",\"queued\",\"uploading\",\"failed\","
            "\"jobs\",\"lastCompletedClipId\",\"lastCompletedAtMs\",\"lastError\"]\n");
  auto fresh = status_of(retried);
  EXPECT_TRUE(fresh.running);
  EXPECT_FALSE(fresh.enabled);
  EXPECT_EQ(fresh.paused_reason, std::nullopt);

  // Backup off: a saved clip stays out of the queue.
  ASSERT_EQ(ipc("start_recording", kSyncSmoke).status, 200);
  auto saved = ipc("save_clip", R"({"clipSeconds":2})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(status_of(ipc("cloud_sync_status")).jobs.empty());
  ASSERT_EQ(ipc("stop_recording").status, 200);

  auto queued = status_of(ipc("cloud_sync_enqueue_clip", R"({"id":" X "})"));
  ASSERT_EQ(queued.jobs.size(), 1u);
  EXPECT_EQ(queued.jobs[0].clip_id, "X");
  EXPECT_EQ(queued.jobs[0].reason, records::CloudSyncJobReason::Manual);
  EXPECT_EQ(queued.paused_reason, std::nullopt);
  auto blank = ipc("cloud_sync_enqueue_clip", R"({"id":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "clip id is required");

  // Queue all: the saved clip joins as a manual job; "X" is not in the
  // library and is pruned.
  auto all = status_of(ipc("cloud_sync_enqueue_all"));
  ASSERT_EQ(all.jobs.size(), 1u);
  EXPECT_NE(saved.body.find("\"id\":\"" + all.jobs[0].clip_id + "\""), std::string::npos);
  EXPECT_EQ(status_of(ipc("cloud_sync_wake")).jobs.size(), 1u);

  desktop.signal(SIGTERM);
  auto ended = desktop.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << desktop.output();
}

TEST(CloudSyncE2e, ASavedClipIsQueuedPausedWhileRecordingAndItsFailedUploadIsRetriedLater) {
  TempHome home;
  test_support::PrivateKeyring keyring(home.root());
  ASSERT_TRUE(keyring.ready()) << keyring.error();
  fakes::FakeServer server;
  fakes::FakeCloud cloud{server};
  cloud.create_account("sync@x.io", "a password of mine");
  auto session = cloud.issue_session("sync@x.io");
  ASSERT_TRUE(session);
  ASSERT_EQ(keyring.seed(session->refresh_token, kSyncAccountTarget).exit_code, 0);
  auto env = keyring.environment();
  env["TORVEXD_API_URL"] = server.url();
  write_sync_settings(home, true);
  // The re-encode runs; the service then refuses the upload intent.
  fakes::Answer refused;
  refused.status = 500;
  refused.headers = {{"Content-Type", "application/json"}};
  refused.body = R"({"error":"down"})";
  server.script(fakes::Rule{"POST", "/v1/uploads", {refused}, true});

  Desktop desktop(home, {env.begin(), env.end()});
  auto info = desktop.wait_for_bridge();
  ASSERT_TRUE(info) << desktop.output();
  auto ipc = [&](std::string_view name, std::string_view body = "{}") {
    return bridge::testing::ipc(info->port, info->token, name, body);
  };
  ASSERT_TRUE(output_shows(desktop, "cloud sync daemon restored auth session")) << desktop.output();
  EXPECT_TRUE(output_shows(desktop, "user_id=" + session->user.id.to_string())) << desktop.output();

  ASSERT_EQ(ipc("ui_ready").status, 200);
  bridge::testing::EventsSocket events(info->port, info->token);
  ASSERT_EQ(ipc("start_recording", kSyncSmoke).status, 200);
  auto saved = ipc("save_clip", R"({"clipSeconds":2})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto queued = status_of(ipc("cloud_sync_status"));
  ASSERT_EQ(queued.jobs.size(), 1u);
  const auto id = queued.jobs[0].clip_id;
  EXPECT_NE(saved.body.find("\"id\":\"" + id + "\""), std::string::npos);
  EXPECT_EQ(queued.jobs[0].reason, records::CloudSyncJobReason::Automatic);
  EXPECT_TRUE(queued.enabled);
  EXPECT_EQ(queued.paused_reason, std::nullopt);
  EXPECT_NE(next_status_event(events, {"\"pausedReason\":\"recording_active\""}), "");
  EXPECT_EQ(status_of(ipc("cloud_sync_status")).jobs[0].state, records::CloudSyncJobState::Queued);

  ASSERT_EQ(ipc("stop_recording").status, 200);
  ASSERT_EQ(ipc("cloud_sync_wake").status, 200);
  EXPECT_NE(next_status_event(events, {"\"uploading\":1"}), "");
  EXPECT_NE(next_status_event(events, {"\"failed\":1"}), "");
  auto failed = status_of(ipc("cloud_sync_status"));
  ASSERT_EQ(failed.jobs.size(), 1u);
  const auto& job = failed.jobs[0];
  EXPECT_EQ(job.state, records::CloudSyncJobState::Failed);
  EXPECT_EQ(job.attempts, 1u);
  // The real upload ran and failed (the re-encode or the refused intent);
  // the queue keeps its text.
  EXPECT_FALSE(job.last_error.value_or("").empty());
  EXPECT_EQ(failed.last_error, job.last_error);
  ASSERT_TRUE(job.next_attempt_at_ms);
  EXPECT_EQ(*job.next_attempt_at_ms - job.updated_at_ms, 30'000);

  desktop.signal(SIGTERM);
  auto ended = desktop.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << desktop.output();
}

// A fake service answer of the given status and JSON body.
fakes::Answer cloud_json(int status, std::string body) {
  fakes::Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

TEST(CloudSyncE2e, SyncClipUploadsACatalogClipOnceAfterTheStartUpReset) {
  constexpr std::string_view kVideoId = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4b01";
  constexpr std::string_view kThumbId = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4b02";
  constexpr std::string_view kRemoteId = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4bff";
  TempHome home;
  test_support::PrivateKeyring keyring(home.root());
  ASSERT_TRUE(keyring.ready()) << keyring.error();
  fakes::FakeServer server;
  fakes::FakeCloud cloud{server};
  cloud.create_account("sync@x.io", "a password of mine");
  auto session = cloud.issue_session("sync@x.io");
  ASSERT_TRUE(session);
  ASSERT_EQ(keyring.seed(session->refresh_token, kSyncAccountTarget).exit_code, 0);
  auto env = keyring.environment();
  env["TORVEXD_API_URL"] = server.url();
  write_sync_settings(home, false);

  auto clip_file = home.root() / "clip.mp4";
  auto thumb_file = home.root() / "thumb.jpg";
  ASSERT_EQ(run_capture({"/bin/sh", "-c",
                         fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=30 "
                                     "-f lavfi -i sine=sample_rate=48000 -t 1 -c:v libx264 "
                                     "-preset ultrafast -c:a aac -shortest '{}' && ffmpeg -v error "
                                     "-y -f lavfi -i testsrc2=size=160x90 -frames:v 1 '{}' && "
                                     "echo made",
                                     clip_file.string(), thumb_file.string())},
                        ""),
            "made\n");
  {
    // Left "uploading" by a run that was killed mid-upload.
    auto library = adapters::library::SqliteClipLibrary::open(home.config() /
                                                              "app.torvexd.desktop" / "library.db");
    ASSERT_TRUE(library);
    records::LibraryClip clip;
    clip.id = "e2e-clip";
    clip.title = "Round";
    clip.source_name = "Game";
    clip.duration_seconds = 1;
    clip.width = 320;
    clip.height = 180;
    clip.fps = 30;
    clip.local_path = clip_file.string();
    clip.thumb_path = thumb_file.string();
    clip.cloud_state = records::CloudState::Uploading;
    ASSERT_TRUE((*library)->upsert(clip));
  }

  auto intent = [&](std::string_view id, std::string_view key, std::string_view url,
                    std::string_view headers) {
    return cloud_json(
        201, fmt::format(R"({{"upload_id":"{}","status":"pending","backend":"b2","bucket":"c",)"
                         R"("key":"{}","upload_url":"{}","required_headers":{},)"
                         R"("expires_at":[2026,348,7,4,33,0,0,0,0],"max_bytes":1}})",
                         id, key, url, headers));
  };
  auto completion = [&](std::string_view id, std::string_view thumb_key) {
    return cloud_json(
        200,
        fmt::format(
            R"({{"upload_id":"{}","status":"committed","clip":{{"id":"{}","user_id":"{}",)"
            R"("storage_backend":"b2","storage_key":"library/e2e.mp4","thumb_key":"{}",)"
            R"("title":"Round","game":null,"duration_s":1,"width":320,"height":180,"fps":30,)"
            R"("size_bytes":1,"visibility":"private","created_at":[2026,348,7,4,33,0,0,0,0]}}}})",
            id, kRemoteId, session->user.id.to_string(), thumb_key));
  };
  server.script(fakes::Rule{
      "POST",
      "/v1/uploads",
      {intent(kVideoId, "library/e2e.mp4", server.url("/objects/v") + "?sig=S3CR3T", "[]"),
       intent(kThumbId, "thumbs/i.jpg", server.url("/objects/t"),
              R"([["CONTENT-TYPE","image/jpeg"]])")},
      false});
  fakes::Answer stored;
  stored.status = 200;
  server.script(fakes::Rule{"PUT", "/objects/v", {stored}, false});
  server.script(fakes::Rule{"PUT", "/objects/t", {stored}, false});
  server.script(fakes::Rule{"POST",
                            fmt::format("/v1/uploads/{}/complete", kVideoId),
                            {completion(kVideoId, "thumbs/v.jpg")},
                            false});
  server.script(fakes::Rule{"POST",
                            fmt::format("/v1/uploads/{}/complete", kThumbId),
                            {completion(kThumbId, "thumbs/new.jpg")},
                            false});

  Desktop desktop(home, {env.begin(), env.end()});
  auto info = desktop.wait_for_bridge();
  ASSERT_TRUE(info) << desktop.output();
  auto ipc = [&](std::string_view name, std::string_view body = "{}") {
    return bridge::testing::ipc(info->port, info->token, name, body);
  };
  ASSERT_TRUE(output_shows(desktop, "cloud sync daemon restored auth session")) << desktop.output();

  // No upload survives a restart: the clip reads none again.
  auto listed = ipc("list_clips");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(R"("cloud_state":"none")"), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find(R"("cloud_state":"uploading")"), std::string::npos) << listed.body;

  auto answer = ipc("cloud_sync_clip", R"({"id":"e2e-clip"})");
  ASSERT_EQ(answer.status, 200) << answer.body << desktop.output();
  auto synced = json::from_text<records::LibraryClip>(answer.body);
  ASSERT_TRUE(synced) << answer.body;
  EXPECT_EQ(synced->cloud_state, records::CloudState::Synced);
  EXPECT_EQ(synced->remote_clip_id, std::string(kRemoteId));
  EXPECT_EQ(synced->remote_key, "library/e2e.mp4");
  EXPECT_EQ(synced->thumb_url, "thumbs/new.jpg");
  std::vector<std::string> trail;
  for (const auto& r : server.requests()) {
    if (!r.path.starts_with("/v1/auth")) trail.push_back(r.method + " " + r.path);
  }
  EXPECT_EQ(trail, (std::vector<std::string>{
                       "POST /v1/uploads", "PUT /objects/v",
                       fmt::format("POST /v1/uploads/{}/complete", kVideoId), "POST /v1/uploads",
                       "PUT /objects/t", fmt::format("POST /v1/uploads/{}/complete", kThumbId)}));

  // Synced: the same answer, nothing sent.
  auto sent = server.requests().size();
  auto again = ipc("cloud_sync_clip", R"({"id":"e2e-clip"})");
  EXPECT_EQ(again.body, answer.body);
  EXPECT_EQ(server.requests().size(), sent);
  auto unknown = ipc("cloud_sync_clip", R"({"id":"nope"})");
  EXPECT_NE(unknown.status, 200);
  EXPECT_EQ(unknown.body, "clip not found: nope");
  EXPECT_EQ(plain_output(desktop).find("S3CR3T"), std::string::npos);

  desktop.signal(SIGTERM);
  auto ended = desktop.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << desktop.output();
}

}  // namespace
}  // namespace torvex::e2e
