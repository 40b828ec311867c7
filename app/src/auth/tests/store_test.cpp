// The session's credential entry when the store fails at each step, and the
// API address rules.

#include "app/src/auth/auth_commands.h"
#include "app/src/auth/tests/auth_fixture.h"

namespace torvex::auth::testing {
namespace {

using simcred::Point;

class StoreFaults : public AuthFixture {};

// Each case breaks one step of the store and runs save, read and delete against it. An empty text
// means that the operation must succeed: a Write fault spoils only the save, while an Open fault
// spoils all three, because each has to open the store first.
TEST_F(StoreFaults, EachStepFailsWithItsPrefix) {
  struct Case {
    Point point;
    std::string description;
    std::string apply;  // apply_auth_response's text
    std::string read;   // auth_has_stored_session's text
    std::string clear;  // clear_refresh_token's text
  };
  const std::vector<Case> cases = {
      {Point::Open, "no bus", "keychain unavailable: no bus", "keychain unavailable: no bus",
       "keychain unavailable: no bus"},
      {Point::Write, "disk full", "could not save your session: disk full", "", ""},
      {Point::Read, "locked", "", "could not read your session: locked", ""},
      {Point::Delete, "denied", "", "", "could not clear your session: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // Signing in again gives each pass a session and a stored entry, which the pass before may
    // have cleared.
    auto first = sign_in(kEmail);
    // The second session belongs to another user, so the checks can tell a session that was
    // replaced from one that was kept.
    auto issued = cloud.issue_session(kOtherEmail);
    secrets.push_back(issued->access_token);
    secrets.push_back(issued->refresh_token);
    // Set only after sign_in, which needs a working store to save its own refresh token.
    simcred::fail_at(c.point, c.description);
    auto applied = auth->apply_auth_response(
        {issued->user, issued->access_token, issued->refresh_token, "Bearer", {}});
    if (c.apply.empty()) {
      EXPECT_TRUE(applied);
    } else {
      ASSERT_FALSE(applied);
      // A failed save must leave the session in memory alone, or it would no longer match the
      // stored entry.
      EXPECT_EQ(applied.error(), c.apply);
      // The old session stays whole.
      EXPECT_EQ(auth->access_token(), first.access_token);
      EXPECT_EQ(auth->cached_user()->email, kEmail);
    }
    auto has = has_stored_session(*auth);
    if (c.read.empty()) {
      // True in the Write case too: the save failed, but the entry from sign_in is still there.
      EXPECT_EQ(has, true);
    } else {
      // This tests for an error, not for a stored value of false.
      ASSERT_FALSE(has);
      EXPECT_EQ(has.error(), c.read);
    }
    auto cleared = auth->clear_refresh_token();
    if (c.clear.empty()) {
      EXPECT_TRUE(cleared);
    } else {
      ASSERT_FALSE(cleared);
      EXPECT_EQ(cleared.error(), c.clear);
    }
    simcred::clear(c.point);
  }
  // Removing what is not there is no failure.
  ASSERT_TRUE(auth->clear_refresh_token());
  EXPECT_FALSE(stored_token());
  // The entry is already gone by now, so this second removal meets an empty store.
  EXPECT_TRUE(auth->clear_refresh_token());
  EXPECT_EQ(has_stored_session(*auth), false);
}

// The 401 leads to a refresh whose new tokens cannot be saved. The request then ends with the
// store's error, and both the token in memory and the stored one are still the old pair.
TEST_F(StoreFaults, AFailedSaveDuringRenewalKeepsTheSession) {
  auto session = sign_in();
  cloud.expire_access_token(session.access_token);
  simcred::fail_at(Point::Write, "disk full");
  auto answer = get_user();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "could not save your session: disk full");
  EXPECT_EQ(auth->access_token(), session.access_token);
  EXPECT_EQ(stored_token(), session.refresh_token);
}

TEST(ApiBase, Rules) {
  log::Capture logs;
  const std::string built_in = "https://api.example.test";
  struct Case {
    const char* variable;
    std::string base;
    bool ignored_log = false;
  };
  const std::vector<Case> cases = {
      {nullptr, built_in},
      {"https://alt.example.test///", "https://alt.example.test"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:9/api/", "http://localhost:9/api"},
      {"https://alt.example.test/ ", "https://alt.example.test/ "},
      {" https://alt.example.test", " https://alt.example.test"},
      {"", built_in},
      {" \t\n", built_in},
      {"\xc2\xa0", built_in},  // no-break space only
      {"https://alt.example.test/\xff", built_in},
      {"http://10.1.2.3", built_in, true},
      {"HTTP://api.example.test/", built_in, true},
  };
  for (const auto& c : cases) {
    // The capture gathers lines over all the cases, so each one is judged by how much the count
    // grows.
    auto before = logs.find("ignoring a plain-http API address that is not on this machine").size();
    // The built-in address is passed with a slash at its end to show that the fallback is trimmed
    // too.
    EXPECT_EQ(resolve_base_url(c.variable, built_in + "/"), c.base)
        << (c.variable ? c.variable : "(unset)");
    auto after = logs.find("ignoring a plain-http API address that is not on this machine");
    EXPECT_EQ(after.size(), before + (c.ignored_log ? 1 : 0)) << c.variable;
    if (c.ignored_log) {
      EXPECT_EQ(after.back().level, log::Level::Error);
      EXPECT_EQ(
          logs.field("ignoring a plain-http API address that is not on this machine", "variable"),
          "TORVEXD_API_URL");
    }
  }
  // api_url joins without a separator.
  ::setenv("TORVEXD_API_URL", "http://127.0.0.1:1//", 1);
  // Built after the variable is set, since the address comes from the environment. Both trailing
  // slashes are dropped and the path supplies the only one.
  AuthState state(AuthOptions{});
  EXPECT_EQ(state.api_url("/v1/me"), "http://127.0.0.1:1/v1/me");
}

}  // namespace
}  // namespace torvex::auth::testing
