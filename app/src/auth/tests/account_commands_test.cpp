// The account commands on the dispatcher against the stand-in service:
// the pending browser flow on an injected clock, the browser policy, and
// the sign-out and user-refresh outcomes the e2e run cannot provoke.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/src/app/app_handle.h"
#include "app/src/auth/account_commands.h"
#include "app/src/auth/tests/auth_fixture.h"
#include "platform/opener/opener.h"
#include "platform/opener/sim.h"

namespace torvex::auth::testing {
namespace {

// Thirty-two characters, the length PendingFlows::new_state() gives, so the wrong states in these
// tests can differ from it in just the last digit or just the length.
constexpr std::string_view kFlowState = "0123456789abcdef0123456789abcdef";

// Takes one PendingFlows through a whole life, each expectation resting on the state the calls
// before it left behind, so the order of the lines matters. Time moves only where the test
// advances the manual clock.
TEST(PendingFlowRules, OnlyTheStartedFlowsStateAndTicketPass) {
  auto clock = std::make_shared<platform::clock::ManualClock>();
  PendingFlows flows(clock);
  const std::optional<std::string> ticket = "tk_1";
  EXPECT_FALSE(flows.accept_callback(kFlowState, ticket, false)) << "no flow";
  flows.begin(FlowKind::SignIn, "steam", std::string(kFlowState));
  EXPECT_FALSE(flows.accept_callback(std::nullopt, ticket, false)) << "missing state";
  // Same length, but ending in "e" where the flow's state ends in "f": a comparison that stopped
  // short of the last character would let it pass.
  EXPECT_FALSE(flows.accept_callback("0123456789abcdef0123456789abcdee", ticket, false));
  EXPECT_FALSE(flows.accept_callback("0123", ticket, false)) << "short state";
  // A flow that has begun is not yet held; holds() needs a callback to have delivered the ticket
  // first.
  EXPECT_FALSE(flows.holds(FlowKind::SignIn, std::nullopt, "tk_1")) << "not delivered yet";
  // Lands exactly on the lifetime, which still counts as in time; the later step of one second
  // more does not. The refused callbacks above must also have left the flow alive for the next
  // line to pass.
  clock->advance(kFlowLifetime);
  ASSERT_TRUE(flows.accept_callback(kFlowState, ticket, false));
  EXPECT_TRUE(flows.accept_callback(kFlowState, ticket, false)) << "the same link again";
  // The first accepted ticket is bound to the flow. Repeating tk_1 is harmless, but tk_2 is
  // refused even with the right state, and the next line shows tk_1 still held.
  EXPECT_FALSE(flows.accept_callback(kFlowState, std::string("tk_2"), false)) << "bound ticket";
  EXPECT_TRUE(flows.holds(FlowKind::SignIn, std::nullopt, "tk_1"));
  // Provider and ticket both match the flow begun above, so the kind alone makes this false.
  EXPECT_FALSE(flows.holds(FlowKind::Link, "steam", "tk_1")) << "a sign-in is no link";
  flows.finish("tk_1");
  EXPECT_FALSE(flows.holds(FlowKind::SignIn, std::nullopt, "tk_1"));

  // Ten minutes and one second: expired.
  flows.begin(FlowKind::Link, "discord", std::string(kFlowState));
  clock->advance(kFlowLifetime + std::chrono::seconds(1));
  EXPECT_FALSE(flows.accept_callback(kFlowState, ticket, false));
  // An error callback with the right state is delivered and ends the flow.
  flows.begin(FlowKind::Link, "discord", std::string(kFlowState));
  EXPECT_TRUE(flows.accept_callback(kFlowState, std::nullopt, true));
  EXPECT_FALSE(flows.accept_callback(kFlowState, ticket, false));
  EXPECT_NE(PendingFlows::new_state(), PendingFlows::new_state());
  EXPECT_EQ(PendingFlows::new_state().size(), 32u);
}

// Plays an application restart by building a second PendingFlows on the same file. The flow comes
// back from disk, but the ticket's text is never written there, so the callback has to arrive
// again before holds() can be true.
TEST(PendingFlowRules, AFlowOutlivesARestartWithoutItsTicket) {
  auto clock = std::make_shared<platform::clock::ManualClock>();
  // The random state in the name keeps test runs out of each other's directory. The test never
  // creates the directory, so the file can exist below only if PendingFlows makes it.
  auto dir = std::filesystem::temp_directory_path() / ("torvex-flows-" + PendingFlows::new_state());
  auto file = dir / "pending-sign-in.json";
  const std::optional<std::string> ticket = "tk_secret_1";
  {
    // The scope ends this object before the file is looked at, as a process exit would. finish()
    // is not called, so the flow must stay on disk.
    PendingFlows first(clock, file);
    first.begin(FlowKind::SignIn, "discord", std::string(kFlowState));
    ASSERT_TRUE(first.accept_callback(kFlowState, ticket, false));
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  // Masking with perms::all and comparing for equality demands exactly owner read and write; one
  // extra bit for group, others or execution fails the test.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("tk_secret"), std::string::npos) << text;
  }

  struct Case {
    const char* name;
    std::chrono::seconds later;
    bool delivered;
  };
  // The order of the cases matters: the first must leave the file for the second, and the expired
  // one removes it, which is why the loop breaks there.
  for (const Case& c : {Case{"within the lifetime", std::chrono::seconds(60), true},
                        Case{"expired while closed", std::chrono::seconds(601), false}}) {
    // The first clock is never advanced, so its system time is still the moment the flow began.
    // The restarted clock stands 60 s later, within the ten minutes, or 601 s later, one second
    // past them.
    auto restarted = std::make_shared<platform::clock::ManualClock>(clock->now_system() + c.later);
    PendingFlows second(restarted, file);
    EXPECT_EQ(second.accept_callback(kFlowState, ticket, false), c.delivered) << c.name;
    EXPECT_FALSE(second.accept_callback("0123456789abcdef0123456789abcdee", ticket, false));
    if (!c.delivered) {
      EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
      break;
    }
    EXPECT_TRUE(second.holds(FlowKind::SignIn, "discord", *ticket));
    // A clean exit without finishing keeps it for the next case.
  }

  // Finishing ends it for good; a damaged file is dropped.
  {
    PendingFlows third(clock, file);
    third.begin(FlowKind::SignIn, "steam", std::string(kFlowState));
    ASSERT_TRUE(third.accept_callback(kFlowState, ticket, false));
    third.finish(*ticket);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  // The directory is still there, since finishing removed only the file. The temporary stream
  // closes at the end of the statement, so the cut-off JSON is on disk before the next object
  // reads it.
  std::ofstream(file) << "{\"kind\":";
  PendingFlows damaged(clock, file);
  EXPECT_FALSE(damaged.accept_callback(kFlowState, ticket, false));
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(dir);
}

TEST(PendingFlowRules, BrowserAddresses) {
  for (auto* url : {"https://auth.example/start?x=1", "HTTPS://Auth.Example",
                    "http://127.0.0.1:8080/a", "http://localhost/a", "http://[::1]:9/"}) {
    EXPECT_TRUE(platform::opener::check_web_address(url)) << url;
  }
  // Several of these only look like loopback: the name is the front of a longer host, or it stands
  // before an "@", where it is user information and the real host follows. Others have a port
  // above 65535, a port that is no number, an empty host, or spaces and line breaks.
  for (auto* url : {"file:///etc/passwd", "http://example.com/", "javascript:alert(1)", "https://",
                    "http://127.0.0.1.evil.example/", "http://127.0.0.1:80@evil.example/",
                    // The whole address counts, not a first part of it.
                    "http://localhost:000000000000000000000000000000000000000000000000000000000000"
                    "@evil.example/",
                    "http://localhost:99999/", "http://localhost:8a/", "http://localhost\\@evil/",
                    "https://a b", "https://a\r\nb", "https://:443/", "steam://run/1", ""}) {
    auto checked = platform::opener::check_web_address(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error(), "refusing to open a non-https address");
  }
}

// Runs commands through the real dispatcher: call() builds a request, the command works on the
// fixture's AuthState against the fake service, and the reply comes back as the Outcome the test
// checks.
class AccountCommandsTest : public AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    platform::opener::set_backend(platform::opener::Backend::Headless);
    // The deleter does nothing because the fixture's unique_ptr stays the owner; a normal
    // shared_ptr would delete the AuthState twice. The pointer is taken once, so make_auth must
    // not replace auth after this line.
    states.manage(std::shared_ptr<AuthState>(auth.get(), [](AuthState*) {}));
    register_account_commands(table);
  }
  // The simulated opener is global, so a failure set by one test would carry into the next without
  // this reset.
  void TearDown() override {
    platform::sim::opener::reset();
    AuthFixture::TearDown();
  }

