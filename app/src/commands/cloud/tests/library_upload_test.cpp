// The library clip upload against the stand-in service on loopback, with a
// real re-encode of an ffmpeg-made clip and a real SQLite catalog: the
// request order, the catalog states, the temporary file and the texts.

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/auth/tests/auth_fixture.h"
#include "app/src/commands/cloud/in_flight_guard.h"
#include "app/src/commands/cloud/library_upload.h"
#include "app/src/commands/cloud/share_link.h"
#include "app/src/commands/cloud/tests/cloud_answers.h"
#include "core/src/base/text.h"
#include "tests/support/temp_home.h"

namespace torvex::commands::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::CloudState;
using testing::json_answer;
using testing::plain_answer;

// Runs the library clip upload from re-encode to catalog record, and checks the rules around it.
// An upload asks the service for an intent, PUTs the bytes to the address it names and posts a
// completion, first for the video and then for the thumbnail. The fixture makes one small clip and
// image for the suite, while each test gets its own catalog, transcode folder and scripted
// answers. Later tests cover the guard against two uploads of one clip, the size cap, the bitrate
// table, the private folders and the clean-up at start-up.
constexpr std::string_view kVideoUpload = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4a01";
constexpr std::string_view kThumbUpload = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4a02";
constexpr std::string_view kRemoteClip = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4aff";
constexpr std::string_view kUser = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4a00";

// headers is inserted as raw JSON, a list of name and value pairs, while id, key and url are put
// between quotes without escaping and must need none.
std::string an_intent(std::string_view id, std::string_view key, std::string_view url,
                      std::string_view headers = "[]", bool committed = false) {
  return fmt::format(
      R"({{"upload_id":"{}","status":"pending","backend":"b2","bucket":"clips","key":"{}",)"
      R"("upload_url":"{}","required_headers":{},"expires_at":[2026,348,7,4,33,0,0,0,0],)"
      R"("max_bytes":4294967296,"max_duration_ms":null,"already_committed":{}}})",
      id, key, url, headers, committed);
}

// thumb_key is inserted as raw JSON, so a string must bring its own quotes, as in
// R"("thumbs/v.jpg")".
std::string a_clip_json(std::string_view thumb_key) {
  return fmt::format(
      R"({{"id":"{}","user_id":"{}","storage_backend":"b2","storage_key":"library/u/c.mp4",)"
      R"("thumb_key":{},"title":"t","game":null,"duration_s":1,"width":320,"height":180,)"
      R"("fps":30,"size_bytes":1,"visibility":"private","created_at":[2026,348,7,4,33,0,0,0,0]}})",
      kRemoteClip, kUser, thumb_key);
}

// clip and failure are raw JSON as well: clip is an object or null, and a failure text needs its
// own quotes.
std::string a_completion(std::string_view id, std::string_view status, std::string clip,
                         std::string failure = "null") {
  return fmt::format(R"({{"upload_id":"{}","status":"{}","clip":{},"failure_reason":{}}})", id,
                     status, clip, failure);
}

int run_shell(const std::string& command) { return std::system(command.c_str()); }

