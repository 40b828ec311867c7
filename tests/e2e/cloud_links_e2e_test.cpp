// Share links, unshare, the playback and thumbnail addresses and the
// thumbnail download over the bridge, against the stand-in cloud service,
// signed in with `auth_login`: one program start for the whole road.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/bridge/tests/http_client.h"
#include "app/src/commands/cloud/tests/cloud_answers.h"
#include "app/src/records/results_clips.h"
#include "core/src/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/fakes/cloud_service/cloud_model.h"
#include "tests/support/private_keyring.h"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::cloud::testing::json_answer;

// Drives sharing from the render to the public link and back, and reads each result in up to four
// places: the answer, the catalog row, the requests the service received and the program's log.
// Renders are posted by curl, other commands go through the bridge helper, and both need info,
// which sign_in fills. Requests are compared by a shape with the ids blanked out, so a share is
// one fixed list of four steps. Scripted answers are used up in turn and then the service model
// takes over, so a refusal hits one chosen call. Log checks search the whole output so far.
constexpr std::string_view kRemote = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4dff";

// Two digits keep the ids equally long: clip 4 ends in "4d04". The remote id above ends in "4dff",
// which no decimal number can produce.
std::string clip_id(int n) { return fmt::format("0190a1b2-0000-7e5f-8a9b-0c1d2e3f4d{:02d}", n); }

// Counts from the present moment; a negative value lies in the past, so -1 makes a share that
// expired a second ago.
json::TimeTuple seconds_ahead(std::int64_t seconds) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return json::TimeTuple::from_unix_millis(now + seconds * 1000);
}

