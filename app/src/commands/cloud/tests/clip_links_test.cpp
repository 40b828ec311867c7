// Unshare, the playback and thumbnail addresses and the thumbnail download
// against the stand-in service on loopback with a real SQLite catalog.

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/auth/tests/auth_fixture.h"
#include "app/src/commands/cloud/clip_addresses.h"
#include "app/src/commands/cloud/tests/cloud_answers.h"
#include "app/src/commands/cloud/unshare.h"
#include "app/src/deep_links/url.h"
#include "core/src/json/value.h"
#include "tests/support/temp_home.h"

namespace torvex::commands::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::json_answer;
using testing::plain_answer;

// Exercises unsharing a clip, fetching its playback and thumbnail addresses, and downloading its
// thumbnail. The ClipLinks tests share one flow: script the service's answers, store a clip under
// the fixed id kLinkClip, start the operation, then compare the answer with the stored record and
// the list of requests. The operations report through a continuation, which run() turns into a
// value the test can wait for. Because add_clip reuses one id, each call overwrites what the
// previous case left. Token extraction from share links is checked separately, as plain text work
// without service or catalog.
constexpr std::string_view kLinkClip = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4c01";
constexpr std::string_view kLinkRemote = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4cff";
constexpr std::string_view kLinkUser = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f4a00";

// Reads the bytes unchanged, since images are compared byte for byte. A file that cannot be opened
// gives an empty string, so a missing file shows up as a failed comparison in the caller.
std::string read_link_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Doubled braces are fmt's escape for literal JSON braces. Without expiry the key is left out
// altogether rather than sent as null, which is the shape the refusal case needs.
std::string a_playback_answer(bool with_expiry) {
  return fmt::format(
      R"({{"clip":{{"id":"{}","user_id":"{}","storage_backend":"b2","storage_key":"library/u/c.mp4",)"
      R"("thumb_key":null,"title":"t","game":null,"duration_s":1,"width":320,"height":180,)"
      R"("fps":30,"size_bytes":1,"visibility":"private","created_at":[2026,348,7,4,33,0,0,0,0]}},)"
      R"("playback_url":"https://cdn.example/v.mp4?sig=S"{}}})",
      kLinkRemote, kLinkUser,
      with_expiry ? R"(,"playback_expires_at":[2026,348,8,4,33,0,0,0,0])" : "");
}

class ClipLinks : public auth::testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    // The catalog lives under this test's own home, so no record carries over from another test.
    library = *adapters::library::SqliteClipLibrary::open(home.root() / "library.db");
  }

  // Stores the fixture's clip and returns the record as the catalog gives it back, so a test can
  // later compare the whole row with it.
  records::LibraryClip add_clip(std::optional<std::string> share_url,
                                std::optional<std::string> remote = std::nullopt,
                                records::CloudState state = records::CloudState::None) {
    records::LibraryClip clip;
    clip.id = std::string(kLinkClip);
    clip.title = "A clip";
    clip.share_url = std::move(share_url);
    // This tests whether a link is present, not whether it has text: an empty string still gets an
    // expiry, while nullopt leaves both fields unset.
    if (clip.share_url)
      clip.share_expires_at = json::TimeTuple::from_unix_millis(1'900'000'000'000);
    clip.remote_clip_id = std::move(remote);
    clip.cloud_state = state;
    return *library->upsert(clip);
  }

  // Runs one asynchronous operation to its end. T has to be named by the caller, as it appears
  // only in the answer, while Start is deduced. The continuation must be called once at most,
  // because a second set_value on the same promise throws.
  template <typename T, typename Start>
  std::expected<T, std::string> run(Start start) {
    auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto future = promise->get_future();
    // The continuation shares ownership of the promise. That keeps the lambda copyable, which a
    // captured std::promise would not, and keeps the promise alive for as long as the operation
    // holds the continuation.
    start(
        [promise](std::expected<T, std::string> answer) { promise->set_value(std::move(answer)); });
    return auth::testing::wait_for(future);
  }

  std::expected<records::LibraryClip, std::string> unshare() {
    return run<records::LibraryClip>(
        [&](auto done) { unshare_clip(*auth, *library, kLinkClip, std::move(done)); });
  }

  // Nothing is filtered out, so an unexpected extra request of any kind breaks the comparisons
  // made with this list.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Declared before library so that it is destroyed after it: the fixture lets go of the catalog
  // before the home that holds the database file goes away.
  test_support::ScopedTempHome home{"torvex-clip-links", false};
  std::shared_ptr<adapters::library::SqliteClipLibrary> library;
};

