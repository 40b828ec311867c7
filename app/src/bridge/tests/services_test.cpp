// The shell services behind /service/<name> and their headless controls,
// over HTTP against the headless window, dialog, clipboard and autostart
// stand-ins.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/bridge/bridge.h"
#include "app/src/bridge/services.h"
#include "app/src/bridge/tests/http_client.h"
#include "app/src/events/frontend_events.h"
#include "platform/clipboard/sim.h"
#include "platform/clock/clock.h"
#include "platform/dialogs/sim.h"
#include "platform/opener/opener.h"
#include "platform/opener/sim.h"
#include "platform/shell/window/sim.h"
#include "platform/sim/fs.h"

namespace torvex::bridge {
namespace {

namespace fs = std::filesystem;
using testing::http;

using testing::kToken;

class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest()
      : events(events::Shell{[this](std::string_view e, const std::string& payload) {
                               // events_seen takes the same lock, so a test can read the list
                               // while a request adds to it.
                               std::lock_guard lock(mutex);
                               emitted.push_back(fmt::format("{} {}", e, payload));
                             },
                             [] { return true; }}) {
    // The process id keeps test programs running side by side out of each other's folders.
    home = fs::temp_directory_path() / ("torvex-services-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    platform::sim::dialogs::reset();
    platform::sim::clipboard::reset();
    platform::sim::fs::reset();
    platform::sim::opener::reset();

    window::Deps deps;
    deps.host = &host;
    deps.events = &events;
    deps.spawn = [](std::function<void()>) {};  // no unload timers here
    deps.clock = &clock;
    deps.load_config = [] { return records::AppConfig{}; };
    deps.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return home; };
    deps.elevated = [] { return false; };
    main_window.emplace(std::move(deps));
    EXPECT_TRUE(main_window->create(true));

    BridgeOptions options;
    // The same token that post sends in its bearer header.
    options.token = std::string(kToken);
    auto started = Bridge::start(runtime, std::move(options));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    bridge = std::move(*started);
    // The test thread stands in for the main thread's queue.
    add_services(*bridge, {[](std::function<void()> work) { work(); }, &host, &*main_window});
    add_service_controls(*bridge);
  }
  // The bridge stops first so that no new request comes in, then the runtime it was started on,
  // then the window its services act on. The home folder goes last.
  ~ServicesTest() override {
    bridge->stop();
    runtime.stop();
    main_window->shutdown();
    platform::sim::dialogs::reset();
    platform::sim::clipboard::reset();
    platform::sim::fs::reset();
    fs::remove_all(home);
  }

  testing::HttpResponse post(std::string_view path, std::string_view body = "") {
    return http(
        {"POST",
         fmt::format("http://127.0.0.1:{}{}", bridge->port(), path),
         std::string(body),
         {fmt::format("Authorization: Bearer {}", kToken), "Content-Type: application/json"}});
  }
  testing::HttpResponse service(std::string_view name, std::string_view body = "") {
    return post(fmt::format("/service/{}", name), body);
  }
  // Sends an empty body and expects the bare error text, without JSON quotes, beside the 400.
  void expect_rejected(std::string_view name, std::string_view text) {
    auto res = service(name);
    EXPECT_EQ(res.status, 400) << name;
    EXPECT_EQ(res.body, text) << name;
  }
  // Returns a copy, so callers can loop over it after the lock is released.
  std::vector<std::string> events_seen() {
    std::lock_guard lock(mutex);
    return emitted;
  }