// Fixture for uploads that run for real. The source media is static and shared by the tests, which
// only read it; catalog, home and options belong to one test, so a changed limit or hook does not
// reach the next.
class LibraryUpload : public auth::testing::AuthFixture {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time apart, including the child
    // that the poisoned-guard test starts.
    media_ = fs::temp_directory_path() / fmt::format("torvex-library-upload-{}", ::getpid());
    fs::create_directories(media_);
    // Needs an ffmpeg with libx264 on the path. The commands are joined with &&, so a zero status
    // means that both the half-second clip and the still image were made.
    ASSERT_EQ(run_shell(fmt::format(
                  "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x90:rate=15 -f lavfi -i "
                  "sine=frequency=1000:sample_rate=48000 -t 0.5 -c:v libx264 -preset ultrafast "
                  "-c:a aac -ac 2 -shortest '{}' && ffmpeg -v error -y -f lavfi -i "
                  "testsrc2=size=160x90 -frames:v 1 '{}'",
                  (media_ / "clip.mp4").string(), (media_ / "thumb.jpg").string())),
              0);
  }
  static void TearDownTestSuite() { fs::remove_all(media_); }

  void SetUp() override {
    AuthFixture::SetUp();
    library = *adapters::library::SqliteClipLibrary::open(home.root() / "library.db");
    // Kept inside the test's home, so transcodes_empty sees this test's files alone.
    options.transcode_dir = home.root() / "transcodes";
  }

  // Stores a clip that is ready to upload. "old/key" and "old/thumb" are markers: a successful
  // upload replaces them with the service's values, and a failed one must leave them as they are.
  records::LibraryClip add_clip(std::string id, bool with_thumb = true,
                                std::optional<std::string> remote_id = std::nullopt) {
    records::LibraryClip clip;
    clip.id = std::move(id);
    clip.title = "A clip";
    clip.source_name = "Game";
    clip.duration_seconds = 1;
    clip.width = 160;
    clip.height = 90;
    clip.fps = 15;
    clip.local_path = (media_ / "clip.mp4").string();
    if (with_thumb) clip.thumb_path = (media_ / "thumb.jpg").string();
    clip.remote_clip_id = std::move(remote_id);
    clip.remote_key = "old/key";
    clip.thumb_url = "old/thumb";
    return *library->upsert(clip);
  }

  // For ids known to be in the catalog only, as both the lookup result and the optional record are
  // dereferenced unchecked.
  records::LibraryClip stored(std::string_view id) { return **library->get(id); }

  // Blocks until the upload has ended, so a test that needs a second call meanwhile runs this on
  // its own thread.
  std::expected<records::LibraryClip, std::string> sync(std::string_view id) {
    return sync_library_clip(*auth, *library, id, {}, options);
  }

  // Scripts a whole upload, video and thumbnail. puts and completions concern the video, where the
  // tests vary the outcome; the thumbnail's answers succeed. With committed set, the first intent
  // says that the service already has the clip.
  void script_video(std::vector<fakes::Answer> puts, std::vector<fakes::Answer> completions,
                    bool committed = false) {
    // Both intents answer the same path and are taken in order, so the video must ask first. The
    // three thumbnail keys in this script differ, which shows later which one was recorded.
    server.script(fakes::Rule{
        "POST",
        "/v1/uploads",
        {json_answer(201, an_intent(kVideoUpload, "library/u/c.mp4",
                                    server.url("/objects/video") + "?sig=SECRET", "[]", committed)),
         json_answer(201, an_intent(kThumbUpload, "thumbs/intent.jpg", server.url("/objects/thumb"),
                                    R"([["CONTENT-TYPE","image/jpeg"]])"))},
        false});
    server.script(fakes::Rule{"PUT", "/objects/video", std::move(puts), false});
    server.script(fakes::Rule{"PUT", "/objects/thumb", {plain_answer(200)}, false});
    server.script(fakes::Rule{"POST", fmt::format("/v1/uploads/{}/complete", kVideoUpload),
                              std::move(completions), false});
    server.script(fakes::Rule{"POST",
                              fmt::format("/v1/uploads/{}/complete", kThumbUpload),
                              {json_answer(200, a_completion(kThumbUpload, "committed",
                                                             a_clip_json(R"("thumbs/new.jpg")")))},
                              false});
  }

  // Leaves out the session's own traffic under /v1/auth, so the expected lists name upload steps
  // only.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (!r.path.starts_with("/v1/auth")) out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  // A folder that was never created counts as empty. If it exists but cannot be read, is_empty
  // reports false and the check fails rather than passes.
  bool transcodes_empty() const {
    std::error_code ec;
    return !fs::exists(options.transcode_dir) || fs::is_empty(options.transcode_dir, ec);
  }

  static fs::path media_;
  // Declared before library, so the fixture releases the catalog before the home that holds its
  // file.
  test_support::ScopedTempHome home{"torvex-library-upload", false};
  std::shared_ptr<adapters::library::SqliteClipLibrary> library;
  LibraryUploadOptions options;
};

fs::path LibraryUpload::media_;

