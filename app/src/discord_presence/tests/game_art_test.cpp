/*
 * Runs ArtResolver against a loopback fake of the Discord API and CDN and checks which icon
 * address it gives for a game. resolve_game_art() answers from what it already holds and passes a
 * due lookup to its executor, so a test resolves once to start the lookup and again to see the
 * result. The fake server and the default clock are shared by the whole process, so the fixture
 * resets them around each test. The manual clock then steps to the edges of the waits: a day for
 * an answer, 300 s for a failure, or the length of a rate limit.
 */
#include "app/src/discord_presence/game_art.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/src/discord_presence/tests/discord_fake.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"
#include "tests/fakes/common/fake_server.h"
#include "tests/support/temp_home.h"

namespace torvex::discord_presence {
namespace {

using namespace std::chrono_literals;

// A row of the embedded art table.
constexpr std::string_view kFishId = "998877665544332211";
constexpr std::string_view kFishIcon = "00112233445566778899aabbccddeeff";
// Differs from the table's icon, so a test can tell a fetched answer from the table entry. Discord
// marks animated icon hashes with the "a_" prefix, so the address check has to accept it.
constexpr std::string_view kNewIcon = "a_0123456789abcdef";

// Binary mode keeps the bytes as written, so a cache file can be compared exactly. A file that
// cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class GameArt : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_stderr_output(false);
    // The server outlives each test, so rules and recorded requests left by the previous one would
    // spoil the counts.
    server_->reset();
    platform::clock::set_default_clock(clock_);
  }
  void TearDown() override {
    platform::clock::set_default_clock(nullptr);
    log::set_stderr_output(true);
  }