  fs::path home;
  // Declared before events, whose callback uses both this and emitted: members are built in this
  // order and destroyed in reverse, so the two outlive it.
  std::mutex mutex;
  std::vector<std::string> emitted;
  events::FrontendEvents events;
  platform::clock::ManualClock clock;
  platform::shell::window::Host host{platform::shell::window::Backend::Headless, nullptr};
  // Empty until the constructor body has filled in its Deps.
  std::optional<window::MainWindow> main_window;
  Runtime runtime;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(ServicesTest, WindowServicesChangeTheWindowOnlyAsAsked) {
  using State = platform::shell::window::Window::State;
  struct Case {
    std::string service;
    // A plain function pointer, so the checks must be lambdas that capture nothing.
    bool (*holds)(const State&);
    bool close_to_tray;  // the close-to-tray handler ran (visibility event)
  };
  // Order matters: the first toggle_maximize leaves the window maximized and the second must undo
  // it.
  const std::vector<Case> cases = {
      {"window.minimize", [](const State& s) { return s.minimized && s.visible; }, false},
      {"window.toggle_maximize", [](const State& s) { return s.maximized; }, false},
      {"window.toggle_maximize", [](const State& s) { return !s.maximized; }, false},
      // The interface's own hide is not a close: no hide-to-tray event.
      {"window.hide", [](const State& s) { return !s.visible; }, false},
      {"window.close", [](const State& s) { return !s.visible; }, true},
  };
  for (const auto& c : cases) {
    // Brings the window back after an earlier case hid or minimized it.
    ASSERT_TRUE(host.get("main")->show());
    // Counted after the show and before the request, so only this service's events are looked at:
    // with 4 seen before and 5 after, the loop reads index 4 alone.
    const auto before = events_seen().size();
    auto res = service(c.service);
    EXPECT_EQ(res.status, 200) << c.service << ": " << res.body;
    EXPECT_EQ(res.body, "null") << c.service;
    EXPECT_TRUE(c.holds(host.get("main")->state())) << c.service;
    const auto seen = events_seen();
    bool hid_to_tray = false;
    for (std::size_t i = before; i < seen.size(); ++i) {
      hid_to_tray |= seen[i].find("close-to-tray") != std::string::npos;
    }
    EXPECT_EQ(hid_to_tray, c.close_to_tray) << c.service;
  }

  platform::sim::window::fail("hide", "hide refused");
  expect_rejected("window.hide", "hide refused");
  platform::sim::window::reset();

  // Comes last, as the checks above need the window.
  ASSERT_TRUE(host.destroy("main"));
  expect_rejected("window.minimize", "the main window does not exist");
}

TEST_F(ServicesTest, WindowQueriesAnswerTheWindowsState) {
  // "visible minimized", as the two services answer them.
  auto ask = [this] {
    // Both answers are bare JSON booleans, joined by a space.
    return service("window.is_visible").body + " " + service("window.is_minimized").body;
  };
  ASSERT_TRUE(host.get("main")->show());
  EXPECT_EQ(ask(), "true false");
  ASSERT_EQ(service("window.minimize").status, 200);
  EXPECT_EQ(ask(), "true true");
  // Hiding leaves the minimized flag set, so the second answer stays true.
  ASSERT_EQ(service("window.hide").status, 200);
  EXPECT_EQ(ask(), "false true");

  platform::sim::window::fail("is_visible", "query refused");
  expect_rejected("window.is_visible", "query refused");
  platform::sim::window::reset();

  ASSERT_TRUE(host.destroy("main"));
  expect_rejected("window.is_minimized", "the main window does not exist");
}

TEST_F(ServicesTest, DialogsAnswerTheQueuedChoicesInOrder) {
  // Three answers are queued for four dialogs: a path, a cancel, a path, then an empty queue. The
  // first path holds quotes, spaces and a non-ASCII letter, to check that it comes back escaped as
  // JSON and otherwise unchanged.
  EXPECT_EQ(post("/shell/dialog-answer", R"({"path":"/tmp/a \"b\" ç"})").status, 200);
  EXPECT_EQ(post("/shell/dialog-answer", R"({"cancel":true})").status, 200);
  EXPECT_EQ(post("/shell/dialog-answer", R"({"path":"/tmp/c.mp4"})").status, 200);
  struct Case {
    std::string service;
    std::string args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"dialog.pick_folder", R"({"title":"Pick"})", R"("/tmp/a \"b\" ç")"},
      {"dialog.open", R"({"title":"Open","filters":[]})", "null"},
      {"dialog.save", R"({"title":"Save","defaultName":"clip.mp4"})", R"("/tmp/c.mp4")"},
      {"dialog.pick_folder", "{}", "null"},  // nothing queued: a cancel
  };
  for (const auto& c : cases) {
    auto res = service(c.service, c.args);
    EXPECT_EQ(res.status, 200) << c.service;
    EXPECT_EQ(res.body, c.answer) << c.service;
  }

