#pragma once
// A simulated machine with Program Files but nothing installed, elevated
// in-process, plus what the bootstrap tests share: the build's programs,
// reading back descriptors, child processes that stand in for running
// collectors, and running a timed operation on a ManualClock.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/src/input_host/windows/persistent/install.h"
#include "core/src/input_host/windows/persistent/installation.h"
#include "core/src/input_host/windows/persistent/tests/machine_fixture.h"
#include "platform/clock/clock.h"
#include "platform/process/process.h"
#include "platform/security/named_security.h"
#include "platform/security/security.h"
#include "platform/sim/elevation.h"
#include "platform/task_scheduler/sim.h"

namespace torvex::input_host::bootstrap_testing {

inline std::string built(const char* relative) {
  return std::string(TORVEX_BINARY_DIR) + "/" + relative;
}
inline std::string bootstrap_program() { return built("app/torvex-input-bootstrap.exe"); }
inline std::string shipped_collector() { return built("app/torvex-input-host.exe"); }
inline std::string built_maintenance() {
  return built("helpers/input-maintenance/torvex-input-maintenance");
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The SDDL the security store holds for `path` (or the error).
inline std::string stored_sddl(const std::filesystem::path& path) {
  auto bytes = platform::security::get_named_security_info(path);
  if (!bytes) return "Win32 " + std::to_string(bytes.error());
  auto text = platform::security::security_descriptor_to_sddl(*bytes);
  return text ? *text : text.error().text();
}

/// A process that runs until killed; stands in for a running collector.
class RunningChild {
 public:
  RunningChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RunningChild() { kill(SIGKILL); }
  RunningChild(const RunningChild&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  std::uint64_t start() const { return *platform::process::creation_time(pid()); }
  void kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

/// Runs `operation` on its own thread and moves `clock` 10 ms at a time
/// whenever it waits, until it returns; the simulated time it took.
template <typename T>
std::pair<T, std::chrono::milliseconds> on_manual_clock(platform::clock::ManualClock& clock,
                                                        const std::function<T()>& operation) {
  const auto begin = clock.now_steady();
  auto result = std::async(std::launch::async, operation);
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (clock.waiter_count() > 0) {
      clock.advance(std::chrono::milliseconds(10));
    } else {
      std::this_thread::yield();
    }
  }
  return {result.get(),
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_steady() - begin)};
}

class BootstrapTest : public persistent::testing::MachineTest {
 protected:
  BootstrapTest() {
    std::filesystem::create_directories(program_files_);
    platform::sim::elevation::set_elevated(true);
  }
  ~BootstrapTest() override { platform::sim::elevation::reset(); }

  /// Small stand-ins for the two programs.
  persistent::HelperImages images() const {
    return {std::span(collector_image_), std::span(maintenance_image_)};
  }

  std::vector<std::uint8_t> collector_image_{'c', 'o', 'l', 0, 1, 2};
  std::vector<std::uint8_t> maintenance_image_{'m', 'n', 't', 3, 4};
  platform::clock::ManualClock clock_;
};

}  // namespace torvex::input_host::bootstrap_testing