class CloudLinksE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring.ready()) << keyring.error();
    cloud.create_account("links@x.io", "a password of mine");
    env = keyring.environment();
    env["TORVEXD_API_URL"] = server.url();
    env["TORVEXD_WEB_URL"] = "  https://w.example//  ";
    render = home.root() / "r.mp4";
    ASSERT_EQ(
        run_capture({"/bin/sh", "-c",
                     fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 "
                                 "-t 3 -c:v libx264 -preset ultrafast -crf 40 '{}' && echo ok",
                                 render.string())},
                    ""),
        "ok\n");
  }

  // The clip as the catalog holds it.
  records::LibraryClip add_clip(int n, std::optional<std::string> share_url = std::nullopt,
                                std::optional<json::TimeTuple> expires = std::nullopt) {
    // Storing an id that is there already replaces the row, which the tests use to reset clips 5
    // and 7 between rounds. The creation time is fixed so that the body of the upload intent can
    // be compared as text.
    records::LibraryClip clip;
    clip.id = clip_id(n);
    clip.title = fmt::format("Clip {}", n);
    clip.source_name = "Game X";
    clip.duration_seconds = 3;
    clip.created_at = json::TimeTuple::from_unix_millis(1'700'000'000'000);
    clip.share_url = std::move(share_url);
    clip.share_expires_at = expires;
    auto stored = catalog()->upsert(clip);
    EXPECT_TRUE(stored);
    return *stored;
  }

  // Opened on first use and shared by the helpers, so rows are read through the test's own
  // connection and not through the program's answers.
  std::shared_ptr<adapters::library::SqliteClipLibrary> catalog() {
    if (!library_) {
      auto opened = adapters::library::SqliteClipLibrary::open(
          home.config() / "app.torvexd.desktop" / "library.db");
      EXPECT_TRUE(opened);
      library_ = *opened;
    }
    return library_;
  }

  // Two steps are unwrapped without a check, the result and the optional in it, so the clip must
  // exist; after a deletion the tests ask the catalog directly.
  records::LibraryClip stored(int n) { return **catalog()->get(clip_id(n)); }

  // What curl reports, not to be confused with fakes::Answer, which scripts the service.
  struct Answer {
    int status = 0;
    std::string body;
  };
  // POST of a raw body through curl, as the interface sends a render, into
  // its own answer file; a request unanswered for a minute reads as status 0.
  // n < 0 sends no "x-clip-id".
  Answer share(int n, const fs::path& body,
               std::vector<std::string> headers = {"x-width: 1280", "x-height: 720"},
               std::string_view answer = "answer") {
    // The body goes to the answer file and the status code to standard output, so neither has to
    // be cut out of the other. The doubled braces leave curl's own placeholder in place after fmt
    // has run.
    std::string command = fmt::format(
        "curl -s --max-time 60 -o '{0}/{2}' -w '%{{http_code}}' -X POST "
        "-H 'Authorization: Bearer {1}' -H 'Content-Type: application/octet-stream'",
        home.root().string(), info->token, answer);
    if (n >= 0) command += fmt::format(" -H 'x-clip-id: {}'", clip_id(n));
    // Passed to curl as they stand, which allows its form "name;" for a header with an empty
    // value.
    for (const auto& h : headers) command += " -H '" + h + "'";
    // The binary option sends the file byte for byte; plain data would lose its line breaks.
    command += fmt::format(" --data-binary @'{}' http://127.0.0.1:{}/ipc/cloud_share_clip_rendered",
                           body.string(), info->port);
    Answer out;
    // When curl gets no answer it prints 000, which reads as 0.
    out.status = std::atoi(run_capture({"/bin/sh", "-c", command}, "").c_str());
    out.body = read_file(home.root() / answer);
    return out;
  }

  // The bridge of a started program, signed in to the stand-in service.
  void sign_in(Desktop& desktop) {
    // A fatal assertion leaves just this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    info = desktop.wait_for_bridge();
    ASSERT_TRUE(info) << desktop.output();
    ASSERT_EQ(ipc("auth_login", R"({"email":"links@x.io","password":"a password of mine"})").status,
              200);
  }

  bridge::testing::HttpResponse ipc(std::string_view name, std::string_view body = "{}") {
    return bridge::testing::ipc(info->port, info->token, name, body);
  }

  std::vector<fakes::FakeRequest> requests_since(std::size_t from) {
    // Works on a copy of the list, so requests that arrive meanwhile do not disturb the iterators.
    // The minimum keeps a mark beyond the end from reading past it.
    auto all = server.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  // Blanks out ids that differ from run to run: "/v1/clips/<id>/shares" becomes
  // "/v1/clips/…/shares". The bare "/v1/uploads" has no trailing slash and stays as it is, which
  // keeps the intent apart from the completion. "/v1/shares/" is not in the list, so deletions can
  // be compared with their token.
  static std::string shape(const fakes::FakeRequest& r) {
    std::string path = r.path;
    for (std::string_view prefix : {"/__uploads/shares/", "/v1/uploads/", "/v1/clips/"}) {
      if (path.starts_with(prefix) && path.size() > prefix.size()) {
        path = std::string(prefix) + "…" + (path.ends_with("/shares") ? "/shares" : "");
      }
    }
    return r.method + " " + path;
  }

  // A folder that was never made counts as empty.
  bool renders_empty() const {
    auto dir = home.runtime() / "torvexd-temp" / "torvexd-share-renders";
    return !fs::exists(dir) || fs::is_empty(dir);
  }

  // Declared in order of need: the keyring lives in the home and the cloud model works on the
  // server, so they are built later and destroyed earlier.
  TempHome home;
  test_support::PrivateKeyring keyring{home.root()};
  fakes::FakeServer server;
  fakes::FakeCloud cloud{server};
  std::map<std::string, std::string> env;
  fs::path render;
  std::optional<BridgeInfo> info;
  std::shared_ptr<adapters::library::SqliteClipLibrary> library_;
};

// The intent, the bytes, the completion and then the link. The order is part of the check.
const std::vector<std::string> kShareRoad = {"POST /v1/uploads", "PUT /__uploads/shares/…",
                                             "POST /v1/uploads/…", "POST /v1/clips/…/shares"};