TEST_F(LibraryUpload, ReencodesUploadsVideoThenThumbnailAndRecordsSynced) {
  sign_in();
  add_clip("clip-1");
  script_video({plain_answer(200)},
               {json_answer(200, a_completion(kVideoUpload, "committed",
                                              a_clip_json(R"("thumbs/v.jpg")")))});
  // A restore that ran before the upload was recorded stored the cloud
  // clip as a cloud-only record of its own.
  records::LibraryClip twin;
  // The twin's own id is the remote id, which is how it differs from clip-1, a local record that
  // learns its remote id from the upload.
  twin.id = std::string(kRemoteClip);
  twin.remote_clip_id = twin.id;
  twin.cloud_state = CloudState::Synced;
  ASSERT_TRUE(library->upsert(twin));
  auto synced = sync("clip-1");
  ASSERT_TRUE(synced) << synced.error();
  // Recording the upload must remove the twin; otherwise two records would point to the same cloud
  // clip.
  EXPECT_FALSE(library->get(kRemoteClip)->has_value()) << "the clip is listed once";
  EXPECT_EQ(synced->cloud_state, CloudState::Synced);
  EXPECT_EQ(synced->remote_clip_id, std::string(kRemoteClip));
  EXPECT_EQ(synced->remote_key, "library/u/c.mp4");
  // This is the key from the thumbnail's completion, not the one in its intent or in the video's
  // completion.
  EXPECT_EQ(synced->thumb_url, "thumbs/new.jpg");
  EXPECT_EQ(stored("clip-1"), *synced);
  EXPECT_TRUE(transcodes_empty());

  const std::vector<std::string> expected = {
      "POST /v1/uploads",
      "PUT /objects/video",
      fmt::format("POST /v1/uploads/{}/complete", kVideoUpload),
      "POST /v1/uploads",
      "PUT /objects/thumb",
      fmt::format("POST /v1/uploads/{}/complete", kThumbUpload)};
  EXPECT_EQ(trail(), expected);
  auto log = server.requests();
  // With the session's traffic removed, the indices match the expected list: 0 to 2 are the
  // video's intent, PUT and completion, 3 to 5 the thumbnail's.
  std::erase_if(log, [](const auto& r) { return r.path.starts_with("/v1/auth"); });
  const auto& video_put = log[1];
  EXPECT_TRUE(log[0].body.starts_with(R"({"kind":"library_clip","clip_id":null,)")) << log[0].body;
  // The announced size must be that of the re-encoded file actually sent. The size of the source
  // file would not match the body.
  EXPECT_NE(log[0].body.find(fmt::format(R"("size_bytes":{},)", video_put.body.size())),
            std::string::npos)
      << log[0].body;
  EXPECT_NE(log[0].body.find(R"("width":160,"height":90,"fps":15,"title":"A clip","game":"Game")"),
            std::string::npos)
      << log[0].body;
  // The signed address is the PUT's authorisation, so the session's token must not go to the
  // storage host.
  EXPECT_FALSE(video_put.header("Authorization"));
  EXPECT_EQ(video_put.header("Content-Length"), std::to_string(video_put.body.size()));
  // Movie box before the media data: the stored body streams.
  EXPECT_LT(video_put.body.find("moov"), video_put.body.find("mdat"));
  // The thumbnail's intent names the remote clip id, which first becomes known from the video's
  // completion. This is why the video has to be finished before the thumbnail starts.
  EXPECT_TRUE(log[3].body.starts_with(fmt::format(
      R"({{"kind":"thumbnail","clip_id":"{}","content_type":"image/jpeg",)", kRemoteClip)))
      << log[3].body;
  EXPECT_NE(
      log[3].body.find(R"("duration_ms":null,"width":null,"height":null,"fps":null,"title":null,)"
                       R"("game":null,"created_at":null})"),
      std::string::npos)
      << log[3].body;
  // The intent asks for "CONTENT-TYPE" in capitals. Header names ignore case, so the client must
  // send one such header, not the required one next to its own.
  std::size_t types = 0;
  for (const auto& [k, v] : log[4].headers) types += base::ascii_lower(k) == "content-type";
  EXPECT_EQ(types, 1u);
  EXPECT_EQ(log[4].header("Content-Type"), "image/jpeg");

  // Synced already: the same clip back, nothing sent.
  auto again = sync("clip-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *synced);
  // Still six requests. The scripted answers are used up by now, so a repeated upload could not
  // have succeeded either.
  EXPECT_EQ(trail().size(), expected.size());
}

TEST_F(LibraryUpload, FailuresFallBackToNoneKeepTheRemoteValuesAndLeaveNoFile) {
  sign_in();
  // The video address from script_video carries this signature.
  secrets.emplace_back("SECRET");
  struct Case {
    const char* name;
    std::vector<fakes::Answer> puts;
    std::vector<fakes::Answer> completions;
    std::string error;
    std::size_t closes;  // completions of the video upload sent
    bool error_is_prefix = false;
  };
  // The storage host stops reading, or hangs up, part way into the body.
  fakes::Answer stalled;
  // Both hosts accept 1,024 bytes of the body, so the failure falls in the middle of the PUT and
  // not before it.
  stalled.read_stall_after = 1024;
  fakes::Answer cut;
  cut.read_cut_after = 1024;
  const std::vector<fakes::Answer> closed_as_failed = {
      json_answer(200, a_completion(kVideoUpload, "failed", "null"))};
  // The stall case below expects this very limit in its error text, so the two must be changed
  // together.
  options.direct.limits.stall = 300ms;
  // A failed PUT is still followed by one completion call, which lets the service close the
  // upload. If that call fails too, the PUT's error is the one reported, not "down". After a good
  // PUT the completion decides: its failure reason is passed on, and a status of pending counts as
  // a failure.
  const Case cases[] = {
      {"PUT refused",
       {plain_answer(403, "expired")},
       {json_answer(200, a_completion(kVideoUpload, "failed", "null"))},
       "cloud upload failed with 403 Forbidden: expired",
       1},
      {"PUT and close refused",
       {plain_answer(403, "expired")},
       {json_answer(500, R"({"error":"down"})")},
       "cloud upload failed with 403 Forbidden: expired",
       1},
      {"failure reason",
       {plain_answer(200)},
       {json_answer(200, a_completion(kVideoUpload, "failed", "null", R"("quota")"))},
       "quota",
       1},
      {"pending",
       {plain_answer(200)},
       {json_answer(200, a_completion(kVideoUpload, "pending", "null"))},
       "upload did not commit: Pending",
       1},
      {"host stops reading",
       {stalled},
       closed_as_failed,
       "cloud upload failed: no bytes moved for 300 ms",
       1,
       true},
      {"connection cut mid-body", {cut}, closed_as_failed, "cloud upload failed: ", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    // Each case starts from the same row again. The remote id is no UUID, so the intent must send
    // a null clip_id, yet the stored value has to survive the failure.
    add_clip("clip-f", true, "not-a-uuid");
    script_video(c.puts, c.completions);
    auto result = sync("clip-f");
    ASSERT_FALSE(result);
    if (c.error_is_prefix) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    auto row = stored("clip-f");
    // The clip must not be left as Uploading, or it would look busy with no upload running.
    EXPECT_EQ(row.cloud_state, CloudState::None);
    EXPECT_EQ(row.remote_clip_id, "not-a-uuid");
    EXPECT_EQ(row.remote_key, "old/key");
    EXPECT_EQ(row.thumb_url, "old/thumb");
    EXPECT_TRUE(transcodes_empty());
    auto log = server.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log[0].body.starts_with(R"({"kind":"library_clip","clip_id":null,)"));
    EXPECT_EQ(count("POST", fmt::format("/v1/uploads/{}/complete", kVideoUpload)), c.closes);
    // A thumbnail belongs to a committed clip, so a failed video must end the upload there.
    EXPECT_EQ(count("PUT", "/objects/thumb"), 0u);
  }
}

TEST_F(LibraryUpload, AlreadyCommittedSkipsPutCompletionAndThumbnail) {
  sign_in();
  add_clip("clip-c");
  // The completion list is empty because this path must not ask for one.
  script_video({plain_answer(200)}, {}, true);
  auto synced = sync("clip-c");
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(synced->cloud_state, CloudState::Synced);
  // The intent carries no clip id and no completion follows, so the id is recorded as present but
  // empty. The key does come from the intent, and the old thumbnail address stays.
  EXPECT_EQ(synced->remote_clip_id, "");
  EXPECT_EQ(synced->remote_key, "library/u/c.mp4");
  EXPECT_EQ(synced->thumb_url, "old/thumb");
  EXPECT_EQ(trail(), (std::vector<std::string>{"POST /v1/uploads"}));
  EXPECT_TRUE(transcodes_empty());
  EXPECT_TRUE(
      logs.field("cloud sync skipped re-upload; server reports clip already committed", "clip_id"));
}

// Each case breaks one precondition and expects its own message. The clip must end in state None,
// not Uploading, and no upload request may go out.
TEST_F(LibraryUpload, RefusalsBeforeTheUploadLeaveTheClipAsItWas) {
  // Signed out: the re-encode runs, the intent is refused, nothing is sent.
  add_clip("clip-s");
  auto signed_out = sync("clip-s");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "You're not signed in.");
  EXPECT_EQ(stored("clip-s").cloud_state, CloudState::None);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(transcodes_empty());

  sign_in();
  auto missing = sync("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "clip not found: nope");

  // The clip is stored complete first and then written again with one field changed, so that field
  // alone explains the refusal.
  auto no_file = add_clip("clip-n");
  no_file.local_path.reset();
  library->upsert(no_file);
  auto none = sync("clip-n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "clip has no local file to upload");
  EXPECT_EQ(stored("clip-n").cloud_state, CloudState::None);

  auto folder = add_clip("clip-d");
  // The path exists but is a directory, which separates this check from the missing file below.
  folder.local_path = home.root().string();
  library->upsert(folder);
  auto dir = sync("clip-d");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "clip local path is not a file");

  auto gone = add_clip("clip-g");
  gone.local_path = (home.root() / "gone.mp4").string();
  library->upsert(gone);
  auto vanished = sync("clip-g");
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error(), "failed to read clip file metadata: No such file or directory");
  // Covers the whole test, as the log was not reset between the cases.
  EXPECT_TRUE(trail().empty());
}

