// The upload queue over the bridge: the queue file of a fresh start, the
// five queue commands, and the backup road of a saved clip with a session
// restored from a private keyring against the stand-in cloud service.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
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

// The keyring entry the fixtures seed the refresh token under. The program has to look it up under
// this same text, or no session is restored and each test that waits for the restored-session line
// fails.
constexpr std::string_view kSyncAccountTarget = "refresh_token.app.torvexd.desktop";
// The tests that record save a clip of 2 seconds from this source, well inside its 30 second
// buffer.
constexpr std::string_view kSyncSmoke =
    R"({"sourceId":"synthetic://smoke","width":1280,"height":720,"targetFps":30,"bufferSeconds":30})";
// Compared byte for byte with the file on disk, so the key order, the two-space indent and the
// lack of a final newline all count. A new field in the queue file has to be added here too.
constexpr std::string_view kEmptyQueueGolden =
    "{\n  \"jobs\": [],\n  \"lastCompletedClipId\": null,\n  \"lastCompletedAtMs\": null,\n"
    "  \"lastError\": null\n}";

// Everything but these two settings stays at its default. The tests call this before they start
// the program, and choose with `automatic` whether a saved clip should join the queue by itself.
void write_sync_settings(const TempHome& home, bool automatic) {
  auto config = settings::defaults();
  config.cloud.automatic_sync = automatic;
  config.recording.auto_start_detected_games = false;
  std::filesystem::create_directories(home.settings_file().parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // whole file is on disk when the caller starts the program.
  std::ofstream(home.settings_file()) << *json::to_text_pretty(config);
}

// The same application folder under the config directory that insert_clips opens the library in.
std::filesystem::path queue_file(const TempHome& home) {
  return home.config() / "app.torvexd.desktop" / "cloud-sync-queue.json";
}

// Uses EXPECT because the ASSERT macros can only return from a void function. After a bad status
// or unreadable JSON the failure is recorded and the caller goes on with a default-constructed
// status.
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
  // Drops everything from an escape character up to the next 'm'. A coloured
  // "\x1b[3muser_id\x1b[0m=7" becomes "user_id=7", which lets a search cross the point where a
  // colour changes. A sequence cut off at the end of the output takes only that tail with it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') ++i;
      // Here `i` stands on the 'm' itself, and the loop's own increment steps past it.
      continue;
    }
    plain += text[i];
  }
  return plain;
}

