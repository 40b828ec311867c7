// The whole program, started headless in a temporary home: its bridge file,
// start-up trace, the command surface over the bridge, assets, signals and
// the simulated start-up failures.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/bridge/embedded.h"
#include "app/src/bridge/tests/http_client.h"
#include "app/src/diagnostics/tests/crash_receiver.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/writer.h"
#include "tests/e2e/e2e_support.h"
#include "tests/fakes/cloud_service/cloud_model.h"
#include "tests/support/regex.h"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
using bridge::testing::http;
using bridge::testing::HttpResponse;

// Starts the built program in a temporary home and checks it from outside, by its files, trace,
// output, HTTP answers and exit. RunningDesktop waits for the bridge file and keeps the port and
// token that call() and url() use. The DesktopStart tests build their own Desktop, because they
// prepare the home or the environment first or expect the start to fail. Tests that end the
// program wait for its exit before they look at the exit code or for the bridge file.
// trace_lines() keeps the order of the trace, which the start-up test compares.
std::vector<std::string> trace_lines(const TempHome& home) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(home.trace_file()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class RunningDesktop : public ::testing::Test {
 protected:
  // Each test gets its own process and home, so a test may change settings or end the program
  // without affecting the next one.
  void SetUp() override {
    desktop = std::make_unique<Desktop>(home);
    auto found = desktop->wait_for_bridge();
    ASSERT_TRUE(found) << desktop->output();
    info = *found;
  }
  void TearDown() override { desktop.reset(); }

  HttpResponse call(std::string_view name, std::string_view body) {
    return bridge::testing::ipc(info.port, info.token, name, body);
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", info.port, path);
  }

  // Declared before desktop, so the folder outlives the process that uses it.
  TempHome home;
  std::unique_ptr<Desktop> desktop;
  BridgeInfo info;
};

TEST_F(RunningDesktop, WritesAPrivateBridgeFileAndTracesTheStartInOrder) {
  struct stat st{};
  ASSERT_EQ(::stat(home.bridge_file().c_str(), &st), 0);
  // The mask keeps the permission bits only. Nobody but the owner may read the file, because the
  // token in it opens the bridge.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(::torvex::test_support::regex_match(info.token, std::string("[0-9a-f]{64}")));
  EXPECT_EQ(info.pid, desktop->pid());
  EXPECT_EQ(info.url, fmt::format("http://127.0.0.1:{}/", info.port));
  // The token is a secret: not in the output or the log.
  EXPECT_EQ(desktop->output().find(info.token), std::string::npos);

  // Compared as a whole list, so a missing, an extra or a reordered entry fails. A deliberate
  // change to the start-up order has to be made here too.
  std::vector<std::string> wanted = {
      R"({"op":"manage","name":"AppState","args":[]})",
      R"({"op":"manage","name":"HotkeyState","args":[]})",
      R"({"op":"manage","name":"AuthState","args":[]})",
      R"({"op":"manage","name":"StorageMoveState","args":[]})",
      R"({"op":"service","name":"single-instance","args":[]})",
      R"({"op":"service","name":"clipboard","args":[]})",
      R"({"op":"service","name":"dialogs","args":[]})",
      R"({"op":"service","name":"process","args":[]})",
      R"({"op":"service","name":"updater","args":[]})",
      R"({"op":"service","name":"deep-link","args":[]})",
      R"({"op":"service","name":"opener","args":[]})",
      R"({"op":"service","name":"notifications","args":[]})",
      R"({"op":"service","name":"global-shortcut","args":[]})",
      R"({"op":"service","name":"autostart","args":["--minimized"]})",
  };
  std::vector<std::string> got;
  for (const auto& line : trace_lines(home)) {
    // The trace also records other operations, such as opened addresses, so only these two kinds
    // are kept.
    if (line.find(R"("op":"manage")") != std::string::npos ||
        line.find(R"("op":"service")") != std::string::npos) {
      got.push_back(line);
    }
  }
  EXPECT_EQ(got, wanted);
}

TEST_F(RunningDesktop, AnswersTheCommandSurface) {
  struct Case {
    std::string name;
    std::string body;
    long status;
    std::string answer;
  };
  // Command names are decoded but neither trimmed nor matched regardless of case: "list_clips%20"
  // keeps its space, hence the two spaces in the answer. A body that is an array is treated like
  // an object without the key, and an empty body is accepted where no argument is needed.
  const Case cases[] = {
      {"list_clip", "{}", 400, "Command list_clip not found"},
      {"abcd", "{}", 400, "Command abcd not found"},
      {std::string(30, 'a'), "{}", 400, fmt::format("Command {} not found", std::string(30, 'a'))},
      {"list_clips%20", "{}", 400, "Command list_clips  not found"},
      {"GREET", "{}", 400, "Command GREET not found"},
      {"missing_paths", R"({"paths":["/etc/hostname","/nope"]})", 200, R"(["/nope"])"},
      {"missing_paths", "{}", 400,
       "invalid args `paths` for command `missing_paths`: command missing_paths missing "
       "required key paths"},
      {"missing_paths", "[1]", 400,
       "invalid args `paths` for command `missing_paths`: command missing_paths missing "
       "required key paths"},
      {"set_ui_busy", R"({"busy":1})", 400,
       "invalid args `busy` for command `set_ui_busy`: invalid type: integer `1`, expected a "
       "boolean"},
      {"set_ui_busy", R"({"busy":true})", 200, "null"},
      {"save_app_config", "{}", 400,
       "invalid args `config` for command `save_app_config`: command save_app_config missing "
       "required key config"},
      {"app_upgrade_status", "", 200,
       R"({"required":false,"minimumVersion":null,"currentVersion":"0.8.0"})"},
      {"admin_is_elevated", "{}", 200, "false"},
      {"stop_mic_monitor", "{}", 200, "null"},
      {"frontend_shutdown_complete", "{}", 200, "null"},
      {"ui_ready", "{}", 200, "null"},
  };
  // All cases run in order against one process, so ui_ready also shows that commands are still
  // answered after frontend_shutdown_complete.
  for (const auto& c : cases) {
    auto res = call(c.name, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << " " << c.body;
    EXPECT_EQ(res.body, c.answer) << c.name << " " << c.body;
  }
  auto greet = call("greet", R"({"name":"x"})");
  EXPECT_EQ(greet.status, 200);
  // rfind() with position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(greet.body.rfind(R"("Hello, x)", 0), 0u) << greet.body;

  // The content type makes the body a bytes payload, which gets a message of its own instead of
  // the one for a missing key.
  auto raw =
      http({"POST",
            url("/ipc/missing_paths"),
            "bytes",
            {"Authorization: Bearer " + info.token, "Content-Type: application/octet-stream"}});
  EXPECT_EQ(raw.status, 400);
  EXPECT_EQ(raw.body,
            "invalid args `paths` for command `missing_paths`: command missing_paths expected a "
            "value for key paths but the IPC call used a bytes payload");

  // Still running after frontend_shutdown_complete without a quit.
  EXPECT_TRUE(desktop->alive());
}

TEST_F(RunningDesktop, RefusesForeignCallers) {
  std::string ipc = url("/ipc/greet");
  std::string body = R"({"name":"x"})";
  std::string auth = "Authorization: Bearer " + info.token;
  EXPECT_EQ(http({"POST", ipc, body, {}}).status, 401);
  // The token is right here, so the 403 comes from the foreign Host header alone. The Origin case
  // works the same way, and the last request passes with neither header.
  EXPECT_EQ(http({"POST", ipc, body, {auth, "Host: evil:1"}}).status, 403);
  EXPECT_EQ(http({"POST", ipc, body, {auth, "Origin: http://evil.example"}}).status, 403);
  EXPECT_EQ(http({"POST", ipc, body, {auth}}).status, 200);
}

TEST_F(RunningDesktop, SavesAndLoadsSettings) {
  // The config argument is present but empty, so the error names the first missing field and not
  // the argument.
  auto res = call("save_app_config", R"({"config":{}})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body,
            "invalid args `config` for command `save_app_config`: missing field `recording`");

  // Starting from the loaded settings leaves everything valid except the one value the test
  // changes.
  auto loaded = call("load_app_config", "");
  ASSERT_EQ(loaded.status, 200);
  // Narrow the width below the even minimum the repair pass enforces.
  auto config = json::parse(loaded.body);
  ASSERT_TRUE(config);
  // A reference into config, so setting the width below changes the object that is sent.
  auto& recording = (*config)["recording"];
  ASSERT_NE(recording.find("width"), nullptr) << loaded.body;
  recording["width"] = 1279;
  // Arguments travel as an object keyed by name, here {"config": ...}.
  json::Value args = json::Value::object();
  args["config"] = *config;
  res = call("save_app_config", json::write(args));
  ASSERT_EQ(res.status, 200) << res.body;
  auto saved = json::parse(res.body);
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::write((*saved)["recording"]["width"]), "1280");
  // The answer alone would not prove that the corrected value was stored, so the file is read as
  // well: 1279 went in and 1280 must be in both places.
  auto on_disk = json::parse(read_file(home.settings_file()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(json::write((*on_disk)["recording"]["width"]), "1280");

  // load_app_config answers what the records tool makes of the file.
  auto tool =
      run_capture({TORVEX_RECORDS_BIN, "read", "AppConfig"}, read_file(home.settings_file()));
  while (!tool.empty() && tool.back() == '\n') tool.pop_back();
  // Compared as text, so the order of the keys and the number format must agree too, not just the
  // values.
  EXPECT_EQ(call("load_app_config", "{}").body, tool);
}

TEST_F(RunningDesktop, DiagnosticsContextKeepsItsSession) {
  auto first = call("diagnostics_context", "{}");
  auto second = call("diagnostics_context", "{}");
  ASSERT_EQ(first.status, 200);
  const std::string shape =
      R"(\{"sessionId":"[0-9a-f-]{36}","appVersion":"0\.8\.0","releaseChannel":"[a-z]+",)"
      R"("elevated":false,"webviewHardwareAcceleration":(true|false),"startMinimized":false,)"
      R"("os":"[a-z]+","arch":"[a-z0-9_]+"\})";
  EXPECT_TRUE(::torvex::test_support::regex_match(first.body, shape)) << first.body;
  // 52 characters cover the session id: 14 for the opening brace, key and quote, 36 for the id,
  // and 2 for the closing quote and comma.
  EXPECT_EQ(first.body.substr(0, 52), second.body.substr(0, 52));
}

TEST_F(RunningDesktop, ServesClipsOnlyFromTheScope) {
  fs::create_directories(home.clips());
  {
    std::ofstream out(home.clips() / "clip.mp4", std::ios::binary);
    // A repeating byte pattern, so a range from the wrong offset is noticed: byte 1 is 7 and byte
    // 37 is 259 % 256 = 3.
    for (int i = 0; i < 5000; ++i) out.put(static_cast<char>((i * 7) % 256));
  }
  // The link's own path lies inside the clips folder and only its target lies outside, so a check
  // of the path text alone would let it pass.
  fs::create_symlink("/etc/passwd", home.clips() / "out.mp4");
  auto asset = [&](const std::string& path) {
    std::string enc;
    // Every byte is escaped, "/" becoming "%2F", so the path reaches the program unchanged as a
    // query value. unsigned char keeps bytes above 127 from turning negative.
    for (unsigned char c : path) enc += fmt::format("%{:02X}", c);
    return url(fmt::format("/asset?path={}&token={}", enc, info.token));
  };
  // Both ends of a byte range are included, so 0-99 means 100 bytes, the amount head is asked for
  // below.
  auto res = http({"GET", asset((home.clips() / "clip.mp4").string()), "", {"Range: bytes=0-99"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body,
            run_capture({"/usr/bin/head", "-c", "100", (home.clips() / "clip.mp4").string()}, ""));
  // An outside path, a climb with "..", the program's own bridge file and the symlink must all
  // give 403. The bridge file matters because it holds the token.
  for (std::string bad :
       {std::string("/etc/passwd"), (home.clips() / ".." / ".." / ".." / "home").string(),
        (home.clips() / ".." / ".." / "app.torvexd.desktop" / "bridge.json").string(),
        (home.clips() / "out.mp4").string()}) {
    EXPECT_EQ(http({"GET", asset(bad), "", {}}).status, 403) << bad;
  }
}

TEST_F(RunningDesktop, AnswersTwoHundredParallelRequestsOnce) {
  std::vector<std::future<HttpResponse>> futures;
  for (int i = 0; i < 200; ++i) {
    // launch::async gives each request its own thread. With the default policy they could be put
    // off until get() and run one after another. i is captured by value because the loop goes on
    // changing it.
    futures.push_back(std::async(std::launch::async, [this, i] {
      return call("greet", fmt::format(R"({{"name":"n{}"}})", i));
    }));
  }
  for (int i = 0; i < 200; ++i) {
    auto res = futures[i].get();
    EXPECT_EQ(res.status, 200);
    // Each future must hold the answer to its own request. The "!" after the number keeps "n1"
    // from matching an answer meant for "n10".
    EXPECT_EQ(res.body.rfind(fmt::format(R"("Hello, n{}!)", i), 0), 0u) << res.body;
  }
}

TEST_F(RunningDesktop, StaysAliveWhenTheLastWindowGoesAndExitsOnACode) {
  std::string auth = "Authorization: Bearer " + info.token;
  // An empty body carries no exit code, which stands for the last window closing; the program
  // refuses to exit and stays in the tray.
  EXPECT_EQ(http({"POST", url("/shell/request-exit"), "", {auth}}).status, 200);
  // A later command is still answered, so the refusal has been handled.
  EXPECT_EQ(call("ui_ready", "{}").status, 200);
  EXPECT_TRUE(desktop->alive());
  EXPECT_NE(desktop->output().find("last window closed; staying alive in the tray"),
            std::string::npos)
      << desktop->output();

  // With a code the same request is obeyed, and the code becomes the exit status of the process.
  EXPECT_EQ(http({"POST", url("/shell/request-exit"), R"({"code":3})", {auth}}).status, 200);
  auto ended = desktop->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 3);
  EXPECT_FALSE(fs::exists(home.bridge_file()));
}

TEST_F(RunningDesktop, TermSignalQuitsCleanly) {
  desktop->signal(SIGTERM);
  auto ended = desktop->wait();
  ASSERT_TRUE(ended);
  // No signal recorded means that the program handled SIGTERM and exited by itself instead of
  // being killed by it.
  EXPECT_EQ(ended->signal, std::nullopt);
  EXPECT_EQ(ended->code, 0) << desktop->output();
  EXPECT_FALSE(fs::exists(home.bridge_file()));
}

TEST_F(RunningDesktop, HangupTakesTheQuitRoadAndASecondSignalEndsAtOnce) {
  // Connected before the signal, so that there is a listener when the quit begins and its event is
  // not missed.
  bridge::testing::EventsSocket events(info.port, info.token);
  desktop->signal(SIGHUP);
  // A page is listening: it hears the quit and is given its grace (2.5 s).
  std::string heard;
  // Other events may come first, so the messages are collected until the quit event appears or a
  // read brings nothing.
  while (heard.find("\"torvex://before-exit\"") == std::string::npos) {
    auto next = events.next();
    if (next.empty()) break;
    heard += next;
  }
  EXPECT_NE(heard.find("\"torvex://before-exit\""), std::string::npos) << heard;
  desktop->signal(SIGINT);
  // Two seconds is less than the 2.5 s grace, so a program that sat out the grace in spite of the
  // second signal would fail here.
  auto ended = desktop->wait(std::chrono::seconds(2));
  ASSERT_TRUE(ended);
  // The process ends by the signal itself, not with an exit code, and the bridge file must be gone
  // all the same.
  EXPECT_EQ(ended->signal, SIGINT);
  EXPECT_FALSE(fs::exists(home.bridge_file()));
}

// A second start the running program cannot take ends with a clear message
// and never runs as a second instance beside it.
TEST_F(RunningDesktop, ASecondStartTooLargeToHandOverEndsWithoutRunning) {
  // Kept to show that the second start did not replace the bridge file with its own.
  const auto before = read_file(home.bridge_file());
  Desktop second(home, {}, std::vector<std::string>(5000, "x"));
  auto ended = second.wait();
  ASSERT_TRUE(ended) << second.output();
  EXPECT_EQ(ended->code, 1) << second.output();
  EXPECT_NE(second.output().find("another instance is running and did not take this start: too "
                                 "many arguments"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(read_file(home.bridge_file()), before);
  EXPECT_EQ(call("load_app_config", "{}").status, 200);
}

TEST(DesktopStart, ReplacesAStaleBridgeFile) {
  TempHome home;
  fs::create_directories(home.local_app());
  // The stream is a temporary, so the file is written and closed before the program starts. Its
  // pid cannot be that of the new process, which the pid check below relies on.
  std::ofstream(home.bridge_file()) << R"({"url":"http://127.0.0.1:1/","token":"x","pid":1})";
  Desktop desktop(home);
  auto info = desktop.wait_for_bridge();
  ASSERT_TRUE(info) << desktop.output();
  EXPECT_EQ(info->pid, desktop.pid());
  desktop.signal(SIGINT);
  ASSERT_TRUE(desktop.wait());
  EXPECT_FALSE(fs::exists(home.bridge_file()));
}

TEST(DesktopStart, BusyPortFailsClearly) {
  // The address leaves the port at 0, so the system picks a free one and getsockname() tells
  // which. The socket stays open until the program has ended, which keeps the port busy for the
  // whole start.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto port = ntohs(addr.sin_port);

  TempHome home;
  Desktop desktop(home, {{"TORVEX_BRIDGE_PORT", std::to_string(port)}});
  auto ended = desktop.wait();
  ::close(fd);
  ASSERT_TRUE(ended);
  // The code is optional, so its presence is checked before it is read below.
  ASSERT_TRUE(ended->code);
  EXPECT_NE(*ended->code, 0);
  EXPECT_NE(desktop.output().find(fmt::format("bridge cannot listen on 127.0.0.1:{}", port)),
            std::string::npos)
      << desktop.output();
  EXPECT_FALSE(fs::exists(home.bridge_file()));
}

TEST(DesktopStart, SimulatedFailuresStopTheStart) {
  struct Case {
    std::string point;
    std::string text;
  };
  const Case cases[] = {
      {"context-thread", "fatal error: unable to create thread with 8MiB stack"},
      {"context-build", "the generated application context failed during creation"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so that no files carry over from one simulated failure to the
    // next.
    TempHome home;
    Desktop desktop(home, {{"TORVEX_SIM_SHELL_FAIL", c.point}});
    auto ended = desktop.wait();
    ASSERT_TRUE(ended) << c.point;
    // A process killed by a signal would fail this too, as an empty code does not equal 101.
    EXPECT_EQ(ended->code, 101) << c.point;
    EXPECT_NE(desktop.output().find(c.text), std::string::npos) << desktop.output();
    EXPECT_FALSE(fs::exists(home.bridge_file()));
  }
}

TEST(DesktopStart, SetupFailureIsReportedBeforeTheStop) {
  // Has to exist before the program starts, because its endpoint is passed in through the
  // environment.
  diagnostics::testing::CrashReceiver receiver;
  TempHome home;
  Desktop desktop(home, {{"TORVEX_SIM_SHELL_FAIL", "setup"},
                         {"TORVEX_CRASH_REPORT_ENDPOINT", receiver.endpoint()}});
  auto ended = desktop.wait();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->code);
  EXPECT_NE(*ended->code, 0);
  EXPECT_NE(desktop.output().find("error while running application: simulated setup failure"),
            std::string::npos)
      << desktop.output();
  // The report was delivered before the process stopped: no waiting here.
  auto requests = receiver.requests();
  ASSERT_FALSE(requests.empty());
  bool found = false;
  for (const auto& r : requests) {
    // Both texts must stand in the same report. Other reports may arrive beside it.
    found = found || (r.body.find("failed to build application") != std::string::npos &&
                      r.body.find("simulated setup failure") != std::string::npos);
  }
  EXPECT_TRUE(found);
}

TEST_F(RunningDesktop, HeadlessBrowserPageAnnouncesItIsReady) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  // A sign-in callback waits for the interface's ui_ready; only the page
  // sends that here, so the replay shows the page got ready. The callback
  // must answer a sign-in this run started, at a service that is there.
  fakes::FakeServer server;
  fakes::FakeCloud cloud(server);
  // The fixture's program runs without the fake's address and would take over a second start in
  // the same home, so it has to end before the new one begins.
  desktop.reset();
  desktop = std::make_unique<Desktop>(
      home, std::map<std::string, std::string>{{"TORVEXD_API_URL", server.url()}});
  auto found = desktop->wait_for_bridge();
  ASSERT_TRUE(found) << desktop->output();
  // The restarted program has its own bridge data, and call() would otherwise still use the old
  // port and token.
  info = *found;
  ASSERT_EQ(call("auth_oauth_start", R"({"provider":"steam"})").body, "null");
  // Connected before the link is handed over, so the callback cannot be missed however early it is
  // replayed.
  bridge::testing::EventsSocket events(info.port, info.token);
  // The link carries the state of the flow started above; with another state it would be dropped
  // instead of kept for the page.
  Desktop second(home, {},
                 {"torvex://auth/callback?ticket=page-ready&state=" + cloud.last_state()});
  ASSERT_TRUE(second.wait(std::chrono::seconds(10))) << second.output();
  // --dump-dom alone dumps at the load event, before the page's calls have
  // answered; the virtual time budget lets them finish first.
  auto dom = run_capture({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                          "--disable-background-networking", "--virtual-time-budget=10000",
                          fmt::format("--user-data-dir={}", (home.root() / "chromium").string()),
                          "--dump-dom", info.url + "#token=" + info.token},
                         "");
  // Which interface is built in decides what to look for: the placeholder page writes its own
  // success line, while the full one shows its root element.
  if (bridge::find_embedded("/placeholder.js")) {
    EXPECT_NE(dom.find("ui_ready ok"), std::string::npos) << dom;
  } else {
    // The module bundle ran under the page's policy and mounted the root.
    EXPECT_NE(dom.find("app-root"), std::string::npos) << dom;
  }
  bool replayed = false;
  // Skips other events and stops at the replayed callback or when a read brings nothing. The
  // ticket is checked too, so a different callback does not count.
  for (std::string msg = events.next(); !msg.empty() && !replayed; msg = events.next()) {
    replayed = msg.find("\"torvex://oauth-callback\"") != std::string::npos &&
               msg.find("page-ready") != std::string::npos;
  }
  EXPECT_TRUE(replayed) << dom;
}

}  // namespace
}  // namespace torvex::e2e