// The parser's paths against Node's for the same links (data/share_links.mjs).
TEST(ShareToken, PathsMatchTheWhatwgParserAndTheLastSegmentIsTheToken) {
  auto rows = json::parse(read_link_file(fs::path(TORVEX_SOURCE_DIR) /
                                         "app/src/commands/cloud/tests/data/share_links.json"));
  ASSERT_TRUE(rows && rows->kind() == json::Kind::Array);
  // Guards against a table that was cut short or emptied, with which the loop below would pass
  // without checking much.
  ASSERT_GT(rows->as_array().size(), 30u);
  for (const auto& row : rows->as_array()) {
    const std::string& input = row.find("input")->as_string();
    const json::Value* path = row.find("path");
    std::optional<std::string> expected;
    // A row whose path is not a string stands for a link the parser must refuse, so the expected
    // value stays nullopt.
    if (path->kind() == json::Kind::String) expected = path->as_string();
    EXPECT_EQ(deep_links::absolute_url_path(input), expected) << input;
  }

  struct Case {
    std::string_view link;
    std::optional<std::string> token;
  };
  // The token is the last path segment after the URL is normalised. Trailing slashes, query and
  // fragment drop out, and a path that ends at "c" has no token. "%2e%2e" counts as "..", so
  // "/c/%2e%2e/tok123" becomes "/tok123"; backslashes act as slashes, and "ö" becomes its UTF-8
  // bytes "%C3%B6". Port 99999 is above 65535, so that text is no URL and its "?y" stays in the
  // token.
  const std::vector<Case> cases = {
      {"https://w.example/c/tok123", "tok123"},
      {"https://w.example/c/tok123///", "tok123"},
      {"https://w.example/c/tok123/?a=1#b", "tok123"},
      {"https://w.example/c/", std::nullopt},
      {"https://w.example/c", std::nullopt},
      {"https://w.example/", std::nullopt},
      {"", std::nullopt},
      {"tok123", "tok123"},
      {"c/tok123/", "tok123"},
      {"https://w.example/c/a%2Fb", "a%2Fb"},  // sent still encoded
      {"https://w.example/c/tok123/..", std::nullopt},
      {"https://w.example/c/%2e%2e/tok123", "tok123"},
      {"https:\\\\w.example\\c\\tok123\\", "tok123"},
      {"https://w.example/c/tök", "t%C3%B6k"},
      {"https://w.example:99999/c/x?y", "x?y"},  // no URL: the whole text
  };
  for (const auto& c : cases) EXPECT_EQ(share_token_from_url(c.link), c.token) << c.link;
}

TEST_F(ClipLinks, UnshareDeletesTheShareAndClearsTheLink) {
  sign_in();
  struct Case {
    std::string link;
    fakes::Answer answer;
    std::optional<std::string> error;  // a prefix; none: cleared
  };
  // The clip_id here is neither the local nor the remote id of the clip, and the case still
  // succeeds: the answer needs a well-formed id, not a matching one.
  const std::string both = fmt::format(R"({{"token":"T","clip_id":"{}"}})", kLinkUser);
  // A 200 counts only with a usable clip_id; a missing one or "nope" is an error. The service's
  // own text reaches the user for the 403, but for the 500 "boom" is replaced by a general
  // message.
  const std::vector<Case> cases = {
      {"https://w.example/c/T/", json_answer(200, both), std::nullopt},
      // The service forgot the share (expired): withdrawn all the same.
      {"https://w.example/c/T", json_answer(404, R"({"error":"share not found"})"), std::nullopt},
      {"https://w.example/c/T", json_answer(500, R"({"error":"boom"})"),
       "Torvexd's servers hit a problem. Try again in a moment."},
      {"https://w.example/c/T", json_answer(200, R"({"token":"T"})"),
       "unexpected response from server: "},
      {"https://w.example/c/T", json_answer(200, R"({"token":"T","clip_id":"nope"})"),
       "unexpected response from server: "},
      {"https://w.example/c/T", json_answer(403, R"({"error":"not yours"})"), "not yours"},
  };
  for (const auto& c : cases) {
    // Drops the previous case's rule and request log, so the trail below holds this case's request
    // alone. The session is kept, which is why one sign_in before the loop is enough.
    server.reset();
    server.script(fakes::Rule{"DELETE", "/v1/shares/T", {c.answer}, false});
    // Stored anew for each case, because a successful case clears the link.
    auto before = add_clip(c.link);
    auto answer = unshare();
    EXPECT_EQ(trail(), std::vector<std::string>{"DELETE /v1/shares/T"});
    if (!c.error) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_FALSE(answer->share_url);
      EXPECT_FALSE(answer->share_expires_at);
      // The outer dereference opens the catalog's result, the inner one the optional record.
      // Equality shows that the cleared link was saved and not just returned.
      EXPECT_EQ(**library->get(kLinkClip), *answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(*c.error)) << answer.error();
      // A failed unshare must leave the whole row alone, link and expiry included; otherwise the
      // user would lose a link that still works.
      EXPECT_EQ(**library->get(kLinkClip), before);
    }
  }
}