TEST_F(LibraryUpload, AHeldGuardAnswersUploadingWithoutAnUpload) {
  sign_in();
  add_clip("clip-h");
  {
    // Two checks in one: the first says that the set of running uploads could be used, the second
    // that this call got the clip's place in it.
    auto held = CloudSyncInFlightGuard::acquire("clip-h");
    ASSERT_TRUE(held && *held);
    // A taken clip is no error; the call succeeds with nothing in it.
    EXPECT_FALSE(*CloudSyncInFlightGuard::acquire("clip-h"));
    // The caller gets a success that says Uploading, not an error, and the stored row says the
    // same.
    auto busy = sync("clip-h");
    ASSERT_TRUE(busy) << busy.error();
    EXPECT_EQ(busy->cloud_state, CloudState::Uploading);
    EXPECT_EQ(stored("clip-h").cloud_state, CloudState::Uploading);
    EXPECT_EQ(
        logs.field("cloud sync request ignored because this clip is already uploading", "clip_id"),
        "clip-h");
  }
  EXPECT_TRUE(server.requests().size() <= 2u);  // sign-in traffic only, no upload
  EXPECT_EQ(count("POST", "/v1/uploads"), 0u);
  // The guard gave up the clip at the end of the block, so it can be taken again.
  auto again = CloudSyncInFlightGuard::acquire("clip-h");
  ASSERT_TRUE(again && *again);
}

