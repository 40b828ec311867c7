// The window, tray and single instance of the running program, through the
// headless shell controls, the event socket and a second start.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/src/bridge/tests/http_client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/fakes/cloud_service/cloud_model.h"

namespace torvex::e2e {
namespace {

using namespace std::chrono_literals;
using bridge::testing::EventsSocket;
using bridge::testing::http;
using bridge::testing::HttpResponse;

class WindowAndTray : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    desktop = std::make_unique<Desktop>(home, std::move(env));
    auto found = desktop->wait_for_bridge();
    ASSERT_TRUE(found) << desktop->output();
    info = *found;
  }
  HttpResponse control(std::string_view action) {
    return http({"POST",
                 fmt::format("http://127.0.0.1:{}/shell/{}", info.port, action),
                 "",
                 {"Authorization: Bearer " + info.token}});
  }
  HttpResponse call(std::string_view name, std::string_view body = "{}") {
    return bridge::testing::ipc(info.port, info.token, name, body);
  }
  // The next message of `event`, skipping others; empty when none came.
  static std::string next_of(EventsSocket& events, std::string_view event,
                             std::chrono::milliseconds timeout = 3s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::string msg = events.next(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (msg.empty()) return {};
      if (msg.find(fmt::format("\"{}\"", event)) != std::string::npos) return msg;
    }
    return {};
  }
  int count_in_trace(std::string_view needle) {
    std::istringstream in(read_file(home.trace_file()));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }

  TempHome home;
  std::unique_ptr<Desktop> desktop;
  BridgeInfo info;
};

TEST_F(WindowAndTray, CloseHidesToTrayWithTheHintOnce) {
  start();
  EventsSocket events(info.port, info.token);
  ASSERT_EQ(control("close-window").status, 200);
  const std::string hidden = next_of(events, "torvex://window-visibility");
  EXPECT_NE(hidden.find(R"({"reason":"close-to-tray","visible":false})"), std::string::npos)
      << hidden;
  // The state is read on the main thread, after the whole close handler ran.
  EXPECT_EQ(control("window-state").body,
            R"({"exists":true,"visible":false,"minimized":false,"maximized":false})");
  EXPECT_EQ(read_file(home.config() / "app.torvexd.desktop" / ".close-hint-shown"), "1");
  ASSERT_EQ(control("close-window").status, 200);
  ASSERT_FALSE(next_of(events, "torvex://window-visibility").empty());
  ASSERT_EQ(control("window-state").status, 200);  // the second close has run
  EXPECT_EQ(
      count_in_trace(
          R"("op":"notify","name":"Torvex is still running","args":["Recording continues in the background. Find Torvex in your tray to reopen or quit."])"),
      1);
  EXPECT_EQ(count_in_trace(R"("op":"hide","name":"main")"), 2);

  ASSERT_EQ(control("tray-click").status, 200);
  const std::string shown = next_of(events, "torvex://window-visibility");
  EXPECT_NE(shown.find(R"({"reason":"reveal","visible":true})"), std::string::npos) << shown;
}

TEST_F(WindowAndTray, QuitWaitsTheGraceUnlessTheInterfaceAnswers) {
  std::chrono::steady_clock::duration waited_the_grace{};
  start();
  {
    EventsSocket events(info.port, info.token);
    EXPECT_EQ(call("frontend_shutdown_complete").body, "null");  // no quit under way
    EXPECT_TRUE(desktop->alive());
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(control("tray-menu?id=quit").status, 200);
    ASSERT_EQ(control("tray-menu?id=quit").status, 200);
    const std::string before = next_of(events, "torvex://before-exit");
    EXPECT_NE(before.find("null"), std::string::npos) << before;
    EXPECT_TRUE(next_of(events, "torvex://before-exit", 500ms).empty());  // one event only
    auto ended = desktop->wait(10s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    EXPECT_GE(took, 2400ms);
    // Loose above, only to catch a quit that hangs: on a machine busy with
    // browsers and program starts, an instrumented build has taken 7 s to
    // exit after the grace.
    EXPECT_LE(took, 2500ms + 3s * time_scale());
    waited_the_grace = took;
  }

  start();
  ASSERT_EQ(control("tray-menu?id=quit").status, 200);
  const auto asked = std::chrono::steady_clock::now();
  // The process may end before the answer is written: only the exit counts.
  (void)call("frontend_shutdown_complete");
  auto ended = desktop->wait(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  // Well short of the 2.5 s grace: the same exit without the wait is at least
  // a second quicker than the one above, however slow the machine is.
  const auto answered = std::chrono::steady_clock::now() - asked;
  EXPECT_LE(answered, 1500ms * time_scale());
  EXPECT_LE(answered + 1s, waited_the_grace);
}

TEST_F(WindowAndTray, SecondStartHandsItsLinkToTheFirst) {
  // Only a callback of a sign-in this run started is handed on.
  fakes::FakeServer server;
  fakes::FakeCloud cloud(server);
  start({{"TORVEXD_API_URL", server.url()}});
  EventsSocket events(info.port, info.token);
  ASSERT_EQ(call("auth_oauth_start", R"({"provider":"steam"})").body, "null");
  const std::string link = "torvex://auth/callback?ticket=a%20b+c&state=" + cloud.last_state();
  Desktop second(home, {}, {link});
  auto ended = second.wait(10s);
  ASSERT_TRUE(ended) << second.output();
  EXPECT_EQ(ended->code, 0);
  EXPECT_TRUE(desktop->alive());

  // Held until the interface is ready, then replayed.
  EXPECT_EQ(call("ui_ready").status, 200);
  const std::string callback = next_of(events, "torvex://oauth-callback");
  EXPECT_NE(callback.find(R"({"error":null,"ticket":"a b c"})"), std::string::npos) << callback;

  Desktop again(home, {}, {link});
  ASSERT_TRUE(again.wait(10s));
  EXPECT_TRUE(next_of(events, "torvex://oauth-callback", 1s).empty());

  // After the first is killed, the next start is the first again.
  desktop->signal(SIGKILL);
  ASSERT_TRUE(desktop->wait(10s));
  start();
  EXPECT_TRUE(desktop->alive());
}

TEST_F(WindowAndTray, StartsAtTheSameMomentLeaveOneRunning) {
  // Three at once race for the lock: one keeps it, the others hand over and end.
  std::vector<std::unique_ptr<Desktop>> starts;
  for (int i = 0; i < 3; ++i) starts.push_back(std::make_unique<Desktop>(home));
  // Watch all three together: on a busy machine a hand-over can take seconds.
  std::vector<bool> ended(starts.size(), false);
  int handed_over = 0;
  const auto until = std::chrono::steady_clock::now() + 20s * time_scale();
  while (handed_over < 2 && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < starts.size(); ++i) {
      if (ended[i] || starts[i]->alive()) continue;
      ended[i] = true;
      ++handed_over;
      auto end = starts[i]->wait(0ms);
      ASSERT_TRUE(end);
      EXPECT_EQ(end->code, 0) << starts[i]->output();
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(handed_over, 2);
  Desktop* first = nullptr;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (!ended[i]) first = starts[i].get();
  }
  ASSERT_NE(first, nullptr);
  auto found = first->wait_for_bridge();
  ASSERT_TRUE(found) << first->output();
  EXPECT_EQ(found->pid, first->pid());
  EXPECT_TRUE(first->alive());
}

}  // namespace
}  // namespace torvex::e2e
