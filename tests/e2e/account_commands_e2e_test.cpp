// The account commands over the bridge against the stand-in cloud service
// and a private keyring: e-mail sign-in, browser sign-in and its pending
// flow, linked accounts, the account's standing, restore and sign-out.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "app/src/bridge/tests/http_client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/fakes/cloud_service/cloud_model.h"
#include "tests/support/private_keyring.h"

namespace torvex::e2e {
namespace {

// Drives the built program through its bridge, with a fake cloud service behind it and a private
// keyring under its home. The fixture ties these together through the environment map, and start()
// must run before call() or callback_after(), because both use the port and token it stores. A
// sign-in link reaches the running program through a second, short-lived process, and its effect
// is read back from an event socket. After stop() the tests search the output and the files left
// in the home for secrets. Both tests are one long scenario, so later steps depend on the state
// that earlier ones left.
constexpr std::string_view kAccountTarget = "refresh_token.app.torvexd.desktop";
constexpr std::string_view kNewPassword = "correct horse battery";
// Expected both when no sign-in was started and when one has already finished, and compared as the
// whole body, so a change of wording in the program shows up here.
constexpr std::string_view kNoFlowText =
    "No sign-in is waiting for this link. Start signing in again.";

// Whether `text` holds a token of the fake's shape: the prefix, then 32 hex.
bool holds_token(std::string_view text, std::string_view prefix) {
  // After a failed candidate the search moves on by one character, so a prefix followed by other
  // text does not hide a later token. In "rt_seed rt_" plus 32 hex digits, the first hit fails at
  // "s" and the second one matches.
  for (auto at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    std::string_view rest = text.substr(at + prefix.size(), 32);
    // The length is checked because substr() near the end returns a shorter piece: "rt_ab" leaves
    // "ab", which is all hex but no token. A longer run of hex still matches, as only the first 32
    // characters are looked at.
    if (rest.size() == 32 && rest.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The next sign-in callback event, or "" once `within` passed without one.
std::string next_callback(bridge::testing::EventsSocket& events,
                          std::chrono::milliseconds within = std::chrono::seconds(5)) {
  // One deadline covers the whole wait, so unrelated events use it up instead of restarting it.
  // With 5 s given and another event after 3 s, the next read gets about 2 s.
  auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left already counts as expired and
    // next() is not asked to wait for zero or negative time.
    if (left.count() <= 0) return "";
    std::string message = events.next(left);
    if (message.empty()) return "";
    if (message.find("torvex://oauth-callback") != std::string::npos) return message;
  }
}

struct Answer {
  long status = 0;
  std::string body;
  // Only 200 counts as success, and the initial 0 keeps a default Answer from passing.
  bool ok() const { return status == 200; }
};

class AccountCommands : public ::testing::Test {
 protected:
  // Only the environment is prepared here. The program is not started yet, so a test can first
  // create accounts in the fake or choose the start arguments.
  void SetUp() override {
    ASSERT_TRUE(keyring.ready()) << keyring.error();
    env = keyring.environment();
    env["TORVEXD_API_URL"] = server.url();
  }

  void start(std::vector<std::string> args = {}) {
    // emplace() replaces the Desktop of an earlier run while home, env and the fake stay, which is
    // what lets a second start() find the session the first one stored.
    desktop.emplace(home, env, std::move(args));
    auto bridge = desktop->wait_for_bridge();
    ASSERT_TRUE(bridge) << desktop->output();
    // Overwritten on each start, so that call() and the event sockets address the current process.
    info = *bridge;
  }

  // A clean exit: an instrumented build's leak report would end it otherwise.
  void stop() {
    // The Desktop object stays in place after the exit, so everything_written() can still read its
    // output.
    desktop->signal(SIGTERM);
    auto ended = desktop->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0) << desktop->output();
  }

  // Blocks until the command has answered. A refused command carries its message as plain text in
  // the body, while a successful one carries JSON such as null or false, so tests can compare
  // whole bodies.
  Answer call(std::string_view name, std::string_view body = "{}") {
    auto r = bridge::testing::ipc(info.port, info.token, name, body);
    return {r.status, r.body};
  }

  // A second start handing the running one `link`.
  void second_start(const std::string& link) {
    // The second process shares the home and the environment, so it meets the running one. Waiting
    // for its exit keeps several links in the order in which they were given.
    Desktop second(home, env, {link});
    auto ended = second.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0) << second.output();
  }

  // The sign-in callback event a second start with `link` causes, or "".
  // A socket whose wait timed out is not read again, so each gets its own.
  std::string callback_after(std::initializer_list<std::string> links,
                             std::chrono::milliseconds within = std::chrono::seconds(5)) {
    // Connected before the first link is sent, so an event that comes at once is not missed.
    bridge::testing::EventsSocket events(info.port, info.token);
    for (const auto& link : links) second_start(link);
    // Returns the first callback that follows. When several links are all expected to be dropped,
    // a single "" covers every one of them.
    return next_callback(events, within);
  }

  // The path is compared without its query, which tests read separately. The matches are copies,
  // so a result already taken does not grow with later requests.
  std::vector<fakes::FakeRequest> requests_to(std::string_view method, std::string_view path) {
    std::vector<fakes::FakeRequest> out;
    for (auto& r : server.requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

  // Every request the fake has seen, a line each, for a failure's message.
  std::string request_lines() {
    std::string out;
    for (const auto& r : server.requests()) out += r.method + " " + r.path + "\n";
    return out;
  }

  // Counts the quoted operation name in the trace. The result is a running total, so the test
  // expects 0, then 1, then 2 rather than a count for each step.
  std::size_t opened() {
    std::string trace = read_file(home.trace_file());
    std::size_t count = 0;
    for (auto at = trace.find("\"open-url\""); at != std::string::npos;
         at = trace.find("\"open-url\"", at + 1)) {
      ++count;
    }
    return count;
  }

  // Everything the program wrote: its output and every file of the home.
  std::string everything_written() {
    // This is the output of the latest start only, since start() replaces the Desktop. Files that
    // an earlier run left in the home are still covered below.
    std::string all = desktop ? desktop->output() : "";
    for (const auto& f : std::filesystem::recursive_directory_iterator(home.root())) {
      if (!f.is_regular_file()) continue;
      if (f.path().filename() == "trace.jsonl") continue;  // holds the opened address
      // The private keyring lives under this home and is where the session token is meant to be
      // stored, so its files are left out of the search.
      if (f.path().string().find("keyrings") != std::string::npos) continue;
      all += read_file(f.path());
    }
    return all;
  }

  // The order matters: keyring is built from home.root() and cloud from server. Destruction runs
  // the other way, so the Desktop goes before the fake service, the keyring and the home it uses.
  TempHome home;
  test_support::PrivateKeyring keyring{home.root()};
  fakes::FakeServer server;
  fakes::FakeCloud cloud{server};
  std::map<std::string, std::string> env;
  std::optional<Desktop> desktop;
  BridgeInfo info;
};

// The steps build on each other: linking and the account's standing need the session from
// registration, and the stray link is tested only after the linking flow has been used up.
TEST_F(AccountCommands, SignInLinkAndAccountOverOneStart) {
  start();
  // Sign-in callbacks wait for the interface's ui_ready, so without this call the callback_after()
  // checks below would hear nothing.
  ASSERT_TRUE(call("ui_ready").ok());

  // Registration: the address normalised, the password as typed.
  auto registered =
      call("auth_register", R"({"email":"  New@Example.COM ","password":"correct horse battery"})");
  ASSERT_TRUE(registered.ok()) << registered.body;
  EXPECT_NE(registered.body.find("\"email\":\"new@example.com\""), std::string::npos);
  // Even a field name containing "token" would fail here: the page is told who signed in, not with
  // what.
  EXPECT_EQ(registered.body.find("token"), std::string::npos) << registered.body;
  auto sent = requests_to("POST", "/v1/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      R"({"email":"new@example.com","password":"correct horse battery","device_name":"Torvexd Desktop"})");
  EXPECT_EQ(
      call("auth_register", R"({"email":"new@example.com","password":"correct horse battery"})")
          .body,
      "That email is already registered. Try signing in instead.");
  EXPECT_EQ(call("auth_login", R"({"email":"new@example.com","password":"wrong password!"})").body,
            "Incorrect email or password.");
  // Neither the taken address nor the wrong password may set off a token renewal.
  EXPECT_TRUE(requests_to("POST", "/v1/auth/refresh").empty())
      << request_lines() << desktop->output();
  // Taken before the bad input below, so the later comparison proves that these calls were refused
  // without a request to the service.
  std::size_t before = server.requests().size();
  EXPECT_EQ(call("auth_login", R"({"email":"new@example.com","password":""})").body,
            "password is required");
  EXPECT_EQ(call("auth_register", R"({"email":"a@bc","password":"x"})").body,
            "a valid email address is required");

  // The provider rule comes first; nothing is sent or opened.
  for (auto* provider : {"Steam", " steam", "DISCORD", ""}) {
    // Provider names have to match exactly. A capital letter, a leading space or an empty name is
    // refused, where an e-mail address would be trimmed.
    std::string args = std::string(R"({"provider":")") + provider + "\"}";
    EXPECT_EQ(call("auth_oauth_start", args).body, "Unsupported sign-in provider.");
    EXPECT_EQ(call("auth_connection_start", args).body, "Unsupported sign-in provider.");
    EXPECT_EQ(call("auth_connection_disconnect", args).body, "Unsupported sign-in provider.");
  }
  EXPECT_EQ(server.requests().size(), before) << request_lines() << desktop->output();
  EXPECT_EQ(opened(), 0u);

  // Linking: the start opens the fake's page, the callback of that flow
  // reaches the page, and the ticket is exchanged trimmed.
  ASSERT_EQ(call("auth_connection_start", R"({"provider":"steam"})").body, "null");
  EXPECT_EQ(opened(), 1u);
  std::string trace = read_file(home.trace_file());
  EXPECT_NE(trace.find("\"name\":\"" + server.url("/__fake/cloud/browser/steam") + "\""),
            std::string::npos)
      << trace;
  auto started = requests_to("GET", "/v1/me/connections/steam/start");
  ASSERT_EQ(started.size(), 1u);
  // The fake reports the state it last received. The query checked next shows that the program
  // sent it, as the only parameter.
  std::string link_state = cloud.last_state();
  EXPECT_EQ(started[0].query, "state=" + link_state);
  EXPECT_EQ(link_state.size(), 32u);
  auto link_ticket = cloud.mint_ticket("steam", std::nullopt);
  std::string heard = callback_after({link_ticket.link});
  EXPECT_NE(heard.find(R"({"ticket":")" + link_ticket.ticket + R"(","error":null})"),
            std::string::npos)
      << heard;
  // A ticket that came back for steam cannot be spent on discord. The refusal leaves the steam
  // flow pending, as the exchange after it succeeds.
  EXPECT_EQ(call("auth_connection_exchange",
                 R"({"provider":"discord","ticket":")" + link_ticket.ticket + "\"}")
                .body,
            "No account link is waiting for this provider. Start linking again.");
  // In the raw string, \t and \n are JSON escapes, so the program receives a real tab and newline
  // around the ticket. The request body checked below holds the bare ticket.
  auto linked = call("auth_connection_exchange",
                     R"({"provider":"steam","ticket":"\t )" + link_ticket.ticket + R"( \n"})");
  ASSERT_TRUE(linked.ok()) << linked.body;
  EXPECT_NE(linked.body.find(R"("provider":"steam","provider_username":null)"), std::string::npos)
      << linked.body;
  auto exchanged = requests_to("POST", "/v1/me/connections/steam/exchange");
  ASSERT_EQ(exchanged.size(), 1u);
  EXPECT_EQ(exchanged[0].body, R"({"ticket":")" + link_ticket.ticket + "\"}");
  EXPECT_TRUE(call("auth_connections").ok());
  // No discord account was linked in this run, yet the request still goes out and the command
  // succeeds.
  ASSERT_TRUE(call("auth_connection_disconnect", R"({"provider":"discord"})").ok());
  EXPECT_EQ(requests_to("DELETE", "/v1/me/connections/discord").size(), 1u);
  // A 200 status is not enough: with an empty body the command reports an unexpected response.
  cloud.answer_status("DELETE", "/v1/me/connections/steam", 200, "");
  EXPECT_TRUE(call("auth_connection_disconnect", R"({"provider":"steam"})")
                  .body.starts_with("unexpected response from server: "));

  // The account's standing.
  auto status = call("account_status");
  ASSERT_TRUE(status.ok()) << status.body;
  EXPECT_TRUE(status.body.starts_with(R"({"user":{)")) << status.body;
  // The record's keys in their order, absent dates as null.
  std::size_t last = 0;
  for (auto* key : {"\"cloud_retention_until\":null", "\"deletion_requested_at\":null",
                    "\"delete_after\":null", "\"cloud_clip_count\":0", "\"cloud_bytes_used\":0"}) {
    // Each position must lie beyond the one before, which pins the order. npos is the largest
    // value and would pass that comparison, so a missing key is checked on its own.
    auto at = status.body.find(key);
    EXPECT_NE(at, std::string::npos) << key << " in " << status.body;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_FALSE(call("account_request_deletion", R"({"confirmEmail":" A@b.C \n"})").ok());
  auto deletion = requests_to("POST", "/v1/me/account/deletion");
  ASSERT_EQ(deletion.size(), 1u);
  EXPECT_EQ(deletion[0].body, R"({"confirm_email":"A@b.C"})");
  auto requested = call("account_request_deletion", R"({"confirmEmail":"new@example.com"})");
  ASSERT_TRUE(requested.ok()) << requested.body;
  // Checked by the absence of null, so the test does not depend on the date that the service
  // picks.
  EXPECT_EQ(requested.body.find("\"delete_after\":null"), std::string::npos);
  auto cancelled = call("account_cancel_deletion");
  ASSERT_TRUE(cancelled.ok()) << cancelled.body;
  EXPECT_NE(cancelled.body.find("\"delete_after\":null"), std::string::npos);
  EXPECT_EQ(requests_to("DELETE", "/v1/me/account/deletion").size(), 1u);

  // Fixation: with no flow pending, a link is dropped and its ticket refused.
  auto stray = cloud.mint_ticket("steam", "evil@x.io");
  // A shorter wait than the default, because an event that must not come costs the full time.
  EXPECT_EQ(callback_after({stray.link}, std::chrono::seconds(2)), "");
  EXPECT_EQ(
      call("auth_oauth_exchange", R"({"ticket":")" + stray.ticket + R"(","email":null})").body,
      kNoFlowText);

  // Browser sign-in: a flow, a link with another state (dropped), the
  // real one (delivered), the e-mail step and the second exchange.
  ASSERT_EQ(call("auth_oauth_start", R"({"provider":"steam"})").body, "null");
  EXPECT_EQ(opened(), 2u);
  auto ticket = cloud.mint_ticket("steam", std::nullopt);
  // Only the last four characters change, so the link keeps its length and form and differs in the
  // state alone.
  std::string forged = ticket.link.substr(0, ticket.link.size() - 4) + "0000";
  // A repeated state is no match either.
  EXPECT_EQ(callback_after({forged, ticket.link + "&state=" + cloud.last_state()},
                           std::chrono::seconds(2)),
            "");
  // The flow survives both dropped links, so the genuine one is still accepted afterwards.
  heard = callback_after({ticket.link});
  EXPECT_NE(heard.find(R"({"ticket":")" + ticket.ticket + R"(","error":null})"), std::string::npos)
      << heard;
  EXPECT_EQ(
      call("auth_oauth_exchange", R"({"ticket":" )" + ticket.ticket + R"( ","email":null})").body,
      "needs_email");
  auto oauth = requests_to("POST", "/v1/auth/oauth/exchange");
  ASSERT_EQ(oauth.size(), 1u);
  EXPECT_EQ(oauth[0].body, R"({"ticket":")" + ticket.ticket +
                               R"(","email":null,"device_name":"Torvexd Desktop"})");
  auto signed_in =
      call("auth_oauth_exchange", R"({"ticket":")" + ticket.ticket + R"(","email":"  Me@X.io "})");
  ASSERT_TRUE(signed_in.ok()) << signed_in.body;
  EXPECT_NE(signed_in.body.find("\"email\":\"Me@X.io\""), std::string::npos) << signed_in.body;
  EXPECT_EQ(signed_in.body.find("token"), std::string::npos);
  // The flow ended with the sign-in.
  EXPECT_EQ(
      call("auth_oauth_exchange", R"({"ticket":")" + ticket.ticket + R"(","email":null})").body,
      kNoFlowText);

  // Only web addresses reach the browser.
  cloud.answer_status("GET", "/v1/auth/oauth/discord/start", 200,
                      R"({"authorization_url":"file:///etc/passwd"})");
  EXPECT_EQ(call("auth_oauth_start", R"({"provider":"discord"})").body,
            "Couldn't open your browser to sign in: refusing to open a non-https address");
  EXPECT_EQ(opened(), 2u);

  // The start has no upgrade gate; the exchange has.
  cloud.answer_status("GET", "/v1/auth/oauth/discord/start", 426, R"({"minimum_version":"9.0.0"})");
  auto refused = call("auth_oauth_start", R"({"provider":"discord"})");
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.body, "upgrade_required");
  // The 426 from the start leaves the upgrade flag unset. The same status from the exchange sets
  // it further down.
  EXPECT_NE(call("app_upgrade_status").body.find("\"required\":false"), std::string::npos);
  ASSERT_EQ(call("auth_oauth_start", R"({"provider":"steam"})").body, "null");
  auto gated = cloud.mint_ticket("steam", "gate@x.io");
  EXPECT_NE(callback_after({gated.link}).find(gated.ticket), std::string::npos);
  cloud.answer_status("POST", "/v1/auth/oauth/exchange", 426, R"({"minimum_version":"9.0.0"})");
  EXPECT_EQ(
      call("auth_oauth_exchange", R"({"ticket":")" + gated.ticket + R"(","email":null})").body,
      "upgrade_required");
  EXPECT_NE(call("app_upgrade_status").body.find("\"required\":true"), std::string::npos);

  // The program must have ended before the search, so that its output and files are complete.
  stop();
  std::string written = everything_written();
  // Besides proving that the stray link was noticed, this shows that the searched text really
  // contains the log, so the absence checks below do not pass on empty text.
  EXPECT_NE(written.find("ignored sign-in callback without a pending sign-in"), std::string::npos);
  for (const auto& secret : {std::string(kNewPassword), link_ticket.ticket, stray.ticket,
                             ticket.ticket, gated.ticket, link_state, cloud.last_state()}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
  // The test never learns the tokens themselves, so it looks for their shape.
  EXPECT_FALSE(holds_token(written, "rt_"));
  EXPECT_FALSE(holds_token(written, "at_"));
}

TEST_F(AccountCommands, RestoreSignOutAndTheRaceWithRenewal) {
  // Created directly in the fake, so the program starts without a stored session.
  cloud.create_account("me@x.io", "a password of mine");
  // The link the program starts with finds no flow: a restart forgets it.
  start({"torvex://auth/callback?ticket=tk_cold&state=00112233445566778899aabbccddeeff"});
  ASSERT_TRUE(call("auth_login", R"({"email":"Me@X.io","password":"a password of mine"})").ok());
  stop();
  EXPECT_NE(everything_written().find("ignored sign-in callback without a pending sign-in"),
            std::string::npos);

  start();
  auto restored = call("auth_session");
  ASSERT_TRUE(restored.ok()) << restored.body;
  EXPECT_NE(restored.body.find("\"email\":\"me@x.io\""), std::string::npos);
  // The fake outlives both runs, so this total shows that the sign-in needed no renewal and the
  // restore needed exactly one.
  EXPECT_EQ(requests_to("POST", "/v1/auth/refresh").size(), 1u);
  // Changed only at the service: auth_me has to fetch the new number, and auth_session must then
  // give it as well, without another renewal.
  ASSERT_TRUE(cloud.set_bytes_used("me@x.io", 4711));
  EXPECT_NE(call("auth_me").body.find("\"bytes_used\":4711"), std::string::npos);
  EXPECT_NE(call("auth_session").body.find("\"bytes_used\":4711"), std::string::npos);
  EXPECT_EQ(requests_to("POST", "/v1/auth/refresh").size(), 1u);

  EXPECT_EQ(call("auth_logout").body, "null");
  auto logout = requests_to("POST", "/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_TRUE(logout[0].body.starts_with(R"({"refresh_token":"rt_)")) << logout[0].body;
  // The refresh token in the body identifies the session, so no access token is sent along.
  EXPECT_EQ(logout[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(keyring.search(kAccountTarget), "");
  // The signed-out commands below must be answered without reaching the service.
  std::size_t before = server.requests().size();
  EXPECT_EQ(call("auth_has_stored_session").body, "false");
  EXPECT_EQ(call("auth_session").body, "null");
  EXPECT_EQ(call("auth_me").body, "You're not signed in.");
  EXPECT_EQ(call("auth_connections").body, "You're not signed in.");
  EXPECT_EQ(call("auth_connection_exchange", R"({"provider":"steam","ticket":"T"})").body,
            "You're not signed in.");
  // The provider is checked before the session: " steam" gets the provider message although nobody
  // is signed in.
  EXPECT_EQ(call("auth_connection_exchange", R"({"provider":" steam","ticket":"T"})").body,
            "Unsupported sign-in provider.");
  EXPECT_EQ(call("account_status").body, "You're not signed in.");
  EXPECT_EQ(server.requests().size(), before);

  // Sign-out while a renewal is held: the renewal lands first, then the
  // sign-out clears it; nothing is left stored.
  ASSERT_TRUE(call("auth_login", R"({"email":"me@x.io","password":"a password of mine"})").ok());
  // The 401 makes auth_me try a renewal, which the hold on the next line then keeps waiting at the
  // fake.
  cloud.answer_status("GET", "/v1/me", 401, R"({"error":"expired"})");
  cloud.hold("POST", "/v1/auth/refresh", true);
  auto me = std::async(std::launch::async, [&] { return call("auth_me"); });
  // Sign-out may start only once the renewal has reached the fake. Otherwise it could finish first
  // and the race would not be tested.
  ASSERT_TRUE(server.wait_held(1, std::chrono::seconds(10)));
  auto out = std::async(std::launch::async, [&] { return call("auth_logout"); });
  // The sign-out waits for the renewal's lock; no logout request yet.
  EXPECT_EQ(out.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The hold is lifted before the release, so the waiting renewal goes through and later ones are
  // not caught.
  cloud.hold("POST", "/v1/auth/refresh", false);
  server.release();
  EXPECT_EQ(out.get().body, "null");
  EXPECT_FALSE(me.get().ok());
  // A renewal that stored its new token after the sign-out had cleared the entry would show up
  // here.
  EXPECT_EQ(keyring.search(kAccountTarget), "");
  EXPECT_EQ(call("auth_has_stored_session").body, "false");
  EXPECT_EQ(call("auth_session").body, "null");

  // The service gone: sign-out still ends the session.
  ASSERT_TRUE(call("auth_login", R"({"email":"me@x.io","password":"a password of mine"})").ok());
  // With a 503 the command still answers null and the stored session is gone, so signing out does
  // not depend on the service.
  cloud.answer_status("POST", "/v1/auth/logout", 503, "");
  EXPECT_EQ(call("auth_logout").body, "null");
  EXPECT_EQ(call("auth_session").body, "null");
  EXPECT_EQ(call("auth_has_stored_session").body, "false");

  stop();
  std::string written = everything_written();
  EXPECT_EQ(written.find("a password of mine"), std::string::npos);
  EXPECT_EQ(written.find("tk_cold"), std::string::npos);
  EXPECT_EQ(written.find("00112233445566778899aabbccddeeff"), std::string::npos);
  EXPECT_FALSE(holds_token(written, "rt_"));
  EXPECT_FALSE(holds_token(written, "at_"));
}

}  // namespace
}  // namespace torvex::e2e
