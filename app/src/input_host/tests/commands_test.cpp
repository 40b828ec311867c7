// The input-host commands through the dispatcher: argument decoding, the
// enable and disable paths with their prompts, and status requests that
// wait for the operation lock without holding a worker.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/src/input_host/commands.h"
#include "app/src/input_host/tests/input_host_fixture.h"
#include "core/src/json/codec.h"

namespace torvex::input_host::testing {
namespace {

// Commands are sent through the real dispatcher and runtime while the machine's answers are
// scripted, and the tests compare the reply bodies as exact text. A closed prompt gate holds an
// elevated launch in the middle of a command, which lets a test change the probed installation
// state or queue further commands before the launch goes on. Each test then checks the recorded
// elevated command lines to see whether a prompt was reached.
class InputHostCommands : public InputHostTest {
 protected:
  InputHostCommands() { register_input_host_commands(table_); }

  void SetUp() override {
    InputHostTest::SetUp();
    const auto folder = home_->root() / "shipped";
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // command looks it up.
    std::ofstream(folder / "torvex-input-bootstrap.exe") << "bootstrap";
    ::setenv("TORVEX_RESOURCE_DIR", folder.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TORVEX_RESOURCE_DIR");
    InputHostTest::TearDown();
  }

  std::future<dispatch::Outcome> call(std::string_view name, std::string_view args) {
    // Shared with the reply callback, because the answer may arrive after this function has
    // returned. A second reply would make set_value throw.
    auto promise = std::make_shared<std::promise<dispatch::Outcome>>();
    auto answer = promise->get_future();
    dispatch::Request request{
        std::string(name), *json::parse(args), {}, dispatch::Reply([promise](dispatch::Outcome o) {
          promise->set_value(std::move(o));
        })};
    dispatch::Context context{&app_, &states_};
    EXPECT_TRUE(dispatch::dispatch_command(
        table_, context, [this](std::function<void()> t) { runtime_.spawn(std::move(t)); },
        std::move(request)));
    return answer;
  }

  void probe(bool installed, bool enabled) {
    // Commands running on the runtime can read the scripted machine at the same moment, hence its
    // mutex.
    std::lock_guard lock(machine_.mutex);
    machine_.probed.installed = installed;
    machine_.probed.enabled = enabled;
  }

  dispatch::CommandTable table_;
};

// Compared as a whole string, so key order and spacing count as well as the values.
constexpr const char* kActiveStatus =
    R"({"installed":true,"updateRequired":false,"legacyTasks":false,"enabled":true,"active":true,"error":null})";
constexpr const char* kIdleStatus =
    R"({"installed":false,"updateRequired":false,"legacyTasks":false,"enabled":false,"active":false,"error":null})";

TEST_F(InputHostCommands, EnabledMustBeABoolean) {
  // One case lacks the key and the other holds a number: 1 is not accepted as true.
  for (const char* args : {"{}", R"({"enabled":1})"}) {
    auto answer = call("set_input_host_enabled", args);
    ASSERT_TRUE(settles(answer));
    auto outcome = answer.get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(
        outcome.body.starts_with("invalid args `enabled` for command `set_input_host_enabled`: "))
        << outcome.body;
  }
  EXPECT_TRUE(machine_.elevated.empty());
}

TEST_F(InputHostCommands, EnableApprovesStartsAndAnswersWaitingStatusCalls) {
  machine_.prompt_gate.close();
  auto enable = call("set_input_host_enabled", R"({"enabled":true})");
  // Waits until enable is really held at the prompt, so the status calls below are made while it
  // is still in progress.
  ASSERT_TRUE(machine_.prompt_gate.wait_blocked());
  std::vector<std::future<dispatch::Outcome>> statuses;
  for (int i = 0; i < 5; ++i) statuses.push_back(call("input_host_status", "null"));
  EXPECT_FALSE(finished(statuses.front())) << "status waits for the lock";

  // Set before the gate opens, so that enable finds the helper installed and enabled when it
  // probes after the prompt.
  probe(true, true);
  machine_.prompt_gate.open();
  auto peer = connect_peer();
  // The peer takes the nine bytes sent to it before it reports ready; enable answers only after
  // that report.
  EXPECT_EQ(peer->receive(9).size(), 9u);
  peer->send(kReady);
  ASSERT_TRUE(settles(enable));
  auto outcome = enable.get();
  ASSERT_TRUE(outcome.ok) << outcome.body;
  EXPECT_EQ(outcome.body, kActiveStatus);
  {
    std::lock_guard lock(machine_.mutex);
    ASSERT_EQ(machine_.elevated.size(), 1u);
    // Only the tail is compared, because the folder in front of it lies under the test's own home
    // directory.
    EXPECT_TRUE(machine_.elevated[0].ends_with(
        "torvex-input-bootstrap.exe --enable --owner-pid 4242 --owner-start 133000000000000000"))
        << machine_.elevated[0];
  }
  EXPECT_FALSE(sent_named("torvex://input-host-status").empty());
  for (auto& status : statuses) {
    ASSERT_TRUE(settles(status));
    // The waiting calls report the state enable left behind, not the one at the time they were
    // made.
    EXPECT_EQ(status.get().body, kActiveStatus);
  }
}

TEST_F(InputHostCommands, EnableRefusesAnUnwatchableHotkeyBeforeAnyPrompt) {
  save_settings([](records::RecordingConfig& r) { r.hotkey_clip = "Space"; });
  auto enable = call("set_input_host_enabled", R"({"enabled":true})");
  ASSERT_TRUE(settles(enable));
  EXPECT_EQ(enable.get().body, "clip hotkey is not supported by the elevated input host");
  EXPECT_TRUE(machine_.elevated.empty());
}

TEST_F(InputHostCommands, DisableRunsTheMaintenanceProgramOnlyWhenAuthorised) {
  auto unauthorised = call("set_input_host_enabled", R"({"enabled":false})");
  ASSERT_TRUE(settles(unauthorised));
  // With nothing enabled, disabling still answers with a normal status and launches nothing.
  EXPECT_EQ(unauthorised.get().body, kIdleStatus);
  EXPECT_TRUE(machine_.elevated.empty());

  probe(true, true);
  machine_.prompt_gate.close();
  auto disable = call("set_input_host_enabled", R"({"enabled":false})");
  ASSERT_TRUE(machine_.prompt_gate.wait_blocked());
  // Stands in for the effect of the helper, which is still held at the gate, so the final status
  // reads enabled as false.
  probe(true, false);
  machine_.prompt_gate.open();
  ASSERT_TRUE(settles(disable));
  auto outcome = disable.get();
  ASSERT_TRUE(outcome.ok) << outcome.body;
  EXPECT_NE(outcome.body.find(R"("enabled":false,"active":false)"), std::string::npos);
  std::lock_guard lock(machine_.mutex);
  ASSERT_EQ(machine_.elevated.size(), 1u);
  // Disable runs the copy in the protected folder, whereas enable ran the one from the resource
  // folder.
  EXPECT_EQ(machine_.elevated[0],
            "/protected/torvex-input-bootstrap.exe --disable --owner-pid 4242 --owner-start "
            "133000000000000000");
}

}  // namespace
}  // namespace torvex::input_host::testing