TEST_F(ClipLinks, UnshareRefusesBeforeAnyRequest) {
  struct Case {
    std::optional<std::string> link;
    bool signed_in;
    std::string error;
  };
  // An absent link and an empty one are refused differently: nullopt means not shared, while "" is
  // a stored link without a token.
  const std::vector<Case> cases = {
      {std::nullopt, true, "clip is not currently shared"},
      {"https://w.example/c/", true, "stored share URL does not contain a share token"},
      {"", true, "stored share URL does not contain a share token"},
      {"https://w.example/c/T", false, "You're not signed in."},
  };
  for (const auto& c : cases) {
    if (c.signed_in && !auth->access_token()) sign_in();
    if (!c.signed_in) auth->clear_session();
    add_clip(c.link);
    auto answer = unshare();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  // The last case above ended the session, yet the answer is about the clip, so the catalog lookup
  // comes before the session check.
  auto missing = run<records::LibraryClip>(
      [&](auto done) { unshare_clip(*auth, *library, "no-such", std::move(done)); });
  EXPECT_EQ(missing.error(), "clip not found: no-such");
  // The log was not reset in this test, so this one check covers all the refusals above.
  EXPECT_TRUE(trail().empty());
}

TEST_F(ClipLinks, AddressesAreAskedOfTheServiceEveryTime) {
  sign_in();
  // The path carries the remote id; the local id is used only to find the record.
  const std::string path = fmt::format("/v1/clips/{}/playback", kLinkRemote);
  struct Case {
    fakes::Answer answer;
    std::string expected;  // the address, or a prefix of the error
  };
  // The first two answers are equal on purpose, to show that the second call asks again. An
  // address without an expiry is refused. A 404 shows the service's text when there is one and a
  // general message when the body is empty.
  const std::vector<Case> cases = {
      {json_answer(200, a_playback_answer(true)), "https://cdn.example/v.mp4?sig=S"},
      {json_answer(200, a_playback_answer(true)), "https://cdn.example/v.mp4?sig=S"},
      {json_answer(200, a_playback_answer(false)), "unexpected response from server: "},
      {json_answer(404, R"({"error":"gone"})"), "gone"},
      {plain_answer(404), "Something went wrong. Try again."},
  };
  std::vector<fakes::Answer> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  // One rule holds all the answers, and each request takes the next, so the order of the calls
  // must match the order of the cases.
  server.script(fakes::Rule{"GET", path, answers, false});
  // A remote id decides, whatever the state.
  add_clip(std::nullopt, std::string(kLinkRemote), records::CloudState::None);
  for (const auto& c : cases) {
    auto got = run<records::PlaybackResponse>(
        [&](auto done) { fetch_playback_url(*auth, *library, kLinkClip, std::move(done)); });
    std::string text = got ? got->playback_url : got.error();
    EXPECT_TRUE(text.starts_with(c.expected)) << text;
  }
  // Five calls must give five requests; an address remembered from the first call would leave
  // fewer.
  EXPECT_EQ(trail(), std::vector<std::string>(cases.size(), "GET " + path));

  server.reset();
  server.script(
      fakes::Rule{"GET",
                  fmt::format("/v1/clips/{}/thumbnail", kLinkRemote),
                  {json_answer(200, R"({"thumbnail_url":"https://cdn.example/t.jpg",)"
                                    R"("thumbnail_expires_at":[2026,348,8,4,33,0,0,0,0]})"),
                   json_answer(200, R"({"thumbnail_url":"https://cdn.example/t.jpg"})")},
                  false});
  for (std::string expected : {"https://cdn.example/t.jpg", "unexpected response from server: "}) {
    auto got = run<std::string>(
        [&](auto done) { fetch_thumbnail_url(*auth, *library, kLinkClip, std::move(done)); });
    EXPECT_TRUE((got ? *got : got.error()).starts_with(expected));
  }

  // No remote id (absent or empty, synced or not), no record, signed out:
  // nothing is asked.
  server.reset();
  // An empty remote id counts as none, and the Synced state does not make up for it.
  for (std::optional<std::string> remote :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    add_clip(std::nullopt, remote, records::CloudState::Synced);
    auto got = run<records::PlaybackResponse>(
        [&](auto done) { fetch_playback_url(*auth, *library, kLinkClip, std::move(done)); });
    EXPECT_EQ(got.error(), kNotBackedUpText);
  }
  auto missing = run<std::string>(
      [&](auto done) { fetch_thumbnail_url(*auth, *library, "nope", std::move(done)); });
  EXPECT_EQ(missing.error(), "clip not found: nope");
  // The record added next has a usable remote id, so the missing session is the only reason left
  // to refuse.
  auth->clear_session();
  add_clip(std::nullopt, std::string(kLinkRemote));
  auto signed_out = run<std::string>(
      [&](auto done) { fetch_thumbnail_url(*auth, *library, kLinkClip, std::move(done)); });
  EXPECT_EQ(signed_out.error(), "You're not signed in.");
  EXPECT_TRUE(trail().empty());
}

TEST_F(ClipLinks, TheThumbnailReplacesTheFileOnlyWhenTheWholeImageArrived) {
  sign_in();
  // The test does not create this folder; the first fetch has to.
  const fs::path thumbs = home.root() / "thumbs";
  const fs::path dest = thumbs / (std::string(kLinkClip) + ".jpg");
  ThumbnailFetchOptions options;
  options.thumbs_dir = thumbs;
  // Short, so that the stalled download below fails quickly.
  options.limits.stall = 300ms;
  // This rule is sticky and serves each fetch that follows, while the image rules are used up one
  // by one. The signature in the address lets the test check that errors do not repeat it.
  server.script(testing::thumbnail_address_rule(kLinkRemote, server.url("/img/t.jpg?sig=S")));
  auto fetch = [&] {
    return run<records::LibraryClip>([&](auto done) {
      fetch_cloud_thumbnail(*auth, *library, kLinkClip, std::move(done), options);
    });
  };
  add_clip(std::nullopt, std::string(kLinkRemote), records::CloudState::Synced);

  fakes::Answer image = plain_answer(200);
  // The fake generates the body; pattern_fill from offset 0 gives the same bytes to compare with.
  image.generated = 200'000;
  server.script(fakes::Rule{"GET", "/img/t.jpg", {image}, false});
  auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->thumb_path, dest.string());
  std::string want(200'000, '\0');
  fakes::pattern_fill(0, want);
  EXPECT_EQ(read_link_file(dest), want);
  const auto record = **library->get(kLinkClip);

  // Both variants deliver 50,000 of 200,000 bytes; one then loses the connection, the other falls
  // silent until the stall limit ends it.
  fakes::Answer cut = image;
  cut.cut_after = 50'000;
  fakes::Answer stall = image;
  stall.stall_after = 50'000;
  struct Case {
    fakes::Answer answer;
    std::string error;  // a prefix
  };
  const std::vector<Case> failures = {
      {plain_answer(403, "expired"), "thumbnail download failed with 403 Forbidden: expired"},
      {cut, "failed to read thumbnail body: "},
      {stall, "failed to read thumbnail body: "},
  };
  for (const auto& c : failures) {
    server.script(fakes::Rule{"GET", "/img/t.jpg", {c.answer}, false});
    auto refused = fetch();
    ASSERT_FALSE(refused) << c.error;
    EXPECT_TRUE(refused.error().starts_with(c.error)) << refused.error();
    EXPECT_EQ(refused.error().find("sig=S"), std::string::npos);
    // The earlier image must survive a failed download whole, which rules out writing straight
    // into the destination.
    EXPECT_EQ(read_link_file(dest), want) << c.error;
    EXPECT_EQ(**library->get(kLinkClip), record) << c.error;
    std::string listing;
    for (const auto& e : fs::directory_iterator(thumbs))
      listing += " " + e.path().filename().string();
    // The one entry allowed is the earlier image, so a partial download must be removed on
    // failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(thumbs), fs::directory_iterator()), 1)
        << "a temporary file stayed:" << listing << " (" << c.error << ")";
  }

  // A 200 with an empty body is a complete image of zero bytes, so it does replace the earlier
  // file.
  server.script(fakes::Rule{"GET", "/img/t.jpg", {plain_answer(200)}, false});
  auto empty = fetch();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(fs::file_size(dest), 0u);
  EXPECT_EQ(empty->thumb_path, dest.string());
  // The log still holds the image requests of the whole test. The image host must receive neither
  // the session's credentials nor the client version header.
  for (const auto& r : server.requests()) {
    if (r.path == "/img/t.jpg") {
      EXPECT_FALSE(r.header("Authorization"));
      EXPECT_FALSE(r.header("x-torvex-client-version"));
    }
  }
}

}  // namespace
}  // namespace torvex::commands::cloud
