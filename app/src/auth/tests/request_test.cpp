// The authorised request path against the stand-in service: what is sent,
// the texts of every kind of refusal, renewal on 401 and the upgrade gate.

#include <unistd.h>

#include <filesystem>

#include "app/src/auth/tests/auth_fixture.h"
#include "app/src/commands/core.h"
#include "core/src/json/codec.h"
#include "tests/support/closed_port.h"

namespace torvex::auth::testing {
namespace {

class RequestPath : public AuthFixture {};

// sign_in reaches the server with no request of its own, so the four recorded ones all come from
// the two get_user calls: GET 200, then GET 401, the refresh, and the repeated GET.
TEST_F(RequestPath, EveryRequestCarriesTheVersionAndTheTokenOnTheJoinedPath) {
  make_auth(server.url("///"));
  // All three trailing slashes are trimmed from the base, so a path that starts with a slash joins
  // with exactly one.
  EXPECT_EQ(auth->base_url(), server.url());
  auto session = sign_in();
  auto user = get_user();
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(user->email, kEmail);
  EXPECT_EQ(auth->cached_user()->email, kEmail);

  cloud.expire_access_token(session.access_token);
  ASSERT_TRUE(get_user());  // 401, refresh, 200
  auto requests = server.requests();
  // An ASSERT rather than an EXPECT, since the fixed indexes below would read past the end of a
  // shorter list.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-torvex-client-version"), "0.8.0") << r.path;
  }
  EXPECT_EQ(requests[0].path, "/v1/me");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + session.access_token);
  EXPECT_EQ(requests[2].path, "/v1/auth/refresh");
  // The repeated request must carry the token auth holds after the renewal. Sending the expired
  // one again would only earn another 401.
  EXPECT_EQ(requests[3].header("Authorization"), "Bearer " + *auth->access_token());
  secrets.push_back(*auth->access_token());
  secrets.push_back(*stored_token());
}

// Without sign_in the call is refused locally, before any connection, so the request list stays
// empty.
TEST_F(RequestPath, SignedOutSendsNothing) {
  auto answer = get_user();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "You're not signed in.");
  EXPECT_TRUE(server.requests().empty());
}