  // Neither a path nor a cancel, a cancel that is false, a path that is no string, and broken
  // JSON.
  for (std::string_view bad : {"{}", R"({"cancel":false})", R"({"path":7})", "{"}) {
    EXPECT_EQ(post("/shell/dialog-answer", bad).status, 400) << bad;
  }
  // A failing dialog answers 400 with its text, unlike a cancel, which answers 200 with null.
  platform::sim::dialogs::fail("no dialog service");
  auto failed = service("dialog.save");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "no dialog service");
}

TEST_F(ServicesTest, ClipboardWritesAreReadableAtTheControl) {
  EXPECT_EQ(post("/shell/clipboard").body, R"({"text":null})");
  EXPECT_EQ(service("clipboard.write_text", R"({"text":"x \"y\""})").status, 200);
  EXPECT_EQ(post("/shell/clipboard").body, R"({"text":"x \"y\""})");

  // A missing, null or numeric text gets the same message.
  for (std::string_view bad : {"{}", R"({"text":null})", R"({"text":1})"}) {
    auto res = service("clipboard.write_text", bad);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.body, "clipboard.write_text needs a `text` string");
  }
  platform::sim::clipboard::fail("clipboard busy");
  auto failed = service("clipboard.write_text", R"({"text":"z"})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "clipboard busy");
  // The failed write of "z" leaves the earlier text in place.
  EXPECT_EQ(post("/shell/clipboard").body, R"({"text":"x \"y\""})");
}

TEST_F(ServicesTest, OpenerControlListsRequestsAndScriptsFailures) {
  EXPECT_EQ(post("/shell/opener").body, "[]");
  // canonical needs an existing path, which the constructor made. It resolves links in the temp
  // path, so the target compared below is the real one.
  const auto clip = fs::canonical(home) / "a b.mp4";
  // The unnamed stream closes at the end of this statement, so the file is complete before
  // reveal_item is asked for it.
  std::ofstream(clip) << "x";
  ASSERT_TRUE(platform::opener::reveal_item(clip));
  ASSERT_TRUE(platform::opener::open_url("https://x.test/?a=1&b"));
  // One request does two things: it scripts a failure for later reveals and answers with the
  // requests so far, in call order. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(post("/shell/opener", R"({"fail":"reveal","text":"no file manager"})").body,
            fmt::format(R"([{{"kind":"reveal","target":"{}"}},{{"kind":"open","target":"{}"}}])",
                        clip.string(), "https://x.test/?a=1&b"));
  auto failed = platform::opener::reveal_item(clip);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no file manager");
  // A null text takes the scripted failure away, so the next reveal succeeds.
  EXPECT_EQ(post("/shell/opener", R"({"fail":"reveal","text":null})").status, 200);
  EXPECT_TRUE(platform::opener::reveal_item(clip));

  // An unknown kind, a wrong type for fail, a wrong type for text, and broken JSON.
  for (std::string_view bad :
       {R"({"fail":"print"})", R"({"fail":1})", R"({"fail":"open","text":2})", "{"}) {
    EXPECT_EQ(post("/shell/opener", bad).status, 400) << bad;
  }
}

TEST_F(ServicesTest, AutostartFlagSurvivesAFailedWrite) {
  EXPECT_EQ(service("autostart.is_enabled").body, "false");
  EXPECT_EQ(service("autostart.enable").status, 200);
  EXPECT_EQ(service("autostart.is_enabled").body, "true");

  // The rename is the commit point: failing it leaves the old flag whole.
  platform::sim::fs::fail_at(platform::sim::fs::Point::Move, EIO);
  EXPECT_EQ(service("autostart.disable").status, 400);
  // Lifts the scripted failure, so that the second disable below can succeed.
  platform::sim::fs::reset();
  EXPECT_EQ(service("autostart.is_enabled").body, "true");
  // Lies under the XDG_CONFIG_HOME that the constructor set.
  const auto dir = home / ".config" / "app.torvexd.desktop";
  // The failed write must not leave its temporary file behind.
  EXPECT_FALSE(fs::exists(dir / "autostart.tmp"));

  EXPECT_EQ(service("autostart.disable").status, 200);
  EXPECT_EQ(service("autostart.is_enabled").body, "false");
}

TEST_F(ServicesTest, VersionIsTheBuilds) {
  auto res = service("app.version");
  EXPECT_EQ(res.status, 200);
  // The body is a JSON string, hence the quotes around the version.
  EXPECT_EQ(res.body, fmt::format("\"{}\"", TORVEX_VERSION));
}

}  // namespace
}  // namespace torvex::bridge
