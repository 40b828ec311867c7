// One renewal for many refused requests, session restore, and the session
// generation that keeps a late answer from overwriting a newer session.

#include "app/src/auth/auth_commands.h"
#include "app/src/auth/tests/auth_fixture.h"

namespace torvex::auth::testing {
namespace {

// The assertion in await_held leaves only that helper when it fails; the test that called it
// carries on.
class Renewal : public AuthFixture {
 protected:
  /// Waits until the fake holds `n` answers.
  void await_held(std::size_t n) { ASSERT_TRUE(server.wait_held(n, 10s)) << server.held(); }
};

// Every caller is refused with a 401 while the single renewal is held at the service. Once it is
// released, all of them repeat their request with the new token.
TEST_F(Renewal, OneRefreshServesEveryRefusedRequest) {
  // Both counts exceed the runtime's two workers, so a caller that blocked its worker while
  // waiting would stall the others.
  for (int callers : {8, 50}) {
    SCOPED_TRACE(callers);
    server.reset();
    auto session = sign_in();
    // Expired at the service only: the client still holds the token as good, so each request goes
    // out with it and earns a 401.
    cloud.expire_access_token(session.access_token);
    cloud.hold("POST", "/v1/auth/refresh", true);
    std::vector<std::future<std::expected<records::UserResponse, RequestError>>> answers;
    for (int i = 0; i < callers; ++i) answers.push_back(start_get_user());
    await_held(1);
    // One GET per caller plus the one renewal: 9 requests for 8 callers, 51 for 50.
    ASSERT_TRUE(server.wait_requests(callers + 1, 10s));
    // The waiters left continuations, not blocked workers: the two workers
    // still run other work.
    std::promise<void> greeted;
    auto greet = greeted.get_future();
    runtime.spawn([&] { greeted.set_value(); });
    EXPECT_EQ(greet.wait_for(2s), std::future_status::ready);

    cloud.hold("POST", "/v1/auth/refresh", false);
    server.release();
    for (auto& a : answers) {
      auto user = wait_for(a);
      ASSERT_TRUE(user) << user.error().message;
      EXPECT_EQ(user->email, kEmail);
    }
    EXPECT_EQ(count("POST", "/v1/auth/refresh"), 1u);
    // Each caller sends its GET twice, once refused and once repeated: 16 for 8 callers, 100 for
    // 50.
    EXPECT_EQ(count("GET", "/v1/me"), static_cast<std::size_t>(2 * callers));
    for (const auto& r : server.requests()) {
      if (r.path != "/v1/auth/refresh") continue;
      // The renewal carries the old refresh token in its body and goes out without the bearer
      // header.
      EXPECT_EQ(r.body, R"({"refresh_token":")" + session.refresh_token + R"("})");
      EXPECT_FALSE(r.header("Authorization"));
    }
    // The rotated token is the one stored, and the service takes it.
    auto stored = stored_token();
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, session.refresh_token);
    EXPECT_TRUE(cloud.refresh_token_live(*stored));
    // The renewal produced tokens that sign_in never saw, so they are added here for the log check
    // in TearDown.
    secrets.push_back(*stored);
    secrets.push_back(*auth->access_token());
  }
}

// A 401 on the renewal itself ends the session in memory and in the store. The request that ran
// into it reports an expired session, while the next one finds none and gets a different text.
TEST_F(Renewal, ARejectedRefreshTokenSignsOut) {
  sign_in();
  cloud.answer_status("GET", "/v1/me", 401, "");
  cloud.answer_status("POST", "/v1/auth/refresh", 401, R"({"error":"invalid refresh token"})");
  auto answer = get_user();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Your session has expired. Please sign in again.");
  EXPECT_FALSE(auth->access_token());
  EXPECT_FALSE(stored_token());
  EXPECT_EQ(logs.find("refresh token was rejected; cleared local session").size(), 1u);
  auto after = get_user();
  EXPECT_EQ(after.error().message, "You're not signed in.");
}

// Two restores overlap on one stored token. The service rotates that token when it is used, so a
// second exchange would send one already spent; the later caller takes the first one's user
// instead.
TEST_F(Renewal, RestoreSharesOneRefresh) {
  stored_session();
  cloud.hold("POST", "/v1/auth/refresh", true);
  auto first = start_restore();
  auto second = start_restore();
  await_held(1);
  cloud.hold("POST", "/v1/auth/refresh", false);
  server.release();
  auto a = wait_for(first);
  auto b = wait_for(second);
  ASSERT_TRUE(a && *a) << (a ? "none" : a.error());
  ASSERT_TRUE(b && *b) << (b ? "none" : b.error());
  EXPECT_EQ(**a, **b);
  EXPECT_EQ((*a)->email, kEmail);
  EXPECT_EQ(count("POST", "/v1/auth/refresh"), 1u);
  secrets.push_back(*auth->access_token());
  secrets.push_back(*stored_token());
  EXPECT_EQ(logs.find("auth restore reused user restored by another caller").size(), 1u);

  // Signed in now: answered from memory.
  auto again = start_restore();
  auto c = wait_for(again);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(count("POST", "/v1/auth/refresh"), 1u);
}

// The steps build on each other: the token stored for the failing service is the one refused at
// the end.
TEST_F(Renewal, RestoreOutcomes) {
  // Nothing stored: none, no request, no warning.
  auto nothing = start_restore();
  auto none = wait_for(nothing);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(server.requests().empty());

  // The service fails: its text, the token kept for a retry.
  store_token("rt_kept_for_retry");
  cloud.answer_status("POST", "/v1/auth/refresh", 503, "");
  ::testing::internal::CaptureStderr();
  auto down = start_restore();
  auto failed = wait_for(down);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Torvexd's servers hit a problem. Try again in a moment.");
  // A 503 says nothing about the token, so it stays for a later attempt; only a refusal removes
  // it.
  EXPECT_EQ(stored_token(), "rt_kept_for_retry");
  EXPECT_EQ(has_stored_session(*auth), true);

  // Refused: none, and the entry is gone.
  server.reset();
  auto refused = start_restore();
  auto gone = wait_for(refused);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(stored_token());
  EXPECT_EQ(has_stored_session(*auth), false);
  EXPECT_EQ(
      logs.find("stored refresh token was rejected during restore; cleared local session").size(),
      1u);
}

// The sign-out happens while the restore's answer is held, so the answer belongs to a session
// generation that has passed. The restore then reports no user, not an error.
TEST_F(Renewal, ARestoreHeldAcrossSignOutStoresNothing) {
  auto issued = stored_session();
  cloud.hold("POST", "/v1/auth/refresh", true);
  auto restoring = start_restore();
  await_held(1);
  // Clears the session in memory but leaves the credential store alone, which is why the issued
  // token is still expected there at the end.
  auth->clear_session();
  server.release();
  auto restored = wait_for(restoring);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored);
  EXPECT_FALSE(auth->access_token());
  // The token the service rotated is not stored over the old one.
  EXPECT_EQ(stored_token(), issued.refresh_token);
}