// Waits for `needle` in the program's output.
bool output_shows(const Desktop& desktop, std::string_view needle,
                  std::chrono::milliseconds within = std::chrono::seconds(20)) {
  // Each pass searches the whole output so far, so a line printed before the call counts as well.
  // For the same reason a text that was already shown once cannot be used to wait for its second
  // appearance.
  const auto deadline = std::chrono::steady_clock::now() + within * time_scale();
  while (plain_output(desktop).find(needle) == std::string::npos) {
    // The deadline is looked at only after a search has missed, so even a very short wait searches
    // once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Filled by position at the call sites: {2560, 1440, 60, 1} is 2560x1440 at 60 fps for 1 second.
// These numbers only go into the library row; the media file is made separately.
struct ClipShape {
  std::uint32_t width, height, fps, seconds;
};

// A library row for `file` as a saved recording leaves it.
records::LibraryClip catalog_clip(std::string id, const std::filesystem::path& file,
                                  const std::filesystem::path& thumb, ClipShape shape) {
  // The cloud state keeps its default here. A test that needs another one, such as a clip left
  // mid-upload, sets it on the returned row before inserting it.
  records::LibraryClip clip;
  clip.id = std::move(id);
  clip.title = "Round";
  clip.source_name = "Game";
  clip.duration_seconds = shape.seconds;
  clip.width = shape.width;
  clip.height = shape.height;
  clip.fps = shape.fps;
  clip.local_path = file.string();
  clip.thumb_path = thumb.string();
  return clip;
}

// Into the library file, before the program starts.
::testing::AssertionResult insert_clips(const TempHome& home,
                                        const std::vector<records::LibraryClip>& clips) {
  // Opens the same library.db the program will use, so it has to run before the Desktop is
  // constructed. The handle is local and is gone when the function returns.
  auto library = adapters::library::SqliteClipLibrary::open(home.config() / "app.torvexd.desktop" /
                                                            "library.db");
  if (!library) return ::testing::AssertionFailure() << "the library did not open";
  for (const auto& clip : clips) {
    // Stops at the first row that fails and names it. Rows before it stay in the file.
    if (!(*library)->upsert(clip)) return ::testing::AssertionFailure() << "upsert " << clip.id;
  }
  return ::testing::AssertionSuccess();
}

// Wall-clock time since the epoch, because it is compared with timestamps the program reports. The
// deadlines in these tests use the steady clock instead, which a clock adjustment cannot move.
std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The next "cloud-sync://status" event whose text holds every one of
// `parts`, or "" once none came in time.
std::string next_status_event(bridge::testing::EventsSocket& events,
                              std::initializer_list<std::string_view> parts) {
  // Events are consumed as they are read, and those that do not match are lost. Callers therefore
  // have to ask for events in the order the program sends them; asking for the failure first would
  // swallow the upload before it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20) * time_scale();
  while (std::chrono::steady_clock::now() < deadline) {
    // One read may itself wait the full scaled 20 seconds, so a call that sees unrelated events
    // can last longer than the deadline before it gives up.
    auto message = events.next(std::chrono::seconds(20) * time_scale());
    if (message.empty()) return "";
    if (message.find("cloud-sync://status") == std::string::npos) continue;
    bool all = true;
    // A plain text search in the raw message, so a part has to be written just as the JSON is
    // serialized, without spaces around the colon. With no parts `all` stays true and the next
    // status event of whatever content is returned.
    for (auto part : parts) all = all && message.find(part) != std::string::npos;
    if (all) return message;
  }
  return "";
}

// Runs without a seeded session and with automatic sync off, so it covers what the queue commands
// do on their own, with no upload taking place.
TEST(CloudSyncE2e, FreshStartQueueFileCommandsAndBackupOff) {
  TempHome home;
  write_sync_settings(home, false);
  Desktop desktop(home);
  auto info = desktop.wait_for_bridge();
  ASSERT_TRUE(info) << desktop.output();
  // Holds `info` by reference and sends an empty JSON object when the command takes no arguments.
  auto ipc = [&](std::string_view name, std::string_view body = "{}") {
    return bridge::testing::ipc(info->port, info->token, name, body);
  };

  // There is nothing to retry, yet the queue file is read right after this answer, so it has to be
  // on disk by the time the command returns.
  auto retried = ipc("cloud_sync_retry_failed");
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(read_file(queue_file(home)), kEmptyQueueGolden);
  // keys_unsorted lists the keys in the order they were written, where jq's plain `keys` would
  // sort them. This pins the field order of the answer as well as the names.
  EXPECT_EQ(run_capture({"/bin/sh", "-c", "jq -c keys_unsorted"}, retried.body),
            "[\"enabled\",\"running\",\"pausedReason\",\"queued\",\"uploading\",\"failed\","
            "\"jobs\",\"lastCompletedClipId\",\"lastCompletedAtMs\",\"lastError\"]\n");
  auto fresh = status_of(retried);
  // The worker runs even with automatic sync off; `enabled` is the field that follows the setting,
  // and it reads true in the test that switches the setting on.
  EXPECT_TRUE(fresh.running);
  EXPECT_FALSE(fresh.enabled);
  EXPECT_EQ(fresh.paused_reason, std::nullopt);

  // Backup off: a saved clip stays out of the queue.
  ASSERT_EQ(ipc("start_recording", kSyncSmoke).status, 200);
  // The answer is kept to find the clip's id again after the queue-all command below.
  auto saved = ipc("save_clip", R"({"clipSeconds":2})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(status_of(ipc("cloud_sync_status")).jobs.empty());
  ASSERT_EQ(ipc("stop_recording").status, 200);

  // A manual request is taken although backup is off, and without a check that the library knows
  // the clip. The id is trimmed first: " X " is queued as "X", while "  " trims to nothing and is
  // refused with 400.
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
  // A count of one proves both halves at once: the saved clip came in and "X" went out. The next
  // line makes sure the job left is the saved clip.
  ASSERT_EQ(all.jobs.size(), 1u);
  EXPECT_NE(saved.body.find("\"id\":\"" + all.jobs[0].clip_id + "\""), std::string::npos);
  // Waking the worker must not drop the job. This test has seeded no session to upload it with.
  EXPECT_EQ(status_of(ipc("cloud_sync_wake")).jobs.size(), 1u);

  // A SIGTERM has to end in an orderly exit with code 0. The check on `ended` comes first so that
  // a program that never stopped is not dereferenced.
  desktop.signal(SIGTERM);
  auto ended = desktop.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << desktop.output();
}

// A person signed in at the stand-in service: the session's refresh token
// in a private keyring the program reads.
class CloudSyncSignedInE2e : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The order matters: the account has to
  // exist before a session can be issued for it, and the token has to be in the keyring before a
  // test starts the program with `env`.
  void SetUp() override {
    ASSERT_TRUE(keyring.ready()) << keyring.error();
    cloud.create_account("sync@x.io", "a password of mine");
    auto issued = cloud.issue_session("sync@x.io");
    ASSERT_TRUE(issued);
    session = std::move(*issued);
    ASSERT_EQ(keyring.seed(session.refresh_token, kSyncAccountTarget).exit_code, 0);
    env = keyring.environment();
    env["TORVEXD_API_URL"] = server.url();
  }

  // Members are built in the order they are declared, and that order is needed: the keyring takes
  // its place from `home`, and the cloud is attached to `server`. They are torn down in reverse.
  TempHome home;
  test_support::PrivateKeyring keyring{home.root()};
  fakes::FakeServer server;
  fakes::FakeCloud cloud{server};
  fakes::FakeCloud::Session session;
  std::map<std::string, std::string> env;
};

TEST_F(CloudSyncSignedInE2e,
       ASavedClipIsQueuedPausedWhileRecordingAndItsFailedUploadIsRetriedLater) {
  // Automatic sync is on here, so save_clip alone has to queue the clip.
  write_sync_settings(home, true);
  // The re-encode runs; the service then refuses the upload intent.
  fakes::Answer refused;
  // The service's answer to an upload intent: a plain server error, which the queue should treat
  // as a failed attempt to be repeated later.
  refused.status = 500;
  refused.headers = {{"Content-Type", "application/json"}};
  refused.body = R"({"error":"down"})";
  // Scripted before the program starts, so already the first intent meets the refusal.
  server.script(fakes::Rule{"POST", "/v1/uploads", {refused}, true});

  Desktop desktop(home, {env.begin(), env.end()});
  auto info = desktop.wait_for_bridge();
  ASSERT_TRUE(info) << desktop.output();
  auto ipc = [&](std::string_view name, std::string_view body = "{}") {
    return bridge::testing::ipc(info->port, info->token, name, body);
  };
  // Waits for the session before doing anything else, because the upload later in the test depends
  // on it.
  ASSERT_TRUE(output_shows(desktop, "cloud sync daemon restored auth session")) << desktop.output();
  // The user id ties the restored session to the account made in SetUp, not just to some session.
  EXPECT_TRUE(output_shows(desktop, "user_id=" + session.user.id.to_string())) << desktop.output();

  ASSERT_EQ(ipc("ui_ready").status, 200);
  // Opened before the recording starts, so that the event announcing the pause cannot go by
  // unseen.
  bridge::testing::EventsSocket events(info->port, info->token);
  ASSERT_EQ(ipc("start_recording", kSyncSmoke).status, 200);
  auto saved = ipc("save_clip", R"({"clipSeconds":2})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Read straight after save_clip has answered, with no waiting: the job has to be in the queue by
  // then.
  auto queued = status_of(ipc("cloud_sync_status"));
  ASSERT_EQ(queued.jobs.size(), 1u);
  const auto id = queued.jobs[0].clip_id;
  EXPECT_NE(saved.body.find("\"id\":\"" + id + "\""), std::string::npos);
  EXPECT_EQ(queued.jobs[0].reason, records::CloudSyncJobReason::Automatic);
  EXPECT_TRUE(queued.enabled);
  // The pause is not in this first answer yet. It arrives as an event afterwards, which is why the
  // test waits for that event before it checks that the job is still queued.
  EXPECT_EQ(queued.paused_reason, std::nullopt);
  EXPECT_NE(next_status_event(events, {"\"pausedReason\":\"recording_active\""}), "");
  EXPECT_EQ(status_of(ipc("cloud_sync_status")).jobs[0].state, records::CloudSyncJobState::Queued);

  // The recording has to end first, since it is what holds the job back. The wake then makes the
  // worker look at the queue again.
  ASSERT_EQ(ipc("stop_recording").status, 200);
  ASSERT_EQ(ipc("cloud_sync_wake").status, 200);
  // The two waits stand in the order the worker goes through the states, because each one throws
  // away the events it passes over.
  EXPECT_NE(next_status_event(events, {"\"uploading\":1"}), "");
  EXPECT_NE(next_status_event(events, {"\"failed\":1"}), "");
  auto failed = status_of(ipc("cloud_sync_status"));
  ASSERT_EQ(failed.jobs.size(), 1u);
  // A reference into `failed`, which stays alive to the end of the test.
  const auto& job = failed.jobs[0];
  EXPECT_EQ(job.state, records::CloudSyncJobState::Failed);
  EXPECT_EQ(job.attempts, 1u);
  // The real upload ran and failed (the re-encode or the refused intent);
  // the queue keeps its text.
  EXPECT_FALSE(job.last_error.value_or("").empty());
  EXPECT_EQ(failed.last_error, job.last_error);
  ASSERT_TRUE(job.next_attempt_at_ms);
  // The first retry is due 30 seconds after the failure: a job last updated at 1,000,000 ms is due
  // at 1,030,000 ms. Exact equality can hold only if the program derives both values from one
  // reading of the clock.
  EXPECT_EQ(*job.next_attempt_at_ms - job.updated_at_ms, 30'000);

  desktop.signal(SIGTERM);
  auto ended = desktop.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << desktop.output();
}

TEST_F(CloudSyncSignedInE2e, SyncClipUploadsACatalogClipOnceAfterTheStartUpReset) {
  // Automatic sync is off, so nothing uploads here except what the test asks for by command.
  write_sync_settings(home, false);

  auto clip_file = home.root() / "clip.mp4";
  auto thumb_file = home.root() / "thumb.jpg";
  // A tenth of a second above the bounds: the upload brings it down to 1080p.
  auto large_file = home.root() / "large.mp4";
  // The three ffmpeg runs and the echo are chained with &&, so "made" is printed only if every
  // file was written. If one fails, the comparison stops the test before it starts the program
  // with missing media.
  ASSERT_EQ(
      run_capture({"/bin/sh", "-c",
                   fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=30 "
                               "-f lavfi -i sine=sample_rate=48000 -t 1 -c:v libx264 "
                               "-preset ultrafast -c:a aac -shortest '{}' && ffmpeg -v error "
                               "-y -f lavfi -i testsrc2=size=160x90 -frames:v 1 '{}' && "
                               "ffmpeg -v error -y -f lavfi -i testsrc2=size=2560x1440:rate=60 "
                               "-f lavfi -i sine=sample_rate=48000 -t 0.1 -c:v libx264 "
                               "-preset ultrafast -c:a aac -shortest '{}' && echo made",
                               clip_file.string(), thumb_file.string(), large_file.string())},
                  ""),
      "made\n");
  // Left "uploading" by a run that was killed mid-upload.
  auto left_uploading = catalog_clip("e2e-clip", clip_file, thumb_file, {320, 180, 30, 1});
  // Set in the library before the program starts, to play the part of a run that ended in the
  // middle of an upload.
  left_uploading.cloud_state = records::CloudState::Uploading;
  ASSERT_TRUE(insert_clips(
      home, {
                // for the worker
                catalog_clip("e2e-clip-3", clip_file, thumb_file, {320, 180, 30, 1}),
                // for two calls at once
                catalog_clip("e2e-clip-2", large_file, thumb_file, {2560, 1440, 60, 1}),
                left_uploading,
            }));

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
  // Both searches cover the whole list, so the second also proves that the row stored as uploading
  // was put back, not merely that some other row reads none.
  EXPECT_NE(listed.body.find(R"("cloud_state":"none")"), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find(R"("cloud_state":"uploading")"), std::string::npos) << listed.body;

  // The command answers only after the upload is over, so its answer already holds the final row.
  auto answer = ipc("cloud_sync_clip", R"({"id":"e2e-clip"})");
  ASSERT_EQ(answer.status, 200) << answer.body << desktop.output();
  auto synced = json::from_text<records::LibraryClip>(answer.body);
  ASSERT_TRUE(synced) << answer.body;
  EXPECT_EQ(synced->cloud_state, records::CloudState::Synced);
  ASSERT_TRUE(synced->remote_clip_id);
  // 36 characters is the length of a UUID in its usual text form, 32 hex digits and 4 hyphens.
  EXPECT_EQ(synced->remote_clip_id->size(), 36u);
  EXPECT_TRUE(
      synced->remote_key.value_or("").starts_with("library/" + session.user.id.to_string() + "/"));
  EXPECT_TRUE(synced->thumb_url.value_or("").starts_with("thumbs/" + *synced->remote_clip_id + "/"))
      << answer.body;
  // Intent, PUT, completion; the thumbnail's intent, PUT (one Content-Type
  // image/jpeg) and completion. The PUTs carry no account credentials.
  std::vector<fakes::FakeRequest> uploads;
  // The session refresh goes to the same server. Leaving the auth requests out makes the positions
  // in `uploads` below fixed.
  for (const auto& r : server.requests()) {
    if (!r.path.starts_with("/v1/auth")) uploads.push_back(r);
  }
  ASSERT_EQ(uploads.size(), 6u);
  const char* order[] = {"POST /v1/uploads", "PUT /__uploads/library/", "POST /v1/uploads/",
                         "POST /v1/uploads", "PUT /__uploads/thumbs/",  "POST /v1/uploads/"};
  // Compares prefixes, because the rest of a path holds ids. "POST /v1/uploads" would also match a
  // completion, so the body checks below are what show that entries 0 and 3 are intents.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE((uploads[i].method + " " + uploads[i].path).starts_with(order[i]))
        << i << " " << uploads[i].path;
  }
  // The video's intent has no remote clip id to give yet. The thumbnail's intent further down
  // carries the id that the clip was given.
  EXPECT_TRUE(uploads[0].body.starts_with(R"({"kind":"library_clip","clip_id":null,)"))
      << uploads[0].body;
  // The comma inside the searched text ends the number, so a size of 123 is not found in 1234.
  EXPECT_NE(uploads[0].body.find(fmt::format(R"("size_bytes":{},)", uploads[1].body.size())),
            std::string::npos);
  // Positions 1 and 4 are the PUTs of the video and of the thumbnail.
  for (int put : {1, 4}) {
    EXPECT_FALSE(uploads[put].header("Authorization"));
    EXPECT_FALSE(uploads[put].header("x-torvex-client-version"));
    EXPECT_EQ(uploads[put].header("Content-Length"), std::to_string(uploads[put].body.size()));
  }
  EXPECT_EQ(uploads[4].header("Content-Type"), "image/jpeg");
  // The doubled brace is how fmt writes a single literal one.
  EXPECT_TRUE(uploads[3].body.starts_with(
      fmt::format(R"({{"kind":"thumbnail","clip_id":"{}","content_type":"image/jpeg",)",
                  *synced->remote_clip_id)))
      << uploads[3].body;
  // Kept for the search in the program's output below.
  std::string signature = uploads[1].query;
  // The stored object is the body the PUT carried: ffprobe reads it, movie
  // box first, and its sha256 is the service's.
  const auto& video = uploads[1].body;
  // With the index ahead of the media data, playback can begin before the whole file has arrived.
  // If "moov" were missing, find would give npos, which is never less than the other position, and
  // the check would fail.
  EXPECT_LT(video.find("moov"), video.find("mdat"));
  auto body_file = home.root() / "stored.mp4";
  std::ofstream(body_file, std::ios::binary) << video;
  auto shell = [](std::string command) { return run_capture({"/bin/sh", "-c", command}, ""); };
  // One line per stream: codec, profile, width and height for the video, codec and profile for the
  // audio. A clip of 320x180 is inside the size bounds and keeps its dimensions, unlike the large
  // clip later on.
  EXPECT_EQ(shell(fmt::format("ffprobe -v error -show_entries "
                              "stream=codec_name,profile,width,height -of csv=p=0 '{}'",
                              body_file.string())),
            "h264,High,320,180\naac,LC\n");
  // Held in a local variable because `stored` is an iterator into it.
  auto objects = cloud.stored_objects();
  auto stored = std::ranges::find(objects, synced->remote_key.value_or(""),
                                  &fakes::FakeCloud::StoredObject::key);
  ASSERT_NE(stored, objects.end());
  EXPECT_EQ(stored->bytes, video.size());
  // sha256sum prints 64 hex digits followed by the file name, so only the first 64 characters are
  // compared.
  EXPECT_EQ(shell(fmt::format("sha256sum '{}'", body_file.string())).substr(0, 64), stored->sha256);

  // Synced: the same answer, nothing sent.
  auto sent = server.requests().size();
  auto again = ipc("cloud_sync_clip", R"({"id":"e2e-clip"})");
  EXPECT_EQ(again.body, answer.body);
  EXPECT_EQ(server.requests().size(), sent);
  auto unknown = ipc("cloud_sync_clip", R"({"id":"nope"})");
  EXPECT_NE(unknown.status, 200);
  EXPECT_EQ(unknown.body, "clip not found: nope");
  // The PUT works without account credentials, so the query of its URL must not appear in what the
  // program prints.
  EXPECT_EQ(plain_output(desktop).find(signature), std::string::npos);

  // Two calls at once: the first holds at its PUT, the second answers
  // uploading; one intent for the video.
  auto video_intents = [&] {
    // Thumbnail intents go to the same path, so the body has to tell the two kinds apart.
    std::size_t n = 0;
    for (const auto& r : server.requests())
      n += r.path == "/v1/uploads" && r.body.starts_with(R"({"kind":"library_clip")");
    return n;
  };
  const auto intents_before = video_intents();
  fakes::Answer held;
  held.hold = true;
  // Once released, the held request goes on to the service's normal handler, which lets the first
  // call finish as synced.
  held.then_handler = true;
  server.script(fakes::Rule{"PUT", "/__uploads/library/*", {held}, false});
  bridge::testing::HttpResponse first;
  // The call returns only when its upload has ended, so it needs a thread of its own while the
  // test makes the second call.
  std::thread running([&] { first = ipc("cloud_sync_clip", R"({"id":"e2e-clip-2"})"); });
  if (!server.wait_held(1, std::chrono::seconds(20) * time_scale())) {
    // The thread has to be joined before FAIL leaves the function, because destroying a joinable
    // std::thread ends the whole process.
    running.join();
    FAIL() << "the PUT never came: " << first.body << desktop.output();
  }
  // Made while the first PUT is held, so the clip is certainly mid-upload. The call has to answer
  // at once with the current state instead of waiting or starting again.
  auto second = ipc("cloud_sync_clip", R"({"id":"e2e-clip-2"})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body.find(R"("cloud_state":"uploading")"), std::string::npos) << second.body;
  EXPECT_TRUE(
      output_shows(desktop, "cloud sync request ignored because this clip is already uploading"));
  // The release has to come before the join, which would otherwise wait for a request that is
  // still held. After the join `first` can be read from this thread.
  server.release();
  running.join();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find(R"("cloud_state":"synced")"), std::string::npos) << first.body;
  EXPECT_EQ(video_intents(), intents_before + 1);
  // The large clip went up as 1080p at 60 fps, as its intent said.
  std::string large_intent, large_body;
  // Later matches overwrite earlier ones, so both strings end up belonging to the latest video
  // upload, the large clip.
  for (const auto& r : server.requests()) {
    if (r.path == "/v1/uploads" && r.body.starts_with(R"({"kind":"library_clip")"))
      large_intent = r.body;
    if (r.method == "PUT" && r.path.starts_with("/__uploads/library/")) large_body = r.body;
  }
  // 2560x1440 scaled by 0.75 gives 1920x1080; the frame rate of 60 is kept.
  EXPECT_NE(large_intent.find(R"("width":1920,"height":1080,"fps":60,)"), std::string::npos)
      << large_intent;
  std::ofstream(body_file, std::ios::binary | std::ios::trunc) << large_body;
  EXPECT_EQ(shell(fmt::format("ffprobe -v error -show_entries stream=codec_name,width,height -of "
                              "csv=p=0 '{}'",
                              body_file.string())),
            "h264,1920,1080\naac\n");

  // The worker's upload: its status events go from 0 of the total to the
  // total, never above, and the job ends completed. The test appends to
  // the re-encode while the intent is held, so the PUT reads a file longer
  // than the size it announced.
  ASSERT_EQ(ipc("ui_ready").status, 200);
  bridge::testing::EventsSocket events(info->port, info->token);
  // This time the intent is held, not the PUT. At that moment the re-encode is finished and its
  // size announced, but none of it has been sent.
  server.script(fakes::Rule{"POST", "/v1/uploads", {held}, false});
  ASSERT_EQ(ipc("cloud_sync_enqueue_clip", R"({"id":"e2e-clip-3"})").status, 200);
  ASSERT_EQ(ipc("cloud_sync_wake").status, 200);
  ASSERT_TRUE(server.wait_held(1, std::chrono::seconds(30) * time_scale())) << desktop.output();
  // The held intent is expected to be the latest request in the log, and the next line makes sure
  // of it.
  const auto worker_intent = server.requests().back();
  ASSERT_EQ(worker_intent.path, "/v1/uploads");
  const auto size_at = worker_intent.body.find(R"("size_bytes":)");
  ASSERT_NE(size_at, std::string::npos) << worker_intent.body;
  // "size_bytes": with its quotes and colon is 13 characters, so the number starts 13 past the
  // match. stoull stops at the comma after it.
  const auto announced = std::stoull(worker_intent.body.substr(size_at + 13));
  const auto transcodes = home.runtime() / "torvexd-temp" / "torvexd-library-transcodes";
  std::size_t grown = 0;
  for (const auto& entry : std::filesystem::directory_iterator(transcodes)) {
    // The re-encode is found by its size, which equals the announced one. The count of exactly one
    // below shows that the right file, and no second one, was changed.
    if (entry.file_size() != announced) continue;
    // Makes the file 10,000 bytes longer than announced. An upload that read to the end of the
    // file would then send more than its Content-Length.
    std::ofstream(entry.path(), std::ios::binary | std::ios::app) << std::string(10'000, 'x');
    ++grown;
  }
  ASSERT_EQ(grown, 1u);
  server.release();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  bool completed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30) * time_scale();
  while (!completed && std::chrono::steady_clock::now() < deadline) {
    // No parts are given, so each status event is looked at and no progress step is skipped.
    auto message = next_status_event(events, {});
    ASSERT_NE(message, "") << desktop.output();
    auto at = message.find("\"payload\":");
    ASSERT_NE(at, std::string::npos) << message;
    // "payload": is 10 characters long, so the view starts at the payload's opening brace. Cutting
    // at the last brace then removes the one that closes the envelope: {...}} becomes {...}. This
    // relies on the payload being the envelope's last field.
    auto body = std::string_view(message).substr(at + 10);
    auto status = json::from_text<records::CloudSyncStatus>(body.substr(0, body.rfind('}')));
    ASSERT_TRUE(status) << message;
    for (const auto& job : status->jobs) {
      // Events sent before the total is known have no bytes_total and are left out of the progress
      // list.
      if (job.clip_id == "e2e-clip-3" && job.bytes_total)
        progress.emplace_back(job.bytes_uploaded, *job.bytes_total);
    }
    // A finished job leaves the queue, so an empty list alone would not say how it ended; the last
    // completed id has to name this clip as well.
    completed = status->jobs.empty() && status->last_completed_clip_id == "e2e-clip-3";
  }
  EXPECT_TRUE(completed) << desktop.output();
  // With fewer than two entries the first and last checks below could be looking at the same
  // event.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().first, 0u);
  EXPECT_EQ(progress.back().first, progress.back().second);
  for (const auto& [uploaded, total] : progress) {
    EXPECT_EQ(total, announced);
    EXPECT_LE(uploaded, total);
  }
  // The worker's PUT is the last video PUT; it carried exactly the announced bytes.
  std::optional<fakes::FakeRequest> worker_put;
  for (const auto& r : server.requests())
    if (r.method == "PUT" && r.path.starts_with("/__uploads/library/")) worker_put = r;
  ASSERT_TRUE(worker_put);
  EXPECT_EQ(worker_put->header("Content-Length"), std::to_string(announced));
  // The announced size, without the 10,000 bytes appended on disk.
  EXPECT_EQ(worker_put->body.size(), announced);
  auto clips = ipc("list_clips");
  // By now all three clips have been uploaded, so none may still read none.
  EXPECT_EQ(clips.body.find(R"("cloud_state":"none")"), std::string::npos) << clips.body;
  // The folder itself stays, but the re-encodes of all three uploads have to be gone from it.
  EXPECT_TRUE(std::filesystem::is_directory(transcodes));
  EXPECT_TRUE(std::filesystem::is_empty(transcodes));

  desktop.signal(SIGTERM);
  auto ended = desktop.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << desktop.output();
}

// A kill -9 while both kinds of upload are mid-PUT: the queue file stays
// readable, the restart puts the job back as it was and the clip back to
// none, leaves no re-encode behind, and both uploads then go through.
TEST_F(CloudSyncSignedInE2e, AKillMidPutLosesNothingAndBothUploadsGoThroughAfterTheRestart) {
  write_sync_settings(home, false);
  // Two seconds at 60 fps: 2560x1440 for the worker, a cheaper 640x360 for
  // the call. Each re-encode comes to about 2 MB; the small one carries
  // noise, or its re-encode can come in under the 1 MiB the host reads.
  auto large_file = home.root() / "large.mp4";
  auto small_file = home.root() / "small.mp4";
  auto thumb_file = home.root() / "thumb.jpg";
  // `source` goes into the shell command without quotes, so it must not contain spaces or
  // characters the shell would interpret.
  auto clip_of = [](std::string_view source, const std::filesystem::path& file) {
    return fmt::format(
        "ffmpeg -v error -y -f lavfi -i {} -f lavfi -i "
        "sine=sample_rate=48000 -t 2 -c:v libx264 -preset ultrafast -c:a aac -shortest '{}'",
        source, file.string());
  };
  ASSERT_EQ(
      run_capture(
          {"/bin/sh", "-c",
           fmt::format("{} && {} && ffmpeg -v error -y -f lavfi -i "
                       "testsrc2=size=160x90 -frames:v 1 '{}' && echo made",
                       clip_of("testsrc2=size=2560x1440:rate=60", large_file),
                       clip_of("testsrc2=size=640x360:rate=60,noise=alls=60:allf=t", small_file),
                       thumb_file.string())},
          ""),
      "made\n");
  ASSERT_TRUE(
      insert_clips(home, {catalog_clip("kill-worker", large_file, thumb_file, {2560, 1440, 60, 2}),
                          catalog_clip("kill-call", small_file, thumb_file, {640, 360, 60, 2}),
                          catalog_clip("kill-stall", small_file, thumb_file, {640, 360, 60, 2})}));
  // Each video PUT is read to 1 MiB, then the host stops reading.
  fakes::Answer stalled;
  stalled.read_stall_after = 1 << 20;
  // Two answers for the two PUTs that are cut off by the kill. The PUTs after the restart find the
  // script used up and reach the service.
  server.script(fakes::Rule{"PUT", "/__uploads/library/*", {stalled, stalled}, false});
  auto shell = [](std::string command) { return run_capture({"/bin/sh", "-c", command}, ""); };
  // Returns copies in the order the server logged them. The checks near the end rely on that
  // order: entries 0 and 1 are the stalled PUTs, 2 and 3 those after the restart.
  auto video_puts = [&] {
    std::vector<fakes::FakeRequest> out;
    for (const auto& r : server.requests())
      if (r.method == "PUT" && r.path.starts_with("/__uploads/library/")) out.push_back(r);
    return out;
  };
  const auto transcodes = home.runtime() / "torvexd-temp" / "torvexd-library-transcodes";

  // Kept in an optional so that the same variable can hold the first process and, after the kill,
  // its successor.
  std::optional<Desktop> desktop;
  desktop.emplace(home, std::map<std::string, std::string>(env.begin(), env.end()));
  auto info = desktop->wait_for_bridge();
  ASSERT_TRUE(info) << desktop->output();
  // Captures `info` by reference on purpose: when it is assigned again after the restart, the same
  // lambda talks to the new process through its port and token.
  auto ipc = [&](std::string_view name, std::string_view body = "{}") {
    return bridge::testing::ipc(info->port, info->token, name, body);
  };
  ASSERT_TRUE(output_shows(*desktop, "cloud sync daemon restored auth session"))
      << desktop->output();
  ASSERT_EQ(ipc("cloud_sync_enqueue_clip", R"({"id":"kill-worker"})").status, 200);
  // The result is not looked at, because the kill is meant to cut this call off before it gets
  // one.
  std::thread call([&] { ipc("cloud_sync_clip", R"({"id":"kill-call"})"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) * time_scale();
  while (video_puts().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto held = video_puts();
  if (held.size() < 2) {
    // Killing the program ends the pending call, so the join after it can return.
    desktop->signal(SIGKILL);
    call.join();
    FAIL() << "the PUTs never came: " << desktop->output();
  }
  for (const auto& put : held) EXPECT_GE(put.body.size(), 1u << 20);
  // Shows that there are re-encodes on disk at the time of the kill. Without this the empty folder
  // after the restart would prove nothing.
  EXPECT_FALSE(std::filesystem::is_empty(transcodes));
  // SIGKILL gives the program no chance to save or clean up, so what is found afterwards was
  // already on disk.
  desktop->signal(SIGKILL);
  ASSERT_TRUE(desktop->wait());
  call.join();

  // The file a kill left: whole JSON, the job mid-upload after one attempt.
  EXPECT_EQ(shell(fmt::format("jq -r '.jobs[] | \"\\(.clipId) \\(.state) \\(.attempts)\"' '{}'",
                              queue_file(home).string())),
            "kill-worker uploading 1\n");

  // The restart, with the session's restore held so the worker waits, and
  // a 2 s stall window for the stall at the end.
  cloud.hold("POST", "/v1/auth/refresh", true);
  // Together with `bridge_at` this brackets the start-up. The reloaded job has to be due at a
  // moment between the two, which means it may run at once and does not wait out a delay.
  const auto started_at = unix_ms_now();
  auto restart_env = std::map<std::string, std::string>(env.begin(), env.end());
  restart_env["TORVEX_UPLOAD_STALL_WINDOW_MS"] = "2000";
  desktop.emplace(home, restart_env);
  info = desktop->wait_for_bridge();
  ASSERT_TRUE(info) << desktop->output();
  const auto bridge_at = unix_ms_now();
  // The sweep of leftover re-encodes has to be over by the time the bridge is up.
  EXPECT_TRUE(std::filesystem::is_empty(transcodes));
  auto reloaded = ipc("cloud_sync_status");
  EXPECT_EQ(shell(fmt::format("echo '{}' | jq -r '.jobs[] | \"\\(.clipId) \\(.state) "
                              "\\(.attempts)\"'",
                              reloaded.body)),
            "kill-worker queued 1\n");
  auto status = status_of(reloaded);
  ASSERT_EQ(status.jobs.size(), 1u);
  ASSERT_TRUE(status.jobs[0].next_attempt_at_ms);
  EXPECT_GE(*status.jobs[0].next_attempt_at_ms, started_at);
  EXPECT_LE(*status.jobs[0].next_attempt_at_ms, bridge_at);
  auto listed = ipc("list_clips");
  EXPECT_EQ(listed.body.find(R"("cloud_state":"uploading")"), std::string::npos) << listed.body;

  // The hold is lifted before the release, so the waiting refresh goes through and a later one is
  // not caught.
  cloud.hold("POST", "/v1/auth/refresh", false);
  server.release();
  ASSERT_TRUE(output_shows(*desktop, "cloud sync daemon restored auth session"))
      << desktop->output();
  auto answer = ipc("cloud_sync_clip", R"({"id":"kill-call"})");
  ASSERT_EQ(answer.status, 200) << answer.body << desktop->output();
  EXPECT_NE(answer.body.find(R"("cloud_state":"synced")"), std::string::npos) << answer.body;
  // The restarted worker re-encodes the 1440p clip again: its own time.
  const auto upload_deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60) * time_scale();
  bool completed = false;
  while (!completed && std::chrono::steady_clock::now() < upload_deadline) {
    auto now = status_of(ipc("cloud_sync_status"));
    // Needs both the empty queue and the id, as the call for the other clip runs outside the queue
    // and must not be taken for the worker's success.
    completed = now.jobs.empty() && now.last_completed_clip_id == "kill-worker";
    if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(completed) << desktop->output();
  EXPECT_TRUE(std::filesystem::is_empty(transcodes));

  // One object per clip, each the bytes its PUT carried.
  // Only the clip kept for the stall below was never sent.
  auto clips = ipc("list_clips");
  // The filter walks every nested object, so it does not depend on how the list is wrapped.
  EXPECT_EQ(shell(fmt::format("echo '{}' | jq -r '.. | objects | select(.cloud_state? == "
                              "\"none\") | .id'",
                              clips.body)),
            "kill-stall\n")
      << clips.body;
  auto puts = video_puts();
  // Two stalled PUTs from before the kill and one for each clip after the restart.
  ASSERT_EQ(puts.size(), 4u);
  std::vector<fakes::FakeCloud::StoredObject> videos;
  for (const auto& o : cloud.stored_objects())
    if (o.key.starts_with("library/")) videos.push_back(o);
  // The PUTs cut off by the kill must not have left objects behind.
  ASSERT_EQ(videos.size(), 2u);
  for (std::size_t i = 2; i < 4; ++i) {
    // The path after "/__uploads/" is the object's key, which links each PUT to what the service
    // stored.
    auto object = std::ranges::find(videos, puts[i].path.substr(std::strlen("/__uploads/")),
                                    &fakes::FakeCloud::StoredObject::key);
    ASSERT_NE(object, videos.end()) << puts[i].path;
    auto body_file = home.root() / "stored.mp4";
    std::ofstream(body_file, std::ios::binary | std::ios::trunc) << puts[i].body;
    EXPECT_EQ(object->bytes, puts[i].body.size());
    EXPECT_EQ(shell(fmt::format("sha256sum '{}'", body_file.string())).substr(0, 64),
              object->sha256);
  }
  // Both announced at 60 fps, the large one brought down to 1080p, their
  // length within two frames of 2 s.
  std::map<std::string, int> sizes;
  for (const auto& r : server.requests()) {
    if (r.path != "/v1/uploads" || !r.body.starts_with(R"({"kind":"library_clip")")) continue;
    auto dims = r.body.find(R"("width":)");
    ASSERT_NE(dims, std::string::npos) << r.body;
    // Takes the text from "width" up to the title, for example "width":640,"height":360,"fps":60,
    // and counts how often it occurs. Each clip has announced itself twice, before the kill and
    // after it.
    ++sizes[r.body.substr(dims, r.body.find(R"(,"title")") - dims)];
    auto at = r.body.find(R"("duration_ms":)");
    ASSERT_NE(at, std::string::npos) << r.body;
    // "duration_ms": with quotes and colon is 14 characters.
    auto duration = std::stoll(r.body.substr(at + 14));
    // Two frames at 60 fps last 33.3 ms, rounded up to 34.
    EXPECT_LE(std::abs(duration - 2000), 34) << r.body;
  }
  EXPECT_EQ(sizes, (std::map<std::string, int>{{R"("width":1920,"height":1080,"fps":60)", 2},
                                               {R"("width":640,"height":360,"fps":60)", 2}}));

  // A host that stops reading after 1 MiB: with a 2 s window the call
  // fails 2 to 5 s after the bytes stopped, and the close follows.
  fakes::Answer stall_put;
  stall_put.read_stall_after = 1 << 20;
  server.script(fakes::Rule{"PUT", "/__uploads/library/*", {stall_put}, false});
  bridge::testing::HttpResponse stall_answer;
  // Fixes the positions of the next two requests: the intent lands at `sent_before` and the PUT
  // right after it.
  const auto sent_before = server.requests().size();
  const auto called_at = std::chrono::steady_clock::now();
  std::thread stalling([&] { stall_answer = ipc("cloud_sync_clip", R"({"id":"kill-stall"})"); });
  // The intent, then the PUT, logged once the host has read its 1 MiB.
  const bool put_came =
      server.wait_requests(sent_before + 2, std::chrono::seconds(30) * time_scale());
  const auto put_at = std::chrono::steady_clock::now();
  // Joined before the first ASSERT that could leave the function, and before `stall_answer` is
  // read.
  stalling.join();
  const auto answered_after = std::chrono::steady_clock::now() - put_at;
  ASSERT_TRUE(put_came) << stall_answer.body << desktop->output();
  EXPECT_EQ(server.requests().at(sent_before + 1).method, "PUT");
  EXPECT_NE(stall_answer.status, 200);
  EXPECT_TRUE(stall_answer.body.starts_with("cloud upload failed: ")) << stall_answer.body;
  std::cerr << "stalled upload answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered_after).count()
            << " ms after the host stopped reading\n";
  // The client's last byte went into the socket buffers a little before
  // the host had read its 1 MiB and logged the PUT.
  EXPECT_GE(answered_after, std::chrono::milliseconds(1500));
  // Measured from before the call was made, so it spans the entire 2 second window and needs no
  // allowance for buffered bytes.
  EXPECT_GE(std::chrono::steady_clock::now() - called_at, std::chrono::seconds(2));
  // Only the upper bound is scaled. A slow machine can delay the answer, but it must not make the
  // window shorter.
  EXPECT_LE(answered_after, std::chrono::seconds(5) * time_scale());
  // Waits for the line, since closing the intent may finish after the call has been answered.
  EXPECT_TRUE(output_shows(*desktop, "closed failed upload intent")) << desktop->output();
  EXPECT_TRUE(std::filesystem::is_empty(transcodes));

  desktop->signal(SIGTERM);
  auto ended = desktop->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << desktop->output();
}

// Two instances, each with a home and a session of its own, back up
// their clips at the same time. The second starts while the first's
// re-encode waits at its upload intent: its start-up sweep must leave the
// first's re-encodes and share renders alone, and no job of either fails.
TEST(CloudSyncE2e, TwoInstancesWithTheirOwnHomesBackUpSideBySide) {
  fakes::FakeServer server;
  fakes::FakeCloud cloud{server};
  // One program with everything that belongs to it. The keyring is built from `home`, so `home`
  // has to be declared first, and `info` is valid only after `start` has filled it.
  struct Instance {
    TempHome home;
    test_support::PrivateKeyring keyring{home.root()};
    std::map<std::string, std::string> env;
    std::optional<Desktop> desktop;
    BridgeInfo info;
    std::vector<std::string> clips;
    bridge::testing::HttpResponse ipc(std::string_view name, std::string_view body = "{}") const {
      return bridge::testing::ipc(info.port, info.token, name, body);
    }
    std::filesystem::path temp(std::string_view folder) const {
      return home.runtime() / "torvexd-temp" / folder;
    }
    // An ASSERT in here leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    void back_up(std::string_view id) const {
      auto queued = ipc("cloud_sync_enqueue_clip", fmt::format(R"({{"id":"{}"}})", id));
      ASSERT_EQ(queued.status, 200) << queued.body;
      ASSERT_EQ(ipc("cloud_sync_wake").status, 200);
    }
  };
  std::array<Instance, 2> instances;
  auto& first = instances[0];
  auto& second = instances[1];
  const auto made = first.home.root() / "clip.mp4";
  const auto thumb = first.home.root() / "thumb.jpg";
  ASSERT_EQ(run_capture({"/bin/sh", "-c",
                         fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=30 "
                                     "-f lavfi -i sine=sample_rate=48000 -t 1 -c:v libx264 "
                                     "-preset ultrafast -c:a aac -shortest '{}' && ffmpeg -v error "
                                     "-y -f lavfi -i testsrc2=size=160x90 -frames:v 1 '{}' && "
                                     "echo made",
                                     made.string(), thumb.string())},
                        ""),
            "made\n");
  std::vector<std::string> user_ids;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    auto& one = instances[i];
    ASSERT_TRUE(one.keyring.ready()) << one.keyring.error();
    const auto email = fmt::format("side{}@x.io", i);
    cloud.create_account(email, "a password of mine");
    auto issued = cloud.issue_session(email);
    ASSERT_TRUE(issued);
    user_ids.push_back(issued->user.id.to_string());
    ASSERT_EQ(one.keyring.seed(issued->refresh_token, kSyncAccountTarget).exit_code, 0);
    one.env = one.keyring.environment();
    one.env["TORVEXD_API_URL"] = server.url();
    write_sync_settings(one.home, true);
    // Each home its own clip files.
    std::vector<records::LibraryClip> rows;
    for (int n = 0; n < 2; ++n) {
      // The ids run from side-0-0 to side-1-1, so no clip of one instance can be mistaken for one
      // of the other.
      one.clips.push_back(fmt::format("side-{}-{}", i, n));
      auto file = one.home.root() / (one.clips.back() + ".mp4");
      std::filesystem::copy_file(made, file);
      rows.push_back(catalog_clip(one.clips.back(), file, thumb, {320, 180, 30, 1}));
    }
    ASSERT_TRUE(insert_clips(one.home, rows));
  }
  auto start = [&](Instance& one) {
    one.desktop.emplace(one.home, one.env);
    auto info = one.desktop->wait_for_bridge();
    ASSERT_TRUE(info) << one.desktop->output();
    one.info = *info;
    ASSERT_TRUE(output_shows(*one.desktop, "cloud sync daemon restored auth session"))
        << one.desktop->output();
  };

  // The first instance's upload holds at its intent, its re-encode on disk.
  fakes::Answer held;
  held.hold = true;
  held.then_handler = true;
  // Catches a single intent. It is scripted before either program runs, and the second instance
  // starts only once the first has been caught by it.
  server.script(fakes::Rule{"POST", "/v1/uploads", {held}, false});
  ASSERT_NO_FATAL_FAILURE(start(first));
  ASSERT_NO_FATAL_FAILURE(first.back_up(first.clips[0]));
  ASSERT_TRUE(server.wait_held(1, std::chrono::seconds(30) * time_scale()))
      << first.desktop->output();
  std::vector<std::filesystem::path> kept;
  for (const auto& entry :
       std::filesystem::directory_iterator(first.temp("torvexd-library-transcodes")))
    kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  // A render under the same kind of name as a share in progress.
  const auto renders = first.temp("torvexd-share-renders");
  std::filesystem::create_directories(renders);
  // Borrows the file name of the live re-encode, so a sweep that judges by name has to treat this
  // render as belonging to the running first instance.
  kept.push_back(renders / kept[0].filename());
  std::ofstream(kept.back(), std::ios::binary) << "render in progress";

  ASSERT_NO_FATAL_FAILURE(start(second));
  // `start` returns after the second instance's bridge is up and its session is restored. Both
  // files of the first instance have to have outlived that start-up.
  for (const auto& file : kept) EXPECT_TRUE(std::filesystem::exists(file)) << file;
  // Both back up at once.
  ASSERT_NO_FATAL_FAILURE(second.back_up(second.clips[0]));
  ASSERT_NO_FATAL_FAILURE(second.back_up(second.clips[1]));
  // Queued while the first clip is still held, so the release leaves both instances with work to
  // do at the same time.
  ASSERT_NO_FATAL_FAILURE(first.back_up(first.clips[1]));
  server.release();

  // One deadline for both instances, since their uploads run side by side.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) * time_scale();
  for (auto& one : instances) {
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      auto status = one.ipc("cloud_sync_status");
      auto now = status_of(status);
      // Checked on each poll, so a job that fails and would succeed on a later retry is still
      // noticed.
      ASSERT_EQ(now.failed, 0u) << status.body << one.desktop->output();
      done = now.jobs.empty() && now.last_completed_clip_id;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done) << one.desktop->output();
    // The queue file keeps no job and no error.
    EXPECT_EQ(run_capture({"/bin/sh", "-c", "jq -c '[.jobs, .lastError]'"},
                          read_file(queue_file(one.home))),
              "[[],null]\n");
    auto listed = one.ipc("list_clips").body;
    // Sorting makes the lines independent of the order the library lists its clips in; the
    // expected ids are already in sorted order.
    EXPECT_EQ(run_capture({"/bin/sh", "-c",
                           "jq -r '.. | objects | select(.cloud_state? != null) | "
                           "\"\\(.id) \\(.cloud_state)\"' | sort"},
                          listed),
              fmt::format("{} synced\n{} synced\n", one.clips[0], one.clips[1]))
        << listed;
    EXPECT_TRUE(std::filesystem::is_empty(one.temp("torvexd-library-transcodes")));
  }
  // Each account holds its own two clips.
  std::map<std::string, std::size_t> videos;
  // Counts by the account id in the key. Thumbnails are stored under another prefix and do not
  // count, and a clip filed under the wrong account would upset both totals.
  for (const auto& object : cloud.stored_objects()) {
    for (const auto& id : user_ids)
      if (object.key.starts_with("library/" + id + "/")) ++videos[id];
  }
  EXPECT_EQ(videos, (std::map<std::string, std::size_t>{{user_ids[0], 2}, {user_ids[1], 2}}));

  for (auto& one : instances) {
    one.desktop->signal(SIGTERM);
    auto ended = one.desktop->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0) << one.desktop->output();
  }
}
}  // namespace
}  // namespace torvex::e2e
