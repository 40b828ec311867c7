// Share links against the stand-in service on loopback with a real SQLite
// catalog and an ffmpeg-made render: the request order and bodies, the
// stored link, the reuse and refresh rules, the in-flight guard, the header
// checks and the render file.

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/auth/tests/auth_fixture.h"
#include "app/src/commands/cloud/in_flight_guard.h"
#include "app/src/commands/cloud/share_commands.h"
#include "app/src/commands/cloud/share_link.h"
#include "app/src/commands/cloud/tests/cloud_answers.h"
#include "core/src/json/value.h"
#include "tests/support/temp_home.h"

namespace torvex::commands::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::json_answer;
using testing::plain_answer;

// Drives share_clip_from_bytes through a fixture, then compares what the server received, what the
// catalog stored and what the log holds. The render is made once for the suite, while the catalog
// and the render folder belong to a single test. A sharing test puts the clip into the catalog
// before it calls share(), and signs in first unless the refusal is what it checks. The last tests
// leave the fixture and call the header reader, the address builder and the start-up cleaning
// directly.
constexpr std::string_view kShareClip = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4b01";

int run_share_shell(const std::string& command) { return std::system(command.c_str()); }

// The empty braces are the end-of-stream iterator. A file that cannot be opened gives an empty
// vector, not an error.
std::vector<std::uint8_t> read_render_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts from the real system clock; a negative value gives a time in the past, so -1 is an expiry
// that has just passed.
json::TimeTuple seconds_from_now(std::int64_t seconds) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return json::TimeTuple::from_unix_millis(now + seconds * 1000);
}

// Holds what a share needs besides the account and server from AuthFixture. The static members
// live as long as the suite and are only read by the tests; the others are new for each test, so a
// stored link cannot leak into the next one.
class ShareLink : public auth::testing::AuthFixture {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs that run side by side out of each other's folder.
    media_ = fs::temp_directory_path() / fmt::format("torvex-share-link-{}", ::getpid());
    fs::create_directories(media_);
    // The length of 1.5 s matters: the upload test expects 1500 ms in the intent. The file is read
    // only after ffmpeg has succeeded.
    ASSERT_EQ(
        run_share_shell(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x90:rate=30 "
                                    "-t 1.5 -c:v libx264 -preset ultrafast '{}'",
                                    (media_ / "render.mp4").string())),
        0);
    render_ = read_render_bytes(media_ / "render.mp4");
  }
  static void TearDownTestSuite() { fs::remove_all(media_); }

  void SetUp() override {
    // The base goes first here and last in TearDown, so its account and server exist for as long
    // as this fixture's own setup does.
    AuthFixture::SetUp();
    ::setenv("TORVEXD_WEB_URL", "  https://w.example//  ", 1);
    library = *adapters::library::SqliteClipLibrary::open(home.root() / "library.db");
    // The folder is only named, not created; renders_empty() therefore accepts a missing one.
    options.render_dir = home.root() / "renders";
  }
  void TearDown() override {
    ::unsetenv("TORVEXD_WEB_URL");
    AuthFixture::TearDown();
  }

  // The id is fixed, so a second call overwrites the same row. Called without arguments it also
  // clears a link left by an earlier round, which would otherwise be reused without any request.
  records::LibraryClip add_clip(std::optional<std::string> share_url = std::nullopt,
                                std::optional<json::TimeTuple> expires = std::nullopt) {
    records::LibraryClip clip;
    clip.id = std::string(kShareClip);
    clip.title = "Ace round";
    clip.source_name = "Game X";
    // Differs from the 1.5 s of the real render on purpose, so a test can tell a probed duration
    // from the stored one.
    clip.duration_seconds = 7;
    clip.created_at = json::TimeTuple::from_unix_millis(1'700'000'000'000);
    clip.share_url = std::move(share_url);
    clip.share_expires_at = expires;
    return *library->upsert(clip);
  }

  // Size and rate are the caller's claims and do not match the 160x90, 30 fps render. That shows
  // the intent carries the passed values, not probed ones.
  std::expected<records::LibraryClip, std::string> share(std::vector<std::uint8_t> bytes = render_,
                                                         std::uint32_t fps = 60) {
    return share_clip_from_bytes(*auth, *library, kShareClip, std::move(bytes), 1280, 720, fps,
                                 options);
  }

  // Reduces the recorded requests to method and path shape, in the order they arrived. Whatever
  // follows a known prefix is replaced by one label, so the result proves order and count but not
  // the ids or the real path ending.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      std::string path = r.path;
      // Generated ids vary; the shape is what counts.
      if (path.starts_with("/__uploads/")) path = "/__uploads/…";
      if (path.starts_with("/v1/uploads/")) path = "/v1/uploads/…/complete";
      if (path.starts_with("/v1/clips/")) path = "/v1/clips/…/shares";
      out.push_back(r.method + " " + path);
    }
    return out;
  }

  // With an error code, is_empty returns false on failure, so a folder that cannot be read counts
  // as not empty and fails the check.
  bool renders_empty() const {
    std::error_code ec;
    return !fs::exists(options.render_dir) || fs::is_empty(options.render_dir, ec);
  }

  static fs::path media_;
  static std::vector<std::uint8_t> render_;
  test_support::ScopedTempHome home{"torvex-share-link", false};
  std::shared_ptr<adapters::library::SqliteClipLibrary> library;
  ShareOptions options;
};