// A's renewal is under way when B signs in. Its late answer must replace neither B's tokens nor
// B's user, and the waiting request is repeated under B.
TEST_F(Renewal, ARefreshHeldAcrossAnotherSignInKeepsTheNewSession) {
  auto a = sign_in(kEmail);
  cloud.expire_access_token(a.access_token);
  cloud.hold("POST", "/v1/auth/refresh", true);
  auto request = start_get_user();
  await_held(1);
  auto b = sign_in(kOtherEmail);
  cloud.hold("POST", "/v1/auth/refresh", false);
  server.release();
  auto answer = wait_for(request);
  // The retry went out with B's token.
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->email, kOtherEmail);
  EXPECT_EQ(auth->access_token(), b.access_token);
  EXPECT_EQ(auth->cached_user()->email, kOtherEmail);
  EXPECT_EQ(stored_token(), b.refresh_token);
}

// A sign-in that lands while a restore or a refresh reads the keyring is the
// session from then on: nothing exchanges its fresh token again.
TEST_F(Renewal, ASignInDuringTheKeyringReadStands) {
  for (bool restoring : {true, false}) {
    SCOPED_TRACE(restoring ? "restore" : "refresh");
    server.reset();
    fakes::FakeCloud::Session a;
    // A restore only reads the store when nobody is signed in, so memory is emptied first and just
    // the refresh token is put back.
    if (restoring) {
      auth->clear_session();
      a = stored_session();
    } else {
      a = sign_in(kEmail);
      cloud.expire_access_token(a.access_token);
    }
    fakes::FakeCloud::Session b;
    // The hook runs the sign-in right before the store is read, hitting a gap that timing alone
    // would seldom hit. It is set after session A is ready, and b is read only once the answer is
    // in.
    simcred::before(simcred::Point::Read, [&] { b = sign_in(kOtherEmail); });
    if (restoring) {
      auto restoring_now = start_restore();
      auto restored = wait_for(restoring_now);
      ASSERT_TRUE(restored && *restored) << (restored ? "none" : restored.error());
      EXPECT_EQ((*restored)->email, kOtherEmail);
    } else {
      auto answer = get_user();
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->email, kOtherEmail);
    }
    // No renewal at all: the restore answers with B's user, and the refused request is repeated
    // with B's access token.
    EXPECT_EQ(count("POST", "/v1/auth/refresh"), 0u);
    EXPECT_EQ(auth->access_token(), b.access_token);
    EXPECT_EQ(stored_token(), b.refresh_token);
  }
}

TEST_F(Renewal, AStaleSetUserChangesNothing) {
  auto a = sign_in(kEmail);
  // Taken before the second sign-in, so it names a session that is over by the time set_user gets
  // it.
  std::uint64_t started = auth->session_generation();
  auto stale = a.user;
  stale.email = "stale@example.test";
  sign_in(kOtherEmail);
  auto applied = auth->set_user(stale, started);
  ASSERT_TRUE(applied);
  // Success holding false: a stale user is quietly ignored, not reported as an error.
  EXPECT_FALSE(*applied);
  EXPECT_EQ(auth->cached_user()->email, kOtherEmail);

  auto fresh = *auth->cached_user();
  fresh.bytes_used = 42;
  EXPECT_EQ(auth->set_user(fresh, auth->session_generation()), true);
  EXPECT_EQ(auth->cached_user()->bytes_used, 42);
  auth->clear_session();
  // The generation passed is the current one, so what refuses the user here is that nobody is
  // signed in.
  EXPECT_EQ(auth->set_user(fresh, auth->session_generation()), false);
  EXPECT_FALSE(auth->cached_user());
}

}  // namespace
}  // namespace torvex::auth::testing