// Eight shares at once, two per clip, and a list call: no blocking-pool
// thread waits for a probe queued behind it or sleeps while another request
// shares its clip, so every request is answered and each clip goes up once.
TEST_F(CloudLinksE2e, EightConcurrentSharesAndAListAreAllAnswered) {
  Desktop desktop(home, {env.begin(), env.end()});
  ASSERT_NO_FATAL_FAILURE(sign_in(desktop));
  constexpr int kClips = 4;
  for (int n = 1; n <= kClips; ++n) add_clip(n);
  const auto from = server.requests().size();
  // Holding the intents keeps the uploads open for as long as the test needs, so the second
  // request for a clip arrives while the first is still under way.
  cloud.hold("POST", "/v1/uploads", true);
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // nothing may be moved.
  std::vector<Answer> answers(2 * kClips);
  std::vector<std::thread> senders;
  for (int i = 0; i < 2 * kClips; ++i) {
    senders.emplace_back([&, i] {
      // With 4 clips, senders 0 and 4 share clip 1, and 3 and 7 share clip 4. Each has its own
      // answer file, or parallel calls would overwrite each other's body.
      answers[i] = share(1 + i % kClips, render, {"x-width: 1280", "x-height: 720"},
                         fmt::format("answer-{}", i));
    });
  }
  // Every clip's first request has reached its upload intent.
  const bool all_held = server.wait_held(kClips, 30s);
  // Asked while the uploads are stuck, which is the moment when a program out of threads would not
  // answer.
  auto listed = ipc("list_clips");
  // The hold is lifted before the release, so an intent that arrives afterwards is not caught
  // again.
  cloud.hold("POST", "/v1/uploads", false);
  server.release();
  // Joined before the assertions, because a failing one would leave with joinable threads and end
  // the whole test process.
  for (auto& t : senders) t.join();
  ASSERT_TRUE(all_held) << desktop.output();
  EXPECT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> links;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body << desktop.output();
    auto record = json::from_text<records::ClipRecord>(a.body);
    ASSERT_TRUE(record && record->share_url) << a.body;
    links.push_back(*record->share_url);
  }
  // Answers n and n + 4 belong to the same clip, so they must carry the same link, and the catalog
  // must hold it too.
  for (int n = 0; n < kClips; ++n) {
    EXPECT_EQ(links[n], links[n + kClips]) << "clip " << n + 1;
    EXPECT_EQ(stored(n + 1).share_url, links[n]);
  }
  std::size_t intents = 0;
  // The comparison adds 1 or 0. Eight senders must leave four intents, one for each clip.
  for (const auto& r : requests_since(from)) intents += shape(r) == "POST /v1/uploads";
  EXPECT_EQ(intents, static_cast<std::size_t>(kClips));
  EXPECT_TRUE(renders_empty());
}

