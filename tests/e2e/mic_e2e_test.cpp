// The microphone list and level monitor of the running program in its
// default simulated audio world, over the bridge and the event socket.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/src/bridge/tests/http_client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/regex.h"

namespace torvex::e2e {
namespace {

using namespace std::chrono_literals;
using bridge::testing::EventsSocket;

int monitor_threads(long pid) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "torvex-mic-moni";
  }
  return n;
}

class Microphone : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop = std::make_unique<Desktop>(home);
    auto found = desktop->wait_for_bridge();
    ASSERT_TRUE(found) << desktop->output();
    info = *found;
  }
  bridge::testing::HttpResponse call(std::string_view name, std::string_view body = "{}") {
    return bridge::testing::ipc(info.port, info.token, name, body);
  }
  /// Level messages received within `span`. Levels come every 50 ms, so each
  /// read returns long before its own limit while the monitor runs; an empty
  /// read means the levels stopped.
  std::vector<std::string> levels(EventsSocket& events, std::chrono::milliseconds span) {
    std::vector<std::string> got;
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      auto msg = events.next(500ms);
      if (msg.empty()) break;
      if (msg.find("\"mic-monitor-level\"") != std::string::npos) got.push_back(msg);
    }
    return got;
  }

  TempHome home;
  std::unique_ptr<Desktop> desktop;
  BridgeInfo info;
};

TEST_F(Microphone, ListAnswersTheSimulatedMicrophone) {
  const auto answer = call("list_microphones");
  EXPECT_EQ(answer.status, 200) << answer.body;
  const std::string& body = answer.body;
  EXPECT_TRUE(::torvex::test_support::regex_match(
      body, std::string(
                R"re(\[\{"id":"[^"]+","name":"Microphone \(simulated\)","is_default":true\}\])re")))
      << body;
}

TEST_F(Microphone, MonitorSendsLevelsUntilStopped) {
  EventsSocket events(info.port, info.token);
  const auto t0 = std::chrono::steady_clock::now();
  auto started = call("start_mic_monitor", R"({"noiseSuppressionEnabled":false})");
  ASSERT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "null");
  // A level every 50 ms of captured sound. A loaded machine delivers them in
  // bursts, so the count is held against all the time since the start: never
  // more than that time holds.
  std::vector<std::string> got;
  for (const auto first = t0 + 10s; got.empty() && std::chrono::steady_clock::now() < first;) {
    got = levels(events, 1s);
  }
  ASSERT_FALSE(got.empty()) << desktop->output();
  const auto more = levels(events, 2s);
  got.insert(got.end(), more.begin(), more.end());
  const auto span =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LE(got.size(), static_cast<std::size_t>(span / 50ms) + 2) << span.count() << " ms";
  EXPECT_GE(more.size(), 10u) << desktop->output();  // two seconds of them, late or not
  const std::string form =
      R"re(\{"event":"mic-monitor-level","payload":\{"rawDbfs":(-?[0-9.e+-]+),"processedDbfs":(-?[0-9.e+-]+)\}\})re";
  for (const auto& msg : got) {
    const auto m = ::torvex::test_support::regex_groups(msg, form);
    ASSERT_TRUE(m) << msg;
    EXPECT_NEAR(std::stod((*m)[1]), -20.0, 0.05) << msg;
    EXPECT_NEAR(std::stod((*m)[2]), -20.0, 0.05) << msg;
  }

  // A second start stops the first: one monitor thread remains.
  ASSERT_EQ(call("start_mic_monitor", "{}").body, "null");
  const auto limit = std::chrono::steady_clock::now() + 3s;
  while (monitor_threads(info.pid) != 1 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  EXPECT_EQ(monitor_threads(info.pid), 1);

  ASSERT_EQ(call("stop_mic_monitor").body, "null");
  levels(events, 5s);  // what was already on its way, until a read finds none
  EXPECT_TRUE(events.next(500ms).empty());
  EXPECT_EQ(monitor_threads(info.pid), 0);
  EXPECT_EQ(call("stop_mic_monitor").body, "null");
}

}  // namespace
}  // namespace torvex::e2e