TEST_F(LibraryUpload, ASecondCallDuringAnUploadAnswersUploadingAndLeavesItRunning) {
  sign_in();
  add_clip("clip-2");
  // The service holds back its answer to the video PUT until release(), which keeps the first
  // upload running for as long as the test needs.
  fakes::Answer held = plain_answer(200);
  held.hold = true;
  script_video({held}, {json_answer(200, a_completion(kVideoUpload, "committed",
                                                      a_clip_json(R"("thumbs/v.jpg")")))});
  // Written by the thread and read here only after join(), so it needs no lock.
  std::expected<records::LibraryClip, std::string> first = std::unexpected(std::string("not run"));
  std::thread running([&] { first = sync("clip-2"); });
  // Once the PUT is held, the first upload surely owns the guard. A second call made earlier could
  // win the race and become the upload itself. The wait includes the re-encode, hence the long
  // limit.
  ASSERT_TRUE(server.wait_held(1, 20s));
  auto second = sync("clip-2");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->cloud_state, CloudState::Uploading);
  EXPECT_EQ(
      logs.field("cloud sync request ignored because this clip is already uploading", "clip_id"),
      "clip-2");
  server.release();
  running.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->cloud_state, CloudState::Synced);
  EXPECT_EQ(count("POST", "/v1/uploads"), 2u);  // the video's and the thumbnail's
  // One PUT shows that the second call sent no video of its own.
  EXPECT_EQ(count("PUT", "/objects/video"), 1u);
  // The guard went with the upload.
  auto free_again = CloudSyncInFlightGuard::acquire("clip-2");
  EXPECT_TRUE(free_again && *free_again);
}