// Runs through one program, so the log and the request list keep growing: checks on traffic start
// from a mark taken just before the call.
TEST_F(CloudLinksE2e, ShareUnshareAddressesAndThumbnailsOverTheBridge) {
  Desktop desktop(home, {env.begin(), env.end()});
  ASSERT_NO_FATAL_FAILURE(sign_in(desktop));

  // Share: the render goes up unchanged and the link is stored.
  add_clip(1);
  auto from = server.requests().size();
  auto shared = share(1, render);
  ASSERT_EQ(shared.status, 200) << shared.body << desktop.output();
  auto record = json::from_text<records::ClipRecord>(shared.body);
  ASSERT_TRUE(record) << shared.body;
  ASSERT_TRUE(record->share_url && record->share_url->starts_with("https://w.example/c/sh_"))
      << shared.body;
  // The part after "/c/" is the secret of the link; it is kept for the search through the logs
  // near the end.
  const std::string token = record->share_url->substr(std::string("https://w.example/c/").size());
  EXPECT_EQ(stored(1).share_url, record->share_url);
  ASSERT_TRUE(stored(1).share_expires_at && record->share_expires_at);
  // The expiry leaves as a string here, unlike created_at in the intent below, which is an array.
  EXPECT_EQ(run_capture({"/bin/sh", "-c", "jq -r '.share_expires_at|type'"}, shared.body),
            "string\n");
  auto road = requests_since(from);
  std::vector<std::string> shapes;
  for (const auto& r : road) shapes.push_back(shape(r));
  EXPECT_EQ(shapes, kShareRoad);
  ASSERT_EQ(road.size(), 4u);
  // The creation time of 1700000000 seconds is 14 November 2023, 22:13:20 UTC, written as year,
  // day of the year (304 + 14 = 318) and time. The frame rate of 60 is what goes out when no x-fps
  // is sent; the render itself has 30.
  EXPECT_EQ(
      road[0].body,
      fmt::format(R"({{"kind":"share_clip","clip_id":null,"content_type":"video/mp4",)"
                  R"("size_bytes":{},"duration_ms":3000,"width":1280,"height":720,"fps":60,)"
                  R"("title":"Clip 1","game":"Game X","created_at":[2023,318,22,13,20,0,0,0,0]}})",
                  fs::file_size(render)));
  EXPECT_EQ(road[1].body, read_file(render));
  // The share is asked for the clip the completion committed.
  const auto verified = desktop.output().find("share upload verified and committed");
  ASSERT_NE(verified, std::string::npos);
  // "/v1/clips/" is 10 characters and an id 36, so this cuts the clip id out of the share request.
  // The search starts at the commit line, so an earlier mention of the id does not count.
  EXPECT_NE(desktop.output().find(road[3].path.substr(10, 36), verified), std::string::npos);
  EXPECT_TRUE(renders_empty());

  // Live: the same link, no traffic; also for a link without expiry.
  from = server.requests().size();
  // The link was made moments ago and has not expired, so it must be handed out again.
  auto again = share(1, render);
  EXPECT_EQ(json::from_text<records::ClipRecord>(again.body)->share_url, record->share_url);
  add_clip(10, "https://w.example/c/T10");
  auto lasting = share(10, render);
  ASSERT_EQ(lasting.status, 200) << lasting.body;
  EXPECT_EQ(json::from_text<records::ClipRecord>(lasting.body)->share_url,
            "https://w.example/c/T10");
  // One mark covers both calls, so neither may have asked the service anything.
  EXPECT_EQ(server.requests().size(), from);

  // The service says it already has the render: it is sent all the same.
  cloud.share_intents_already_committed(true);
  add_clip(11);
  from = server.requests().size();
  auto committed = share(11, render);
  // Switched off straight after the call, before an assertion can leave the test or another share
  // is made.
  cloud.share_intents_already_committed(false);
  ASSERT_EQ(committed.status, 200) << committed.body;
  EXPECT_TRUE(json::from_text<records::ClipRecord>(committed.body)->share_url);
  shapes.clear();
  for (const auto& r : requests_since(from)) shapes.push_back(shape(r));
  EXPECT_EQ(shapes, kShareRoad);
  EXPECT_EQ(requests_since(from).at(1).body, read_file(render));

  // Expired a second ago: the old share is deleted, then a new one; with
  // that deletion refused, a warning and the new link.
  for (bool refused : {false, true}) {
    // The link is read afresh in each round, since the first round replaced it; the second round
    // therefore deletes another token.
    auto old = *stored(1).share_url;
    auto old_token = old.substr(old.rfind('/') + 1);
    // Moves the expiry into the past without waiting for it; the link itself stays the same.
    ASSERT_TRUE(catalog()->set_share(clip_id(1), old, seconds_ahead(-1)));
    if (refused) {
      server.script(fakes::Rule{
          "DELETE", "/v1/shares/" + old_token, {json_answer(500, R"({"error":"down"})")}, false});
    }
    from = server.requests().size();
    auto renewed = share(1, render);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    shapes.clear();
    for (const auto& r : requests_since(from)) shapes.push_back(shape(r));
    // Five requests, the deletion first. The list is the same in both rounds, so a refused
    // deletion must not hold up the new share.
    std::vector<std::string> want = {"DELETE /v1/shares/" + old_token};
    want.insert(want.end(), kShareRoad.begin(), kShareRoad.end());
    EXPECT_EQ(shapes, want);
    EXPECT_NE(*stored(1).share_url, old);
  }
  EXPECT_NE(desktop.output().find("failed to delete stale remote share"), std::string::npos);

  // Headers: "+1280" and "x-fps: 0"; the refusals answer their texts.
  add_clip(2);
  from = server.requests().size();
  auto plus = share(2, render, {"x-width: +1280", "x-height: 720", "x-fps: 0"});
  ASSERT_EQ(plus.status, 200) << plus.body;
  // The request at the mark is the intent. The plus sign is accepted as part of the number, and a
  // frame rate of 0 goes out as 1.
  EXPECT_NE(server.requests()[from].body.find(R"("width":1280,"height":720,"fps":1,)"),
            std::string::npos);
  struct Refusal {
    std::vector<std::string> headers;
    std::string text;
  };
  // A bad number, a negative one and an empty value read the same as an absent header. Clip 3 is
  // not in the catalog yet, so the headers are judged before the clip is looked up.
  for (const auto& c : std::vector<Refusal>{
           {{"x-width: 12a", "x-height: 720"}, "cloud_share_clip_rendered: missing x-width"},
           {{"x-width: -5", "x-height: 720"}, "cloud_share_clip_rendered: missing x-width"},
           {{"x-width;", "x-height: 720"}, "cloud_share_clip_rendered: missing x-width"},
           {{"x-width: 1280"}, "cloud_share_clip_rendered: missing x-height"},
       }) {
    auto refused = share(3, render, c.headers);
    EXPECT_EQ(refused.body, c.text);
    EXPECT_NE(refused.status, 200);
  }
  auto anonymous = share(-1, render);
  EXPECT_EQ(anonymous.body, "cloud_share_clip_rendered: missing x-clip-id header");
  EXPECT_NE(anonymous.status, 200);
  // Called the ordinary way, with a JSON body, which this command refuses.
  EXPECT_EQ(ipc("cloud_share_clip_rendered", "{}").body,
            "cloud_share_clip_rendered: expected raw MP4 bytes in the body");
  std::ofstream(home.root() / "empty.mp4");
  add_clip(3);
  // The caller gets a general text while the reason goes to the log, so both are checked.
  EXPECT_EQ(share(3, home.root() / "empty.mp4").body,
            "Could not create a share link for that clip.");
  EXPECT_NE(desktop.output().find("share_clip_from_bytes: empty render payload"),
            std::string::npos);

  // A failed upload leaves no render behind.
  server.script(fakes::Rule{"PUT", "/__uploads/shares/*", {json_answer(500, "{}")}, false});
  EXPECT_EQ(share(3, render).body, "Could not create a share link for that clip.");
  EXPECT_TRUE(renders_empty());
  EXPECT_NE(desktop.output().find("failed to create rendered share link; clip_id=" + clip_id(3)),
            std::string::npos);

  // Two requests at once: one upload, one link in both answers.
  add_clip(4);
  // Held at the upload and then passed on to the model, so after the release the share succeeds as
  // usual.
  fakes::Answer held;
  held.hold = true;
  held.then_handler = true;
  server.script(fakes::Rule{"PUT", "/__uploads/shares/*", {held}, false});
  Answer first, second;
  std::thread one([&] { first = share(4, render); });
  // The second request must not start before the first has its upload under way, or it would be
  // unclear which of them leads.
  ASSERT_TRUE(server.wait_held(1, 20s * time_scale()));
  std::thread two([&] { second = share(4, render); });
  const auto deadline = std::chrono::steady_clock::now() + 20s * time_scale();
  // Waits for the log line of the second request. Released earlier, the first could finish and the
  // second would just find a live link, with nothing shared between them.
  while (desktop.output().find("share request joined an existing in-flight share upload") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  server.release();
  one.join();
  two.join();
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(json::from_text<records::ClipRecord>(first.body)->share_url,
            json::from_text<records::ClipRecord>(second.body)->share_url);
  std::size_t intents = 0;
  for (const auto& r : server.requests()) {
    // Counted over the whole run by title. The closing quote is part of the search, so "Clip 1"
    // would not match "Clip 12".
    intents += r.path == "/v1/uploads" && r.body.find(R"("title":"Clip 4")") != std::string::npos;
  }
  EXPECT_EQ(intents, 1u);

  // Two at once again, the first's upload failing: the second, waiting on
  // it, then uploads itself.
  auto joined = [&] {
    std::size_t n = 0;
    const std::string out = desktop.output();
    for (auto at = out.find("share request joined"); at != std::string::npos;
         at = out.find("share request joined", at + 1))
      ++n;
    return n;
  };
  const auto joined_before = joined();
  add_clip(12);
  // Held like the one before but without the model behind it, so the release ends in a 500. The
  // rule has one answer, so the next upload reaches the model.
  fakes::Answer held_refusal = json_answer(500, "{}");
  held_refusal.hold = true;
  server.script(fakes::Rule{"PUT", "/__uploads/shares/*", {held_refusal}, false});
  std::thread failing([&] { first = share(12, render); });
  ASSERT_TRUE(server.wait_held(1, 20s * time_scale()));
  std::thread taking_over([&] { second = share(12, render); });
  const auto joined_by = std::chrono::steady_clock::now() + 20s * time_scale();
  // Same wait as before: the first may fail only once the second is seen waiting on it.
  while (joined() == joined_before && std::chrono::steady_clock::now() < joined_by)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(joined(), joined_before);
  server.release();
  failing.join();
  taking_over.join();
  // The failure belongs to the first request alone; the one that waited must come out with a link
  // that the catalog also holds.
  EXPECT_EQ(first.body, "Could not create a share link for that clip.");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(json::from_text<records::ClipRecord>(second.body)->share_url, stored(12).share_url);
  intents = 0;
  for (const auto& r : server.requests()) {
    intents += r.path == "/v1/uploads" && r.body.find(R"("title":"Clip 12")") != std::string::npos;
  }
  // One intent for the failed upload and one for the request that took over.
  EXPECT_EQ(intents, 2u);

  // Unshare: the model's share goes; then no link, a 500 and a body
  // without `clip_id` leave the fields; a share the service forgot (404)
  // is cleared.
  auto before = stored(2);
  // Kept before the call, since the row loses its link and the token for the comparison below
  // comes from it.
  from = server.requests().size();
  auto unshared = ipc("cloud_unshare_clip", fmt::format(R"({{"id":"{}"}})", clip_id(2)));
  ASSERT_EQ(unshared.status, 200) << unshared.body;
  EXPECT_EQ(run_capture({"/bin/sh", "-c", "jq -c '[.share_url,.share_expires_at]'"}, unshared.body),
            "[null,null]\n");
  // Taking the link away counts as a change to the clip, so its time of update must move.
  EXPECT_NE(json::from_text<records::ClipRecord>(unshared.body)->updated_at,
            records::to_clip_record(before).updated_at);
  EXPECT_EQ(shape(server.requests()[from]),
            "DELETE /v1/shares/" + before.share_url->substr(before.share_url->rfind('/') + 1));
  auto unshare_text = [&](int n) {
    return ipc("cloud_unshare_clip", fmt::format(R"({{"id":"{}"}})", clip_id(n))).body;
  };
  // The link went with the call before, so there is nothing left to withdraw. The answer is
  // general again and the log has the reason.
  EXPECT_EQ(unshare_text(2), "Could not unshare that clip.");
  EXPECT_NE(desktop.output().find("failed to unshare clip"), std::string::npos);
  EXPECT_NE(desktop.output().find("clip is not currently shared"), std::string::npos);
  for (auto answer :
       {json_answer(500, R"({"error":"down"})"), json_answer(200, R"({"token":"T9"})")}) {
    // Sets the link again in each round, so the second round does not depend on how the first one
    // ended.
    add_clip(5, "https://w.example/c/T9", seconds_ahead(3600));
    server.script(fakes::Rule{"DELETE", "/v1/shares/T9", {answer}, false});
    EXPECT_EQ(unshare_text(5), "Could not unshare that clip.");
    EXPECT_EQ(stored(5).share_url, "https://w.example/c/T9");
  }
  // The model knows no such token and nothing is scripted for it. A share that is gone on the
  // service is as good as withdrawn, so the call succeeds.
  add_clip(5, "https://w.example/c/forgotten", seconds_ahead(-3600));
  EXPECT_EQ(ipc("cloud_unshare_clip", fmt::format(R"({{"id":"{}"}})", clip_id(5))).status, 200);
  EXPECT_FALSE(stored(5).share_url);

  // Deleting a shared clip withdraws the share first.
  from = server.requests().size();
  ASSERT_TRUE(stored(4).share_url);
  auto deleted = ipc("delete_clip", fmt::format(R"({{"id":"{}"}})", clip_id(4)));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // The request at position 0 must be the share's, before anything else is asked for the deletion.
  EXPECT_TRUE(requests_since(from).at(0).path.starts_with("/v1/shares/sh_"));
  // The lookup itself must succeed; it is the optional inside that has to be empty.
  EXPECT_FALSE(*catalog()->get(clip_id(4)));

  // Addresses: asked every time, answered as a bare string.
  auto remote_clip = add_clip(6);
  remote_clip.remote_clip_id = std::string(kRemote);
  ASSERT_TRUE(catalog()->upsert(remote_clip));
  // Left without its closing brace, so that each answer below can add the expiry or end without
  // it.
  const std::string playback =
      R"({"clip":{"id":"0190a1b2-0000-7e5f-8a9b-0c1d2e3f4dff",)"
      R"("user_id":"0190a1b2-0000-7e5f-8a9b-0c1d2e3f4d00","storage_backend":"b2",)"
      R"("storage_key":"library/u/c.mp4","thumb_key":null,"title":"t","game":null,"duration_s":1,)"
      R"("width":320,"height":180,"fps":30,"size_bytes":1,"visibility":"private",)"
      R"("created_at":[2026,348,7,4,33,0,0,0,0]},"playback_url":"https://cdn.example/v.mp4")";
  // Five answers for five calls: two good ones, one without the expiry, a 404 with an error text
  // and a 404 with an empty body.
  server.script(fakes::Rule{
      "GET",
      fmt::format("/v1/clips/{}/playback", kRemote),
      {json_answer(200, playback + R"(,"playback_expires_at":[2026,348,8,4,33,0,0,0,0]})"),
       json_answer(200, playback + R"(,"playback_expires_at":[2026,348,8,4,33,0,0,0,0]})"),
       json_answer(200, playback + "}"), json_answer(404, R"({"error":"gone"})"),
       json_answer(404, "")},
      false});
  auto playback_of = [&](int n) {
    return ipc("cloud_clip_playback_url", fmt::format(R"({{"id":"{}"}})", clip_id(n)));
  };
  from = server.requests().size();
  // Two equal calls with equal answers; the count of five further down shows that the second was
  // not served from memory.
  for (int call = 0; call < 2; ++call) {
    auto url = playback_of(6);
    EXPECT_EQ(run_capture({"/bin/sh", "-c", "jq -r type"}, url.body), "string\n") << url.body;
    EXPECT_EQ(url.body, "\"https://cdn.example/v.mp4\"");
  }
  // A missing expiry makes the answer unreadable, even though the address is in it.
  EXPECT_TRUE(playback_of(6).body.starts_with("unexpected response from server: "));
  // The service's own error text is passed on; with an empty body the general sentence takes its
  // place.
  EXPECT_EQ(playback_of(6).body, "gone");
  EXPECT_EQ(playback_of(6).body, "Something went wrong. Try again.");
  EXPECT_EQ(requests_since(from).size(), 5u);
  for (const auto& r : requests_since(from)) {
    EXPECT_EQ(r.path, fmt::format("/v1/clips/{}/playback", kRemote));
  }
  // No remote id and an empty one must be treated alike, even on a row marked as synced, and
  // without a request.
  for (std::optional<std::string> remote :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto synced = add_clip(7);
    synced.cloud_state = records::CloudState::Synced;
    synced.remote_clip_id = remote;
    ASSERT_TRUE(catalog()->upsert(synced));
    from = server.requests().size();
    EXPECT_EQ(playback_of(7).body, "clip is not backed up to cloud");
    EXPECT_EQ(server.requests().size(), from);
  }

  // Thumbnail: into "thumbs" of the default clips folder; a refusal, a
  // body cut short and an empty image.
  server.script(
      commands::cloud::testing::thumbnail_address_rule(kRemote, server.url("/img/six.jpg?sig=S")));
  fakes::Answer image;
  // 150000 bytes in full, then a refusal, then the same image broken off after 40000 bytes, then
  // an answer without a body.
  image.generated = 150'000;
  fakes::Answer forbidden = json_answer(403, "expired");
  fakes::Answer cut = image;
  cut.cut_after = 40'000;
  fakes::Answer empty;
  // The path is matched without its query, though the address handed out carries one.
  server.script(fakes::Rule{"GET", "/img/six.jpg", {image, forbidden, cut, empty}, false});
  const fs::path thumb = home.clips() / "thumbs" / (clip_id(6) + ".jpg");
  auto fetch = [&] {
    return ipc("cloud_fetch_thumbnail", fmt::format(R"({{"id":"{}"}})", clip_id(6)));
  };
  // Another storage location active: the thumbnail still goes to the default folder.
  fs::create_directories(home.root() / "other");
  auto location = ipc("add_storage_location",
                      fmt::format(R"({{"path":"{}"}})", (home.root() / "other").string()));
  ASSERT_EQ(location.status, 200) << location.body;
  auto location_id = run_capture({"/bin/sh", "-c",
                                  fmt::format("jq -r '.[] | select(.path == \"{}\") | .id'",
                                              (home.root() / "other").string())},
                                 location.body);
  ASSERT_FALSE(location_id.empty()) << location.body;
  // Drops the newline that jq prints, which would otherwise end up inside the JSON of the next
  // call.
  location_id.pop_back();
  ASSERT_EQ(ipc("set_active_storage_location", fmt::format(R"({{"id":"{}"}})", location_id)).status,
            200);
  auto fetched = fetch();
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  // The expected image is built here from the same pattern the server sends, starting at offset 0.
  std::string want(150'000, '\0');
  fakes::pattern_fill(0, want);
  EXPECT_EQ(read_file(thumb), want);
  EXPECT_EQ(stored(6).thumb_path, thumb.string());
  // Taken after the success, so both failures together must leave the row as it is now.
  const auto kept = stored(6);
  EXPECT_EQ(fetch().body, "thumbnail download failed with 403 Forbidden: expired");
  EXPECT_TRUE(fetch().body.starts_with("failed to read thumbnail body: "));
  EXPECT_EQ(read_file(thumb), want);
  EXPECT_EQ(stored(6), kept);
  std::string listing;
  // Names the files for the message below: exactly one may be there, so a temporary file left by
  // the cut download would show.
  for (const auto& e : fs::directory_iterator(thumb.parent_path()))
    listing += e.path().string() + " ";
  EXPECT_EQ(std::distance(fs::directory_iterator(thumb.parent_path()), fs::directory_iterator()), 1)
      << listing;
  // An empty image is accepted and replaces the good one, unlike the refusal and the cut body.
  ASSERT_EQ(fetch().status, 200);
  EXPECT_EQ(fs::file_size(thumb), 0u);

  // Memory: a 100 MiB render is held once, then streamed from its file.
  const fs::path large = home.root() / "large.mp4";
  std::ofstream(large).close();
  // Grown by resizing, so the file reads as 104857600 zero bytes without being written out.
  fs::resize_file(large, 100ull << 20);
  add_clip(9);
  // Reads a line such as "VmRSS:   1234 kB": the extra 1 skips the colon, and std::stoll passes
  // over the blanks and stops before the unit. A key that is not found gives -1.
  auto status_kib = [&](std::string_view key) {
    std::ifstream in(fmt::format("/proc/{}/status", desktop.pid()));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key)) return std::stoll(line.substr(key.size() + 1));
    }
    return -1ll;
  };
  // Writing 5 to clear_refs resets the kernel's peak for the process, so VmHWM afterwards belongs
  // to this share and not to anything earlier.
  std::ofstream(fmt::format("/proc/{}/clear_refs", desktop.pid())) << "5";
  const auto rss_before = status_kib("VmRSS");
  ASSERT_EQ(share(9, large).status, 200);
  const auto peak = status_kib("VmHWM");
  // Growth may reach 250 * 1024 = 256000 KiB for a body of 102400 KiB, which leaves room for
  // buffers but not for three copies at once.
  EXPECT_LT(peak - rss_before, 250ll * 1024) << "peak " << peak << " KiB from " << rss_before;
  std::cerr << "share of 100 MiB: peak RSS grew " << (peak - rss_before) / 1024 << " MiB\n";
  EXPECT_TRUE(renders_empty());

  // The token is in no log file.
  auto logs = home.local_app() / "logs";
  EXPECT_EQ(
      run_capture(
          {"/bin/sh", "-c", fmt::format("grep -rl '{}' '{}' | wc -l", token, logs.string())}, ""),
      "0\n");
  // The counterpart of the search above: the logs do speak of created links, so finding no token
  // does not come from an empty or missing log folder.
  EXPECT_NE(run_capture({"/bin/sh", "-c",
                         fmt::format("grep -rh 'created share link' '{}' | wc -l", logs.string())},
                        ""),
            "0\n");

  // Signed out: the share stays and so does the clip.
  ASSERT_EQ(ipc("auth_logout").status, 200);
  // Added after the sign-out with a link that never expires, so the deletion has a share to
  // withdraw and no session to do it with.
  add_clip(8, "https://w.example/c/T8");
  auto refused = ipc("delete_clip", fmt::format(R"({{"id":"{}"}})", clip_id(8)));
  EXPECT_EQ(refused.body,
            "could not remove public share before deleting clip: You're not signed in.");
  // Both parts must hold: the lookup succeeds and the clip is still in it. A clip deleted here
  // would leave its public link with no row to withdraw it from.
  EXPECT_TRUE(*catalog()->get(clip_id(8)));

  // After all the refusals and failures above the program must still end in an orderly way.
  desktop.signal(SIGTERM);
  auto ended = desktop.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << desktop.output();
}

}  // namespace
}  // namespace torvex::e2e