  // Blocks the calling thread until the reply arrives, so a test that must act while a command is
  // under way has to run this on another thread.
  dispatch::Outcome call(std::string_view name, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<dispatch::Outcome>>();
    auto future = promise->get_future();
    auto payload = json::parse(args);
    EXPECT_TRUE(payload) << args;
    dispatch::Request req{
        std::string(name), std::move(*payload), {}, dispatch::Reply([promise](dispatch::Outcome o) {
          promise->set_value(std::move(o));
        })};
    dispatch::Context ctx{&handle, &states};
    dispatch::Spawn spawn = [this](std::function<void()> task) { runtime.spawn(std::move(task)); };
    EXPECT_TRUE(dispatch::dispatch_command(table, ctx, spawn, std::move(req)));
    return wait_for(future);
  }

  // Must stay declared before handle, whose initialiser uses it; members are built in declaration
  // order.
  platform::shell::ManagedState states;
  app::AppHandle handle{states};
  dispatch::CommandTable table;
};

// One fail_open covers both commands. Each has already asked the service to start a flow when the
// browser fails to open, and the flow must then be dropped, so a callback with the right state
// finds nothing.
TEST_F(AccountCommandsTest, AnOpenerFailureLeavesNoFlow) {
  platform::sim::opener::fail_open("no browser here");
  auto started = call("auth_oauth_start", R"({"provider":"discord"})");
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(started.body, "Couldn't open your browser to sign in: no browser here");
  // The state is read from the latest request the service saw, so this has to come before anything
  // else is sent. It then joins the secrets that TearDown looks for in the log.
  auto state = server.requests().back().query.substr(6);
  secrets.push_back(state);
  EXPECT_FALSE(auth->flows().accept_callback(state, std::string("tk_x"), false));
  EXPECT_TRUE(platform::sim::opener::requests().empty());

  sign_in();
  auto linking = call("auth_connection_start", R"({"provider":"steam"})");
  EXPECT_EQ(linking.body, "Couldn't open your browser to connect account: no browser here");
  auto link_state = server.requests().back().query.substr(6);
  secrets.push_back(link_state);
  EXPECT_FALSE(auth->flows().accept_callback(link_state, std::string("tk_y"), false));
  EXPECT_TRUE(platform::sim::opener::requests().empty());
}

// A failing delete in the credential store turns the sign-out into an error for the user, yet the
// access token is gone from memory and the service has been told exactly once.
TEST_F(AccountCommandsTest, AStoreThatCannotForgetIsReported) {
  sign_in();
  simcred::fail_at(simcred::Point::Delete, "locked collection");
  auto out = call("auth_logout");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.body, "could not clear your session: locked collection");
  EXPECT_FALSE(auth->access_token()) << "signed out in memory all the same";
  EXPECT_EQ(count("POST", "/v1/auth/logout"), 1u);
}

TEST_F(AccountCommandsTest, AUserAnswerForTheOldSessionIsNotApplied) {
  sign_in(kEmail);
  cloud.hold("GET", "/v1/me", true);
  // call() blocks until its answer, which is being held, so it runs on a thread of its own while
  // the test signs in as someone else.
  auto me = std::async(std::launch::async, [this] { return call("auth_me"); });
  // Makes sure the request left under the first session. Without the wait the second sign-in could
  // come first, and no late answer would arise.
  ASSERT_TRUE(server.wait_held(1, 10s));
  sign_in(kOtherEmail);
  // Lifted before the release, so that a further GET of the same path is not held in its turn.
  cloud.hold("GET", "/v1/me", false);
  server.release();
  auto out = me.get();
  ASSERT_TRUE(out.ok) << out.body;
  EXPECT_NE(out.body.find(std::string(kOtherEmail)), std::string::npos) << out.body;
  EXPECT_EQ(auth->cached_user()->email, kOtherEmail);
}

}  // namespace
}  // namespace torvex::auth::testing