// Each case scripts one answer to GET /v1/me and checks three things together: the text for the
// user, the status on the error and the line on stderr. One session serves the whole loop, so a
// refusal that dropped it would make the following cases fail with the signed-out text.
TEST_F(RequestPath, RefusalsBecomeTheirTexts) {
  sign_in();
  struct Case {
    fakes::Answer answer;
    std::string text;  // a trailing "…" matches any rest
    std::optional<int> status;
  };
  // A 200 whose body breaks off early has to be refused like one with broken JSON, not taken as a
  // user.
  fakes::Answer cut =
      json_answer(200, R"({"id":"0190c0de-0000-7000-8000-000000000000","email":"x"})");
  cut.cut_after = 10;
  // A 400 shows the server's own words without the "invalid request: " prefix: "invalid request:
  // x" gives "x", and a bare prefix gives an empty text. An error that is present but empty stays
  // empty, while a body with no readable error gets a fixed text. The 418 body has characters
  // after its JSON object, so it counts as unreadable. A 409 ignores the server's "taken". An
  // unreadable 200 carries no status, because the status itself was no refusal.
  const std::vector<Case> cases = {
      {json_answer(400, R"({"error":"invalid request: x"})"), "x", 400},
      {json_answer(400, R"({"error":"invalid request: "})"), "", 400},
      {json_answer(400, ""), "Please check your details and try again.", 400},
      {json_answer(403, R"({"error":""})"), "", 403},
      {json_answer(404, "<html>gone</html>"), "Something went wrong. Try again.", 404},
      {json_answer(409, R"({"error":"taken"})"),
       "That email is already registered. Try signing in instead.", 409},
      {json_answer(418, R"({"error":"short and stout"} trailing)"),
       "Something went wrong. Try again.", 418},
      {json_answer(503, R"({"error":"down"})"),
       "Torvexd's servers hit a problem. Try again in a moment.", 503},
      {json_answer(200, "null"), "unexpected response from server: …", std::nullopt},
      {json_answer(200, R"({"id":"0190c0de-0000-7000-8000)"), "unexpected response from server: …",
       std::nullopt},
      {cut, "unexpected response from server: …", std::nullopt},
  };
  for (const auto& c : cases) {
    server.script(fakes::Rule{"GET", "/v1/me", {c.answer}, false});
    ::testing::internal::CaptureStderr();
    auto answer = get_user();
    // The capture ends before the first ASSERT. A failed ASSERT returns from the test, and gtest
    // allows only one stderr capture at a time, so one left open would break the next.
    std::string err = ::testing::internal::GetCapturedStderr();
    // The bearer token must not show up in what a refusal prints.
    EXPECT_EQ(err.find(*auth->access_token()), std::string::npos) << err;
    ASSERT_FALSE(answer) << c.answer.status;
    const std::string& got = answer.error().message;
    if (c.text.ends_with("…")) {
      // The ellipsis is one character but several bytes in UTF-8, so its length is measured rather
      // than taken as 1. The size check below also demands some detail after the prefix.
      std::string head = c.text.substr(0, c.text.size() - std::string_view("…").size());
      EXPECT_TRUE(got.starts_with(head) && got.size() > head.size()) << got;
    } else {
      EXPECT_EQ(got, c.text) << c.answer.status << " " << c.answer.body;
    }
    EXPECT_EQ(answer.error().status, c.status) << got;
    // Tested before the general branch, because 503 is also at least 400 and server errors have a
    // line of their own.
    if (c.answer.status == 503) {
      EXPECT_TRUE(has_line_starting(err,
                                    "cloud API server error; method=GET; path=/v1/me; status=503 "
                                    "Service Unavailable; server_msg="))
          << err;
    } else if (c.answer.status >= 400) {
      EXPECT_TRUE(has_line_starting(err, "cloud API error; method=GET; path=/v1/me; status="))
          << err;
    }
  }
  // The session survives every refusal but a second 401.
  EXPECT_TRUE(auth->access_token());

  auto server_errors = logs.find("cloud API returned a server error");
  // Of the eight answers at 400 or above only the 503 is a server error. The other seven are
  // counted at the end of the test.
  ASSERT_EQ(server_errors.size(), 1u);
  EXPECT_EQ(server_errors[0].level, log::Level::Error);
  std::vector<std::string> names;
  for (const auto& f : server_errors[0].fields) names.push_back(f.name);
  // Comparing whole vectors fixes the order of the log fields as well as their names.
  EXPECT_EQ(names,
            (std::vector<std::string>{"method", "path", "status", "server_msg", "response_body"}));
  EXPECT_EQ(logs.field("cloud API returned a server error", "status"), "503 Service Unavailable");
  // A message that was found is logged as Some with quotes; the empty 500 body in UpgradeGate
  // gives None instead.
  EXPECT_EQ(logs.field("cloud API returned a server error", "server_msg"), "Some(\"down\")");
  EXPECT_EQ(logs.find("cloud API returned an error").size(), 7u);
}

// Three ways to get no usable answer, each with its own text: a refused connection, a failed TLS
// handshake and a timeout. sign_in follows each make_auth, since without a session get_user would
// stop at the signed-out text and not try the network.
TEST_F(RequestPath, NoAnswerTexts) {
  make_auth("http://127.0.0.1:" + std::to_string(test_support::closed_port()));
  sign_in();
  auto refused = get_user();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Couldn't reach Torvexd's servers. Check your connection and try again.");

  // A certificate this machine does not trust.
  auto dir =
      std::filesystem::temp_directory_path() / ("torvex-auth-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto [cert, key] = fakes::make_self_signed(dir.string());
  fakes::FakeServer tls(fakes::FakeOptions{cert, key});
  make_auth(tls.url());
  sign_in();
  auto untrusted = get_user();
  // Removed before the ASSERT, so a failed check does not leave the certificate and key behind.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message.starts_with("Network error: "))
      << untrusted.error().message;
  // The handshake fails before any HTTP is sent, so the bearer token does not reach the untrusted
  // server.
  EXPECT_TRUE(tls.requests().empty());

  make_auth(server.url(), 1s);
  sign_in();
  fakes::Answer silent;
  silent.silent = true;
  server.script(fakes::Rule{"GET", "/v1/me", {silent}, false});
  auto started = std::chrono::steady_clock::now();
  auto late = get_user();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message,
            "The server took too long to respond. Check your connection and try again.");
  // The limit is 1 s, so a second full wait after the first would reach 2 s and fail here.
  EXPECT_LT(took, 2s);
}