fs::path ShareLink::media_;
std::vector<std::uint8_t> ShareLink::render_;

// The order is forced by the data: the intent's answer gives the upload address and id, the
// completion gives the remote clip id, and the share is created for that id.
const std::vector<std::string> kWholeShareTrail = {"POST /v1/uploads", "PUT /__uploads/…",
                                                   "POST /v1/uploads/…/complete",
                                                   "POST /v1/clips/…/shares"};

TEST_F(ShareLink, UploadsTheRenderUnchangedAndStoresThePageAddress) {
  sign_in();
  add_clip();
  auto shared = share();
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(trail(), kWholeShareTrail);

  // Indexes follow kWholeShareTrail, checked just above: 0 is the intent and 1 the PUT of the
  // bytes.
  auto requests = server.requests();
  auto intent = json::parse(requests[0].body);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->find("kind")->as_string(), "share_clip");
  // The local clip id is not sent, although the catalog row has one; the field is present but
  // null.
  EXPECT_EQ(intent->find("clip_id")->kind(), json::Kind::Null);
  EXPECT_EQ(intent->find("size_bytes")->as_number().u, render_.size());
  EXPECT_EQ(intent->find("duration_ms")->as_number().u, 1500u);  // probed, not the stored 7 s
  EXPECT_EQ(intent->find("width")->as_number().u, 1280u);
  EXPECT_EQ(intent->find("height")->as_number().u, 720u);
  EXPECT_EQ(intent->find("fps")->as_number().u, 60u);
  EXPECT_EQ(intent->find("title")->as_string(), "Ace round");
  EXPECT_EQ(intent->find("game")->as_string(), "Game X");
  EXPECT_EQ(requests[1].body.size(), render_.size());
  // The upload address comes from the service's answer, and the account's credentials must not
  // travel to it.
  EXPECT_FALSE(requests[1].header("Authorization"));

  ASSERT_TRUE(shared->share_url);
  ASSERT_TRUE(shared->share_url->starts_with("https://w.example/c/sh_")) << *shared->share_url;
  const std::string token = shared->share_url->substr(std::string("https://w.example/c/").size());
  ASSERT_TRUE(shared->share_expires_at);
  // A lower limit of six days instead of an exact time keeps the check independent of how long the
  // share took.
  EXPECT_GT(shared->share_expires_at->unix_seconds(), seconds_from_now(6 * 86'400).unix_seconds());
  // What the caller gets must be the row as stored, otherwise the next share would decide on
  // different link data.
  EXPECT_EQ(**library->get(kShareClip), *shared);
  EXPECT_TRUE(renders_empty());

  // The log names the link without the capability in it.
  ASSERT_EQ(logs.find("created share link").size(), 1u);
  // Four characters are enough to recognise a link in the log but not to open it.
  EXPECT_EQ(logs.field("created share link", "share_token"), token.substr(0, 4) + "…");
  EXPECT_EQ(logs.field("created share link", "share_url"),
            "https://w.example/c/" + token.substr(0, 4) + "…");
  secrets.push_back(token);
}

TEST_F(ShareLink, ALiveLinkComesBackWithoutTrafficAndAnExpiredOneIsReplaced) {
  sign_in();
  // An expiry an hour ahead and no expiry at all both count as live. The whole clip is compared,
  // so neither the link nor its expiry may change.
  for (auto expires : {std::optional(seconds_from_now(3600)), std::optional<json::TimeTuple>()}) {
    auto clip = add_clip("https://w.example/c/kept", expires);
    auto shared = share();
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(*shared, clip);
  }
  // Covers both rounds at once, since the server is not reset between them.
  EXPECT_TRUE(server.requests().empty());

  // Expired a second ago: the old share goes first. Refused (500): the link
  // is still replaced, after a warning.
  for (int status : {200, 500}) {
    server.reset();
    server.script(fakes::Rule{
        "DELETE",
        "/v1/shares/old-token",
        {status == 200 ? json_answer(200, fmt::format(R"({{"token":"old-token","clip_id":"{}"}})",
                                                      kShareClip))
                       : json_answer(500, R"({"error":"boom"})")},
        false});
    // The token to delete is taken from the stored address: the last segment of this link is what
    // the DELETE path has to end with.
    add_clip("https://w.example/c/old-token", seconds_from_now(-1));
    auto shared = share();
    ASSERT_TRUE(shared) << shared.error();
    std::vector<std::string> expected = {"DELETE /v1/shares/old-token"};
    expected.insert(expected.end(), kWholeShareTrail.begin(), kWholeShareTrail.end());
    EXPECT_EQ(trail(), expected) << status;
    EXPECT_NE(shared->share_url, "https://w.example/c/old-token");
    EXPECT_EQ(logs.find("failed to delete stale remote share; clearing local share metadata and "
                        "continuing")
                  .size(),
              status == 500 ? 1u : 0u);
  }
}

TEST_F(ShareLink, TheRenderIsSentEvenWhenTheServiceSaysItHasIt) {
  sign_in();
  add_clip();
  constexpr std::string_view kUpload = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4b0a";
  constexpr std::string_view kRemoteShare = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4b0b";
  // The answer claims both a committed status and already_committed, which could tempt the client
  // to skip the PUT. Doubled braces are fmt's escape for a single one.
  server.script(fakes::Rule{
      "POST",
      "/v1/uploads",
      {json_answer(
          201,
          fmt::format(
              R"({{"upload_id":"{}","status":"committed","backend":"r2","bucket":"b",)"
              R"("key":"shares/k.mp4","upload_url":"{}","required_headers":[],)"
              R"("expires_at":[2026,348,7,4,33,0,0,0,0],"max_bytes":4294967296,"already_committed":true}})",
              kUpload, server.url("/objects/share?sig=SECRET")))},
      false});
  server.script(fakes::Rule{"PUT", "/objects/share", {plain_answer(200)}, false});
  // The completion names a remote clip id that differs from the local one. The next rule answers
  // only under that id, so using the wrong one would miss it.
  server.script(fakes::Rule{
      "POST",
      fmt::format("/v1/uploads/{}/complete", kUpload),
      {json_answer(
          200,
          fmt::format(
              R"({{"upload_id":"{}","status":"committed","clip":{{"id":"{}","user_id":"{}",)"
              R"("storage_backend":"r2","storage_key":"shares/k.mp4","thumb_key":null,)"
              R"("title":"t","game":null,"duration_s":1,"width":1,"height":1,"fps":1,)"
              R"("size_bytes":1,"visibility":"shared","created_at":[2026,348,7,4,33,0,0,0,0]}}}})",
              kUpload, kRemoteShare, kRemoteShare))},
      false});
  // The token holds a space and a slash, characters that would break the address if they were
  // appended as they are.
  server.script(fakes::Rule{
      "POST",
      fmt::format("/v1/clips/{}/shares", kRemoteShare),
      {json_answer(201, fmt::format(R"({{"id":"{}","clip_id":"{}","token":"a b/c",)"
                                    R"("sidecar_key":"s","created_at":"2026-12-14T07:04:33Z",)"
                                    R"("expires_at":null}})",
                                    kUpload, kRemoteShare))},
      false});
  auto shared = share();
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(count("PUT", "/objects/share"), 1u);
  // The token stays one path segment; no expiry keeps the link live.
  EXPECT_EQ(shared->share_url, "https://w.example/c/a%20b%2Fc");
  EXPECT_FALSE(shared->share_expires_at);
}

TEST_F(ShareLink, FailuresNameTheirStepAndLeaveNoRenderBehind) {
  add_clip();
  struct Case {
    std::function<void()> arrange;
    std::string text;  // a prefix
    std::vector<std::uint8_t> body;
  };
  // The rows run in this order on one fixture. The first two need a signed-out account, the third
  // signs in for itself and the fourth, and the empty payload is refused before the account
  // matters.
  const std::vector<Case> cases = {
      {[] {}, "share_clip_from_bytes: empty render payload", {}},
      {[] {}, "share upload failed: share upload intent request failed: You're not signed in.",
       render_},
      {[this] {
         sign_in();
         // This refusal is spent by its own row: the next row's PUT has to succeed, or the share
         // step would never be reached.
         server.script(fakes::Rule{"PUT", "/__uploads/*", {plain_answer(403, "expired")}, false});
       },
       "share upload failed: direct share upload failed for upload ", render_},
      {[this] {
         server.script(fakes::Rule{
             "POST", "/v1/clips/*", {json_answer(404, R"({"error":"clip gone"})")}, false});
       },
       "share create failed for remote clip ", render_},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto refused = share(c.body);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_TRUE(refused.error().starts_with(c.text)) << refused.error();
    EXPECT_TRUE(renders_empty()) << c.text;
    // A failed share must not leave a link behind, or the next request would hand out an address
    // that leads nowhere.
    EXPECT_FALSE((*library->get(kShareClip))->share_url) << c.text;
  }
  // Shows that the last row really got as far as creating the share.
  EXPECT_TRUE(server.requests().back().path.ends_with("/shares"));
}

// Pauses of a request that waits for another: the first pause lets the
// first request finish, later ones pass at once.
class FinishFirst final : public platform::clock::Sleeper {
 public:
  explicit FinishFirst(std::function<void()> finish) : finish_(std::move(finish)) {}
  void sleep_for(std::chrono::nanoseconds) override {
    ++pauses;
    // The callback is emptied before it runs, so later pauses cannot run it again. It joins a
    // thread, and joining twice would throw.
    if (finish_) std::exchange(finish_, nullptr)();
  }
  int pauses = 0;

 private:
  std::function<void()> finish_;
};

// Round one lets the first request succeed and the second return its link. In round two the first
// upload fails, so the waiter has to do the whole share itself.
TEST_F(ShareLink, ASecondRequestJoinsTheFirstOrTakesOverWhenItFails) {
  sign_in();
  for (bool first_fails : {false, true}) {
    server.reset();
    add_clip();
    if (first_fails) {
      server.script(fakes::Rule{"PUT", "/__uploads/*", {plain_answer(500)}, false});
    }
    // The held intent keeps the first request inside the service call, and with it the in-flight
    // mark for this clip.
    cloud.hold("POST", "/v1/uploads", true);
    std::expected<records::LibraryClip, std::string> first;
    std::thread running([&] { first = share(); });
    // Without this wait the second request could get in first, and then nobody would be waiting.
    ASSERT_TRUE(server.wait_held(1, 10s));
    // Order matters: lifting the hold first lets a takeover's own intent through, the release
    // frees the first request, and the join makes `first` complete before the test reads it.
    FinishFirst sleeper([&] {
      cloud.hold("POST", "/v1/uploads", false);
      server.release();
      running.join();
    });
    // A copy, because the running thread still reads `options`.
    ShareOptions waiting = options;
    waiting.sleeper = &sleeper;
    auto second =
        share_clip_from_bytes(*auth, *library, kShareClip, render_, 1280, 720, 60, waiting);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(sleeper.pauses, 1);
    EXPECT_EQ(first.has_value(), !first_fails);
    if (!first_fails) {
      EXPECT_EQ(first->share_url, second->share_url);
    }
    // One intent proves the waiter sent nothing of its own; two prove that it started over after
    // the failure.
    EXPECT_EQ(count("POST", "/v1/uploads"), first_fails ? 2u : 1u);
    EXPECT_TRUE(renders_empty());
  }
  // Counted over both rounds: a waiter is logged as joining even when it has to take over
  // afterwards.
  EXPECT_EQ(logs.find("share request joined an existing in-flight share upload").size(), 2u);
}

TEST_F(ShareLink, AWaiterGivesUpAfter240Pauses) {
  sign_in();
  add_clip();
  // The test itself holds the mark until it ends, so the share can never get its turn.
  auto held = ShareInFlightGuard::acquire(kShareClip);
  ASSERT_TRUE(held && *held);
  // The sleeper moves this clock forward instead of sleeping, so the 240 pauses cost no real time.
  auto clock = std::make_shared<platform::clock::ManualClock>(std::chrono::system_clock::now());
  platform::clock::AdvancingSleeper sleeper(clock);
  options.clock = clock;
  options.sleeper = &sleeper;
  auto refused = share();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kShareBusyText);
  EXPECT_EQ(sleeper.pauses(), 240u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ShareLink, APoisonedGuardRefusesEveryShare) {
  add_clip();
  // Poisoning cannot be allowed to reach other tests, so it happens in a child process.
  // Expectations failing there would not reach the parent, hence the exit code carries the
  // verdict, and _Exit skips the destructors that would tear down state shared with the parent.
  EXPECT_EXIT(
      {
        poison_share_in_flight_set_for_tests();
        auto refused = share();
        bool ok =
            !refused && refused.error() == kShareInFlightPoisonedText && server.requests().empty();
        // The library uploads' set is another one.
        ok = ok && CloudSyncInFlightGuard::acquire(kShareClip).has_value();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ShareInput, HeadersAreReadByTheirTable) {
  struct Case {
    dispatch::Headers headers;
    std::variant<ShareInput, std::string> expected;
  };
  const dispatch::Headers base = {{"x-clip-id", "c1"}, {"x-width", "1280"}, {"x-height", "720"}};
  // Replaces a header of that name or adds a new one, so a row never holds the same header twice.
  auto with = [&](std::string name, std::string value) {
    dispatch::Headers h;
    for (const auto& field : base) {
      if (field.first != name) h.push_back(field);
    }
    h.emplace_back(std::move(name), std::move(value));
    return h;
  };
  auto without = [&](std::string_view name) {
    dispatch::Headers h;
    for (const auto& field : base) {
      if (field.first != name) h.push_back(field);
    }
    return h;
  };
  const std::string width_text = "cloud_share_clip_rendered: missing x-width";
  // A missing x-fps means 60 and 0 is raised to 1. Width takes a leading plus but no sign below
  // zero, no trailing letters and no empty text; 4294967296 is one more than 32 bits can hold. A
  // malformed value gives the same text as a missing one.
  const std::vector<Case> cases = {
      {base, ShareInput{"c1", 1280, 720, 60}},
      {with("x-fps", "0"), ShareInput{"c1", 1280, 720, 1}},
      {with("x-fps", "30"), ShareInput{"c1", 1280, 720, 30}},
      {with("x-width", "+1280"), ShareInput{"c1", 1280, 720, 60}},
      {with("x-width", "12a"), width_text},
      {with("x-width", "-5"), width_text},
      {with("x-width", ""), width_text},
      {with("x-width", "4294967296"), width_text},
      {with("x-height", "7\x01"), std::string("cloud_share_clip_rendered: missing x-height")},
      {without("x-clip-id"), std::string("cloud_share_clip_rendered: missing x-clip-id header")},
      {without("x-height"), std::string("cloud_share_clip_rendered: missing x-height")},
  };
  for (const auto& c : cases) {
    dispatch::Request request{"cloud_share_clip_rendered", dispatch::RawBody{1}, c.headers,
                              dispatch::Reply([](dispatch::Outcome) {})};
    auto got = read_share_input(request);
    if (const auto* want = std::get_if<ShareInput>(&c.expected)) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(std::tie(got->clip_id, got->width, got->height, got->fps),
                std::tie(want->clip_id, want->width, want->height, want->fps));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    }
  }
  // The headers are complete here, so the body kind alone causes the refusal.
  dispatch::Request json_body{"cloud_share_clip_rendered", json::Value(), base,
                              dispatch::Reply([](dispatch::Outcome) {})};
  EXPECT_EQ(read_share_input(json_body).error(),
            "cloud_share_clip_rendered: expected raw MP4 bytes in the body");
}

TEST(ShareAddress, TheWebBaseIsTrimmedOrTheBuiltInOne) {
  struct Case {
    const char* value;
    std::string base;
  };
  // Only blanks are trimmed at this stage; the slashes stay. Unset, empty, blank and non-UTF-8
  // values (0xff never occurs in UTF-8) fall back.
  for (const auto& c : std::vector<Case>{{"  https://w.example//  ", "https://w.example//"},
                                         {"   ", "https://built.in"},
                                         {"", "https://built.in"},
                                         {nullptr, "https://built.in"},
                                         {"\xff", "https://built.in"}}) {
    EXPECT_EQ(share_web_base(c.value, "https://built.in"), c.base);
  }
  ::setenv("TORVEXD_WEB_URL", "  https://w.example//  ", 1);
  // The trailing slashes are dropped when the page address is joined, leaving exactly one before
  // "c".
  EXPECT_EQ(share_page_url("T0k"), "https://w.example/c/T0k");
  ::unsetenv("TORVEXD_WEB_URL");
}

TEST(ShareRenders, StartUpRemovesOnlyLeftoverRenders) {
  test_support::ScopedTempHome home{"torvex-share-renders", false};
  const fs::path dir = home.root() / "renders";
  fs::create_directories(dir);
  // A leftover is an id, a hyphen, digits and ".mp4". Each kept name breaks one part of that:
  // another ending, no number, a letter among the digits, no digits, or a space in the id.
  const std::vector<std::string> gone = {std::string(kShareClip) + "-17000.mp4", "abc-1.mp4"};
  const std::vector<std::string> kept = {"notes.txt", "abc.mp4", "abc-12x.mp4", "abc-.mp4",
                                         "a b-1.mp4"};
  for (const auto& name : gone) std::ofstream(dir / name) << "x";
  for (const auto& name : kept) std::ofstream(dir / name) << "x";
  EXPECT_EQ(remove_stale_share_renders(dir), gone.size());
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

}  // namespace
}  // namespace torvex::commands::cloud
