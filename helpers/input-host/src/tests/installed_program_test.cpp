// The built collector installed in a simulated protected folder and run by
// the user's task, as the desktop runs it: a real process with a real
// clock, one start for every check.

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/src/input_host/frames.h"
#include "core/src/input_host/windows/persistent/tests/machine_fixture.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/security/security.h"
#include "tests/support/time_scale.h"

namespace torvex::input_host {
namespace {

namespace proc = platform::process;

// Runs the real collector build through the installed task, with the test process as owner and
// pipe server, and watches it from outside through the pipe and /proc. The fixture installs,
// protects and authorizes the build; its serve step then creates the pipe, requests the session
// and takes the connection, in that order. One test follows a session from its configuration
// through an idle stretch to its timed end, measuring threads, CPU time and duration on the real
// clock. The other sends a valid and then an altered configuration and checks that only the first
// is answered.
std::string installed_collector_build() {
  return std::string(TORVEX_BINARY_DIR) + "/helpers/input-host/torvex-input-host";
}

// User and system CPU time of a process, from /proc/<pid>/stat.
std::chrono::milliseconds cpu_time(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that is gone or unreadable gives -1 ms, which a caller can tell from a real zero.
  if (!std::getline(in, line) || line.rfind(')') == std::string::npos) {
    return std::chrono::milliseconds(-1);
  }
  // The program name in parentheses may itself contain blanks or a parenthesis, so the line is cut
  // at the last one. Skipping two characters, the parenthesis and the blank, makes the next field
  // number 3.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 3 and 4 of
    // them add up to 70 ms.
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Also true when the other end has hung up, since poll reports that without being asked. A caller
// must therefore read, and take 0 bytes as the end of the stream.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

class InstalledCollector : public persistent::testing::MachineTest {
 protected:
  // The file is copied before it is protected, and the task is authorized only once the final
  // build is in place.
  void SetUp() override {
    install();
    std::filesystem::copy_file(installed_collector_build(), collector_,
                               std::filesystem::copy_options::overwrite_existing);
    protect(collector_, persistent::testing::kProtectedSddl);
    authorize(collector_definition());
  }

  // A pipe of that name, the user's task run for it as the desktop runs
  // it, and the collector's connection taken.
  platform::pipe::PipeServer serve(const std::string& name) {
    auto descriptor = platform::security::sddl_to_security_descriptor("D:P(A;;GA;;;WD)");
    EXPECT_TRUE(descriptor);
    // Created before the task is requested, because the collector connects to a pipe that must
    // already be there.
    auto server = platform::pipe::create_named_pipe(name, {}, *descriptor);
    EXPECT_TRUE(server);
    // A function that returns a value cannot use the ASSERT macros, so failure comes back as an
    // empty server. Callers must check its client descriptor before going on.
    if (!server) return {};
    const auto pid = proc::current_process_id();
    auto running = persistent::request_collector_session(pid, *proc::creation_time(pid), name);
    EXPECT_TRUE(running) << running.error();
    if (!running) return {};
    EXPECT_TRUE(wait_readable(server->listen_fd(), 10000)) << "the collector never connected";
    EXPECT_TRUE(server->connect());
    // Whoever connected must be the very process the task started, not just some client that knew
    // the name.
    EXPECT_EQ(server->client_process_id(), running->task().pid());
    return std::move(*server);
  }
};

TEST_F(InstalledCollector, ServesOneSessionOnOneThreadAndEndsWhenConfigurationsStop) {
  const auto pid = proc::current_process_id();
  const auto start = *proc::creation_time(pid);
  const std::string name =
      std::string(persistent::kSessionPipePrefix) + std::to_string(pid) + "-0123456789abcdef0123";
  auto server = serve(name);
  ASSERT_TRUE(server.client_fd() >= 0);
  const auto collector = *server.client_process_id();
  // The line the task's template makes.
  std::ifstream cmdline("/proc/" + std::to_string(collector) + "/cmdline");
  const std::string line{std::istreambuf_iterator<char>(cmdline), {}};
  // The kernel keeps the arguments separated by zero bytes with one more at the end, so this
  // compares the count, order and exact spelling of all of them.
  EXPECT_EQ(line, collector_.string() + '\0' + "--session" + '\0' + "--owner-pid" + '\0' +
                      std::to_string(pid) + '\0' + "--owner-start" + '\0' + std::to_string(start) +
                      '\0' + "--pipe" + '\0' + name + '\0');

  const InputSessionConfig config = {'T', 'V', 'I', 'C', 2, 0x77, 0, 0x42, 3};
  ASSERT_EQ(::write(server.client_fd(), config.data(), config.size()), 9);
  // Start of the span that is checked against the 5 s limit at the end.
  const auto configured = std::chrono::steady_clock::now();
  CollectorFrameBytes ready{};
  ASSERT_TRUE(wait_readable(server.client_fd(), 5000));
  ASSERT_EQ(::read(server.client_fd(), ready.data(), ready.size()), 6);
  EXPECT_EQ(ready, kReadinessFrame);

  std::size_t threads = 0;
  // The kernel lists one directory here for each thread of the process.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(collector) + "/task")) {
    (void)entry;
    ++threads;
  }
  EXPECT_EQ(threads, 1u);
  const auto cpu_before = cpu_time(collector);

  // Configured and idle: the 25 ms ticks cost next to nothing.
  EXPECT_FALSE(wait_readable(server.client_fd(), 4500));
  const auto cpu_idle = cpu_time(collector);
  // Guards the comparison below: a reading of -1 from a vanished process would otherwise pass as a
  // very small cost.
  ASSERT_GE(cpu_idle.count(), 0);
  // An instrumented build's ticks cost more (100-120 ms measured under ASan).
  EXPECT_LT(cpu_idle - cpu_before, std::chrono::milliseconds(90 * test_support::time_scale()))
      << (cpu_idle - cpu_before).count() << " ms";

  // No further configuration: it ends after 5 s, closing the pipe.
  std::uint8_t byte = 0;
  ASSERT_TRUE(wait_readable(server.client_fd(), 7000));
  // Zero bytes means the stream was closed. A stray frame would also have made the pipe readable,
  // but would return 1 here.
  EXPECT_EQ(::read(server.client_fd(), &byte, 1), 0);
  const auto idle = std::chrono::steady_clock::now() - configured;
  EXPECT_GE(idle, std::chrono::seconds(5));
  EXPECT_LT(idle, std::chrono::milliseconds(5500));
}

TEST_F(InstalledCollector, EndsTheStreamOnAnInvalidConfiguration) {
  const auto pid = proc::current_process_id();
  auto server = serve(std::string(persistent::kSessionPipePrefix) + std::to_string(pid) +
                      "-fedcba9876543210");
  ASSERT_TRUE(server.client_fd() >= 0);
  InputSessionConfig config = {'T', 'V', 'I', 'C', 2, 0x77, 0, 0x42, 3};
  ASSERT_EQ(::write(server.client_fd(), config.data(), config.size()), 9);
  // The same nine bytes with one changed, sent without waiting for an answer, so the collector may
  // find both configurations in a single read.
  config[5] = 0x88;
  ASSERT_EQ(::write(server.client_fd(), config.data(), config.size()), 9);
  std::vector<std::uint8_t> got;
  std::uint8_t buffer[64];
  // Collects until the collector closes its end, or until 5 s pass with nothing to read.
  while (wait_readable(server.client_fd(), 5000)) {
    const auto n = ::read(server.client_fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  // Exactly one readiness frame: the valid configuration was answered, and the invalid one added
  // nothing before the end.
  EXPECT_EQ(got, std::vector<std::uint8_t>(kReadinessFrame.begin(), kReadinessFrame.end()));
}

}  // namespace
}  // namespace torvex::input_host