TEST_F(RequestPath, SecondRefusalAfterRenewalEndsTheRequest) {
  auto session = sign_in();
  // The rule answers every GET /v1/me with 401, so even the renewed token is refused.
  cloud.answer_status("GET", "/v1/me", 401, R"({"error":"nope"})");
  auto answer = get_user();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Your session has expired. Please sign in again.");
  EXPECT_EQ(answer.error().status, 401);
  // The first GET, the refresh and one repeated GET. A fourth request would mean that the second
  // 401 started another renewal.
  EXPECT_EQ(server.requests().size(), 3u);
  // The renewal itself went through; the session stays.
  EXPECT_TRUE(auth->access_token());
  EXPECT_NE(*auth->access_token(), session.access_token);
  secrets.push_back(*auth->access_token());
  secrets.push_back(*stored_token());

  // Without a stored refresh token the first 401 ends it.
  server.reset();
  // auth still holds its access token, so one request does go out. With no refresh token to read,
  // its 401 cannot lead to a renewal, which is why one request is expected below instead of three.
  simcred::use_memory();
  cloud.answer_status("GET", "/v1/me", 401, "");
  auto lone = get_user();
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().message, "Your session has expired. Please sign in again.");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RequestPath, UpgradeGate) {
  sign_in();
  // A lambda, so that each call reads the gate afresh from auth.
  auto status = [&] { return *json::to_text(commands::upgrade_status(*auth)); };
  EXPECT_EQ(status(), R"({"required":false,"minimumVersion":null,"currentVersion":"0.8.0"})");
  server.script(
      fakes::Rule{"GET", "/v1/me", {json_answer(426, R"({"minimum_version":"0.9.0"})")}, false});
  auto gated = get_user();
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().message, "upgrade_required");
  EXPECT_EQ(status(), R"({"required":true,"minimumVersion":"0.9.0","currentVersion":"0.8.0"})");
  // A 426 without a minimum version still closes the gate, and it replaces the earlier 0.9.0 with
  // null instead of keeping it.
  server.script(fakes::Rule{"GET", "/v1/me", {json_answer(426, "{}")}, false});
  ASSERT_FALSE(get_user());
  EXPECT_EQ(status(), R"({"required":true,"minimumVersion":null,"currentVersion":"0.8.0"})");
  EXPECT_EQ(logs.find("cloud API rejected this client build as too old (426)").size(), 2u);

  // A 426 to the renewal keeps the session and the stored token.
  auto token = auth->access_token();
  auto stored = stored_token();
  // Two rules make one chain: the 401 to the GET starts the renewal, and the 426 answers that
  // renewal.
  server.script(fakes::Rule{"GET", "/v1/me", {json_answer(401, "")}, false});
  server.script(fakes::Rule{
      "POST", "/v1/auth/refresh", {json_answer(426, R"({"minimum_version":"1.0.0"})")}, false});
  auto refused = get_user();
  ASSERT_FALSE(refused);
  // The caller gets the renewal's own refusal, not the text for an expired session.
  EXPECT_EQ(refused.error().message, "upgrade_required");
  EXPECT_EQ(auth->access_token(), token);
  EXPECT_EQ(stored_token(), stored);
  // A 426 to the renewal updates the minimum version just as one to the request does, here from
  // null to 1.0.0.
  EXPECT_EQ(auth->minimum_version(), "1.0.0");

  // So does a server error of the renewal.
  server.script(fakes::Rule{"GET", "/v1/me", {json_answer(401, "")}, false});
  server.script(fakes::Rule{"POST", "/v1/auth/refresh", {json_answer(500, "")}, false});
  ::testing::internal::CaptureStderr();
  auto failed = get_user();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Torvexd's servers hit a problem. Try again in a moment.");
  // The line names the POST to the refresh path, which failed, and not the GET the caller asked
  // for.
  EXPECT_TRUE(has_line_starting(err,
                                "cloud API server error; method=POST; path=/v1/auth/refresh; "
                                "status=500 Internal Server Error; server_msg=None; body="))
      << err;
  EXPECT_EQ(auth->access_token(), token);
  EXPECT_EQ(stored_token(), stored);
}

}  // namespace
}  // namespace torvex::auth::testing