  // Refreshes run at once on the test thread, so each result is waiting in
  // the channel at the next resolve.
  std::unique_ptr<ArtResolver> resolver(std::optional<std::filesystem::path> folder) {
    auto made = ArtResolver::create(std::move(folder), [](std::function<void()> task) { task(); });
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  // Answers the first request of a lookup. An icon named in the body leads to the HEAD request
  // that script_icon() answers.
  void script_record(int status, std::string body, fakes::Fields headers = {}) {
    server_->script(fakes::Rule{"GET",
                                "/api/v10/applications/" + std::string(kFishId) + "/rpc",
                                {fakes::Answer{status, std::move(headers), std::move(body)}},
                                true});
  }
  // The scripted body is empty: status and Content-Type alone decide whether the icon counts as an
  // image.
  void script_icon(std::string_view icon, int status, std::string type) {
    server_->script(
        fakes::Rule{"HEAD",
                    "/app-icons/" + std::string(kFishId) + "/" + std::string(icon) + ".png",
                    {fakes::Answer{status, {{"Content-Type", std::move(type)}}, ""}},
                    true});
  }
  std::size_t count(std::string_view method) {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.method == method ? 1 : 0;
    return n;
  }
  std::string fish() const { return *table_game_art_url("How To Fish"); }
  std::string fish_with(std::string_view icon) const { return art_url(kFishId, icon); }

  // Declared first because creating the fake sets the origin variables, and these must be in place
  // before the module reads them to build an address.
  fakes::FakeServer* server_ = &testing::discord_fake();
  test_support::ScopedTempHome home_{"torvex-art", false};
  // Built from home_, so it must stay declared after it.
  std::filesystem::path folder_ = home_.root() / "discord-art-v1";
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
};

// The slug drops case, spaces and punctuation: "Counter-Strike 2" becomes "counterstrike2".
TEST_F(GameArt, SlugsAndAddresses) {
  EXPECT_EQ(game_art_slug("Counter-Strike 2"), "counterstrike2");
  EXPECT_FALSE(table_game_art_url("Doom"));  // four characters: looked up, not listed
  EXPECT_FALSE(table_game_art_url("Z2"));
  EXPECT_EQ(fish(), server_->url("/app-icons/") + std::string(kFishId) + "/" +
                        std::string(kFishIcon) + ".png?size=512");
  auto art = resolver(folder_);
  // One address has a 21-digit id, one a foreign origin and one an icon name that is not hex. Each
  // must be refused before any request leaves, which the empty request list below confirms.
  for (const std::string& bad :
       {server_->url("/app-icons/123456789012345678901/abc.png?size=512"),
        std::string("https://elsewhere.example/app-icons/1/abc.png?size=512"),
        server_->url("/app-icons/12/not-hex.png?size=512")}) {
    EXPECT_FALSE(split_art_url(bad)) << bad;
    EXPECT_FALSE(art->resolve_game_art(bad)) << bad;
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(GameArt, FirstResolveStartsARefreshALaterOneShowsItsAnswer) {
  script_record(
      200, R"({"id":")" + std::string(kFishId) + R"(","icon":")" + std::string(kNewIcon) + R"("})");
  script_icon(kNewIcon, 200, "image/png");
  auto art = resolver(folder_);
  // Nothing is known yet, so this call returns empty even though the inline lookup has finished by
  // the time it returns.
  EXPECT_FALSE(art->resolve_game_art(fish()));
  EXPECT_EQ(art->resolve_game_art(fish()), fish_with(kNewIcon));
  EXPECT_EQ(count("GET"), 1u);
  EXPECT_EQ(server_->requests()[0].header("user-agent"), "torvexd-presence/1.0");
  // Fresh for a day; then refreshed again (the old answer shows meanwhile).
  clock_->advance(86'399s);
  EXPECT_EQ(art->resolve_game_art(fish()), fish_with(kNewIcon));
  EXPECT_EQ(count("GET"), 1u);
  // Reaches exactly 86,400 s. The answer expires at that second, not after it, so this resolve
  // sends the second GET.
  clock_->advance(1s);
  EXPECT_EQ(art->resolve_game_art(fish()), fish_with(kNewIcon));
  EXPECT_EQ(count("GET"), 2u);

  // A cache file younger than a day serves a restart without a request.
  server_->reset();
  // A new resolver holds nothing in memory. Its first resolve still returns empty, because the
  // cache file is also read by the refresh and shows up one call later.
  auto restarted = resolver(folder_);
  EXPECT_FALSE(restarted->resolve_game_art(fish()));
  EXPECT_EQ(restarted->resolve_game_art(fish()), fish_with(kNewIcon));
  EXPECT_TRUE(server_->requests().empty());
}

// A 404 is a real answer, "no icon", and not a failure: it is stored and kept for the day, with no
// fall back to the table icon.
TEST_F(GameArt, GoneApplicationHasNoIconForADay) {
  script_record(404, "");
  auto art = resolver(folder_);
  EXPECT_FALSE(art->resolve_game_art(fish()));
  EXPECT_FALSE(art->resolve_game_art(fish()));
  // Without an icon name there is nothing to probe on the CDN.
  EXPECT_EQ(count("HEAD"), 0u);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->now_system().time_since_epoch())
          .count();
  // The file is compared byte for byte, so key order and the time in whole seconds are part of the
  // format.
  EXPECT_EQ(slurp(folder_ / (std::string(kFishId) + ".json")),
            R"({"icon":null,"checked_at":)" + std::to_string(now) + "}");
  // 86,000 s is far past the 300 s retry of a failure but still short of a day, so no second GET
  // may follow.
  clock_->advance(86'000s);
  EXPECT_FALSE(art->resolve_game_art(fish()));
  EXPECT_EQ(count("GET"), 1u);
}

TEST_F(GameArt, FailedRecordFallsBackToTheCheckedTableIcon) {
  // The record names another application: a failure; the table icon is
  // used once the CDN shows it as an image.
  script_record(200, R"({"id":"1","icon":null})");
  script_icon(kFishIcon, 200, "image/png");
  auto art = resolver(std::nullopt);
  EXPECT_FALSE(art->resolve_game_art(fish()));
  EXPECT_EQ(art->resolve_game_art(fish()), fish());
  // The probe was for the table icon, as the mismatched record gave no usable icon.
  EXPECT_EQ(count("HEAD"), 1u);
  // Retried after 300 s, not before.
  clock_->advance(299s);
  (void)art->resolve_game_art(fish());
  // At 299 s the failed lookup still holds back the next GET; the one second added below makes it
  // due.
  EXPECT_EQ(count("GET"), 1u);
  clock_->advance(1s);
  (void)art->resolve_game_art(fish());
  EXPECT_EQ(count("GET"), 2u);
}

TEST_F(GameArt, IconThatIsNotAnImageFailsTheLookup) {
  script_record(
      200, R"({"id":")" + std::string(kFishId) + R"(","icon":")" + std::string(kNewIcon) + R"("})");
  script_icon(kNewIcon, 200, "text/html");
  script_icon(kFishIcon, 404, "image/png");
  auto art = resolver(std::nullopt);
  EXPECT_FALSE(art->resolve_game_art(fish()));
  // The lookup failed; the table icon is gone from the CDN too, which is
  // an answer of its own, trusted for the rest of the day.
  EXPECT_FALSE(art->resolve_game_art(fish()));
  // One probe for the icon in the record, which came back as text/html, and one for the table
  // icon, which came back as 404.
  EXPECT_EQ(count("HEAD"), 2u);
  clock_->advance(300s);
  EXPECT_FALSE(art->resolve_game_art(fish()));
  // A plain failure would have been retried by now, as in the test above. The 404 for the table
  // icon settled the matter, so the count stays at one.
  EXPECT_EQ(count("GET"), 1u);
}

TEST_F(GameArt, RetryAfterIsClampedAndRateLimitsBlockEveryRefresh) {
  struct Row {
    std::optional<std::string> header;
    std::string body;
    std::chrono::seconds wait;
  };
  // The wait never drops below 300 s, so 5 and 12.5 are raised to it, and unreadable or absent
  // values get it too. Negative and "nan" headers give the longest wait, 31,536,000 s or 365 days.
  // The body's retry_after is used in the rows that have no header.
  const std::vector<Row> rows = {
      {"5", "", 300s},
      {"86400", "", 86'400s},
      {std::nullopt, R"({"retry_after":12.5})", 300s},
      {std::nullopt, R"({"retry_after":1000})", 1000s},
      {"-1", "", 31'536'000s},
      {"soon", "", 300s},
      {std::nullopt, "", 300s},
      {"nan", "", 31'536'000s},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rate_limit_retry(row.header, row.body), row.wait) << row.header.value_or("-");
  }

  script_record(429, "", {{"Retry-After", "86400"}});
  auto art = resolver(std::nullopt);
  EXPECT_FALSE(art->resolve_game_art(fish()));
  // Rate-limited: the table icon stands in unprobed, and no application is
  // asked until the wait is over.
  EXPECT_EQ(art->resolve_game_art(fish()), fish());
  EXPECT_EQ(count("HEAD"), 0u);
  clock_->advance(86'399s);
  // A different application, to show that the limit holds for the resolver as a whole and not just
  // for the one that received the 429.
  EXPECT_FALSE(art->resolve_game_art(art_url("42", "abcd")));
  EXPECT_EQ(server_->requests().size(), 1u);
  clock_->advance(1s);
  EXPECT_FALSE(art->resolve_game_art(art_url("42", "abcd")));
  // The wait ended at 86,400 s, so the lookup for 42 now goes out as the second request.
  EXPECT_EQ(server_->requests().size(), 2u);
}

// If a throwing refresh reported nothing, its lookup would stay marked as running and never be
// tried again.
TEST_F(GameArt, ARefreshThatThrowsStillReportsAndRefreshingGoesOn) {
  script_record(404, "");
  auto art = resolver(std::nullopt);
  fail_next_art_refresh_for_tests();
  EXPECT_FALSE(art->resolve_game_art(fish()));
  EXPECT_FALSE(art->resolve_game_art(fish()));
  // The throw came before any request, and the second resolve did not start another lookup: the
  // throw counts as a failure with the usual 300 s wait.
  EXPECT_TRUE(server_->requests().empty());
  clock_->advance(300s);
  (void)art->resolve_game_art(fish());
  EXPECT_EQ(count("GET"), 1u);
}

}  // namespace
}  // namespace torvex::discord_presence
