// The request path against a service that answers badly: answers far past
// their kind's size, huge error bodies, and tokens that could break the
// headers they are sent back in.

#include <sys/resource.h>

#include "app/src/auth/tests/auth_fixture.h"
#include "core/src/json/codec.h"
#include "core/src/json/writer.h"

namespace torvex::auth::testing::hostile {
namespace {

class HostileService : public AuthFixture {};

// Gives the fake a body size instead of a body text, so a test can ask for an answer of more than
// a gigabyte without building it.
fakes::Answer generated_answer(int status, std::uint64_t bytes) {
  fakes::Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.generated = bytes;
  return a;
}

// The highest resident size the process has reached, in KiB on Linux. It never falls, so a
// difference of two readings shows a new peak even if the memory has since been freed.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Each case ends in the same error text, whether the oversized body answers the request itself or
// the renewal that a 401 sets off.
TEST_F(HostileService, AnswersPastTheirCapAreUnexpectedAndNeverHeldWhole) {
  sign_in();
  // Read after sign-in, so the cost of setting up the fixture is not counted.
  const long before = peak_rss_kib();
  struct Case {
    std::string name;
    std::vector<fakes::Rule> rules;
  };
  const std::uint64_t huge = 1536ULL * 1024 * 1024;
  const std::vector<Case> cases = {
      {"a 1.5 GiB answer", {fakes::Rule{"GET", "/v1/me", {generated_answer(200, huge)}, false}}},
      {"just past the cap",
       {fakes::Rule{"GET", "/v1/me", {generated_answer(200, kJsonAnswerCap + 1)}, false}}},
      {"an endless renewal after a 401",
       {fakes::Rule{"GET", "/v1/me", {json_answer(401, "{}")}, false},
        fakes::Rule{"POST", "/v1/auth/refresh", {generated_answer(200, huge)}, false}}},
  };
  for (const auto& c : cases) {
    // Drops the rules of the case before, so a leftover answer cannot serve this one.
    server.reset();
    for (const auto& rule : c.rules) server.script(rule);
    ::testing::internal::CaptureStderr();
    auto answer = get_user();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(answer) << c.name;
    EXPECT_TRUE(answer.error().message.starts_with("unexpected response from server: "))
        << c.name << ": " << answer.error().message;
  }
  // The allowed growth is 102,400 KiB, or 100 MiB, across all cases. Holding one 1.5 GiB body
  // whole would exceed it about fifteen times.
  EXPECT_LT(peak_rss_kib() - before, 100 * 1024);
}

// Covers both kinds of refusal: a 400 whose own message is shown to the user but cut, and a 503
// whose body is replaced by a fixed text and goes to the log only as a prefix.
TEST_F(HostileService, ErrorBodiesReachTheLogAndThePageBounded) {
  sign_in();
  const std::string long_message(2 * 1024 * 1024, 'm');
  server.script(fakes::Rule{
      "GET", "/v1/me", {json_answer(400, R"({"error":")" + long_message + R"("})")}, false});
  ::testing::internal::CaptureStderr();
  auto answer = get_user();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(answer);
  EXPECT_LE(answer.error().message.size(), kShownMessageCap + 64);
  EXPECT_TRUE(answer.error().message.starts_with("mmmm"));
  EXPECT_LT(err.size(), 4 * 1024u);

  server.script(fakes::Rule{"GET", "/v1/me", {generated_answer(503, 6 * 1024 * 1024)}, false});
  ::testing::internal::CaptureStderr();
  answer = get_user();
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Torvexd's servers hit a problem. Try again in a moment.");
  EXPECT_LT(err.size(), 4 * 1024u);
  auto body = logs.field("cloud API returned a server error", "response_body");
  ASSERT_TRUE(body);
  // Escaping can lengthen the logged prefix, hence the factor of four: 4 * 512 + 64 allows 2112
  // bytes, against a body of 6 MiB.
  EXPECT_LT(body->size(), 4 * kLoggedBodyPrefix + 64);  // escaped for the log
  EXPECT_NE(body->find("bytes)"), std::string::npos) << *body;
}

TEST_F(HostileService, TokensThatCouldBreakAHeaderAreRefused) {
  // Signed in once for all cases, so a refused renewal must also keep the session: were it
  // cleared, the next case would fail with the text for not being signed in.
  auto session = sign_in();
  struct Case {
    std::string name;
    std::string access;
    std::string refresh;
  };
  // The NUL case passes its length of 7, because a string built from the bare literal would end
  // after "abc" and be an ordinary token.
  const std::vector<Case> cases = {
      {"CR LF in the access token", "abc\r\nX-Injected: 1", "r1"},
      {"NUL in the access token", std::string("abc\0def", 7), "r1"},
      {"a 10 MB access token", std::string(10'000'000, 'a'), "r1"},
      {"an empty access token", "", "r1"},
      {"a space in the refresh token", "a1", "r 1"},
  };
  for (const auto& c : cases) {
    auto user = json::to_text(session.user);
    auto expires = json::to_text(json::TimeTuple::from_unix_millis(1'900'000'000'000));
    ASSERT_TRUE(user && expires);
    std::string body = "{\"user\":" + *user + ",\"access_token\":";
    // Escaping turns CR, LF and NUL into valid JSON, and the user and expiry are well formed too.
    // The answer therefore parses, and the token is the only thing left to refuse.
    json::append_escaped(body, c.access);
    body += ",\"refresh_token\":";
    json::append_escaped(body, c.refresh);
    body += ",\"token_type\":\"Bearer\",\"expires_at\":" + *expires + "}";
    server.reset();
    server.script(fakes::Rule{"GET", "/v1/me", {json_answer(401, "{}")}, false});
    server.script(fakes::Rule{"POST", "/v1/auth/refresh", {json_answer(200, body)}, false});
    auto answer = get_user();
    ASSERT_FALSE(answer) << c.name;
    EXPECT_TRUE(answer.error().message.starts_with("unexpected response from server"))
        << c.name << ": " << answer.error().message;
    // The renewal's token must not have been adopted on the way to the error.
    EXPECT_NE(auth->access_token(), c.access) << c.name;
  }
  // A well-formed token of the service's alphabet is taken.
  EXPECT_TRUE(plausible_token("eyJhbGciOi.J9-_~+/abc=="));
}

}  // namespace
}  // namespace torvex::auth::testing::hostile