// A poisoned set stays poisoned for the process, so the check runs in a
// child of its own.
TEST_F(LibraryUpload, APoisonedGuardRefusesEveryLaterUploadOfAnUnsyncedClip) {
  // In this style the child starts the test program afresh and runs this test up to the
  // EXPECT_EXIT, instead of continuing in a bare fork without the parent's other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sign_in();
  add_clip("clip-p");
  // An already synced clip needs no guard, so it must still be answered after the poisoning.
  auto synced = add_clip("clip-s", true, std::string(kRemoteClip));
  synced.cloud_state = CloudState::Synced;
  ASSERT_TRUE(library->upsert(synced));
  // Failed expectations in the child would not reach the parent, so problems are gathered as text
  // and turned into the exit code. Two attempts show that the refusal lasts, and the state and
  // request counts show that it comes before any change.
  EXPECT_EXIT(
      {
        poison_in_flight_set_for_tests();
        std::string failures;
        for (int attempt = 0; attempt < 2; ++attempt) {
          auto refused = sync("clip-p");
          if (refused || refused.error() != kInFlightPoisonedText) failures += "unsynced answer;";
        }
        if (stored("clip-p").cloud_state != CloudState::None) failures += "state changed;";
        auto unchanged = sync("clip-s");
        if (!unchanged || unchanged->cloud_state != CloudState::Synced) failures += "synced clip;";
        if (count("POST", "/v1/uploads") != 0) failures += "an intent was sent;";
        std::fputs(failures.c_str(), stderr);
        // The child ran the suite's set-up and this fixture itself, and
        // _Exit skips their clean-up.
        std::error_code ec;
        fs::remove_all(home.root(), ec);
        fs::remove_all(media_, ec);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LibraryUpload, TheCapIsCheckedOnTheMeasuredSize) {
  sign_in();
  struct Case {
    std::uint64_t size;
    std::string prefix;
  };
  // The cap is 2,147,483,648 bytes, which is 2048 units of 1,048,576, and it is inclusive. One
  // byte more is refused, and the message rounds it up to 2049 MB so that it does not read as
  // equal to the cap.
  const Case cases[] = {
      {2'147'483'649ull, "transcoded library clip is still over the 2048 MB cap (2049 MB)"},
      // Passes the cap; the small file then cannot fill the announced body.
      {2'147'483'648ull, "cloud upload failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    server.reset();
    add_clip("clip-big");
    script_video({plain_answer(200)}, {});
    // Stands in for measuring the re-encoded file, so the limit can be tested without writing two
    // gigabytes.
    options.measure_transcode = [&](const fs::path&) -> std::expected<std::uint64_t, std::string> {
      return c.size;
    };
    auto result = sync("clip-big");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
    EXPECT_EQ(stored("clip-big").cloud_state, CloudState::None);
    EXPECT_TRUE(transcodes_empty());
  }
}

TEST(LibraryUploadRules, BitrateAndCapTables) {
  // The rate stays at 8,000,000 for short clips and for a length of 0, then falls with length down
  // to 600,000. At 3600 seconds, 3,896,357 bits per second make about 1.75 billion bytes, below
  // the cap. At 86,400 seconds the lowest rate would make 6.48 billion, so the bitrate alone
  // cannot keep a clip under the cap and the check below is still needed.
  const std::pair<std::uint32_t, std::uint64_t> bitrates[] = {{0, 8'000'000},    {1789, 8'000'000},
                                                              {1800, 7'952'715}, {3600, 3'896'357},
                                                              {19215, 600'000},  {86400, 600'000}};
  for (auto [seconds, bps] : bitrates) EXPECT_EQ(library_bitrate(seconds), bps) << seconds;
  EXPECT_TRUE(check_library_upload_cap(2'147'483'648ull));
  EXPECT_EQ(check_library_upload_cap(2'147'483'649ull).error(),
            "transcoded library clip is still over the 2048 MB cap (2049 MB)");
}

// Each session's re-encodes live in its own private folder, so a second
// instance's start-up sweep cannot delete the file the first is writing.
TEST(LibraryUploadStartup, TranscodesAndRendersLiveInTheSessionsPrivateFolder) {
  std::vector<fs::path> dirs;
  for (const char* prefix : {"torvex-transcodes-a", "torvex-transcodes-b"}) {
    // A new home in each round plays a second instance. The folder must follow the current home,
    // not one remembered from the first call.
    test_support::ScopedTempHome home{prefix, false};
    auto dir = library_transcode_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, home.root() / "run" / "torvexd-temp" / kLibraryTranscodeFolder);
    // Renders for sharing sit beside the transcodes, under the same private parent.
    EXPECT_EQ(share_render_dir(), dir->parent_path() / kShareRenderFolder);
    struct stat st{};
    // lstat looks at the entry itself, so a symbolic link in place of the folder would not pass on
    // its target's mode. The mode must be 0700: access for the owner and nobody else.
    ASSERT_EQ(::lstat(dir->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    dirs.push_back(*dir);
  }
  EXPECT_NE(dirs[0], dirs[1]);
}

TEST(LibraryUploadStartup, LeftoversGoAndUploadingClipsReturnToNone) {
  test_support::ScopedTempHome home{"torvex-library-startup", false};
  auto dir = home.root() / "transcodes";
  fs::create_directories(dir);
  // The flag says whether the sweep must remove the file. A leftover is a clip id, a dash, digits
  // and ".mp4", with or without ".swfallback" before it. "clip-1-.mp4" has no digits and "clip
  // 1-12.mp4" has a space in the id, so both stay.
  const std::pair<const char*, bool> names[] = {
      {"clip-1-1700000000000000000.mp4", true},
      {"clip-1-1700000000000000000.swfallback.mp4", true},
      {"clip-1-.mp4", false},
      {"notes.txt", false},
      {"../x-1.mp4", false},
      {"clip 1-12.mp4", false},
  };
  for (auto [name, _] : names) {
    // A name with a slash would be created outside the folder, so it is left out here and in the
    // check below.
    if (std::string_view(name).find('/') == std::string_view::npos) {
      std::ofstream(dir / name) << "x";
    }
  }
  EXPECT_EQ(remove_stale_library_transcodes(dir), 2u);
  for (auto [name, removed] : names) {
    if (std::string_view(name).find('/') != std::string_view::npos) continue;
    EXPECT_EQ(fs::exists(dir / name), !removed) << name;
  }

  auto library = *adapters::library::SqliteClipLibrary::open_in_memory();
  records::LibraryClip clip;
  clip.id = "up";
  clip.cloud_state = CloudState::Uploading;
  clip.remote_clip_id = "r";
  clip.remote_key = "k";
  library->upsert(clip);
  // The same object is stored under a second id, so both rows have the same remote values and
  // differ in state.
  clip.id = "done";
  clip.cloud_state = CloudState::Synced;
  library->upsert(clip);
  // After a restart no upload is running, so a row still marked Uploading is out of date. The
  // count shows that the synced row was not touched.
  EXPECT_EQ(reset_interrupted_uploads(*library), 1u);
  auto up = **library->get("up");
  EXPECT_EQ(up.cloud_state, CloudState::None);
  // Only the state goes back; the remote values stay, as after a failed upload.
  EXPECT_EQ(up.remote_clip_id, "r");
  EXPECT_EQ(up.remote_key, "k");
  EXPECT_EQ((**library->get("done")).cloud_state, CloudState::Synced);
}

}  // namespace
}  // namespace torvex::commands::cloud
