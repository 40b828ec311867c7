#pragma once
// A desktop's end of the session pipe in the test process, which is the
// owner, and a collector session on a thread of its own on a ManualClock.
// Every step waits for the session to have handled it, so no test sleeps.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/src/input_host/frames.h"
#include "helpers/input-host/src/session.h"
#include "platform/input/sim.h"
#include "platform/pipe/pipe.h"
#include "platform/security/security.h"
#include "platform/sim/pipe.h"
#include "tests/support/temp_home.h"

namespace torvex::input_host::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes frame_bytes(std::initializer_list<CollectorFrameKind> kinds) {
  Bytes out;
  for (auto kind : kinds) {
    const auto frame = encode_collector_frame(kind);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    ::setenv("TORVEX_SIM_SYSTEM_DIR", (home_.root() / "system").c_str(), 1);
    pid_ = static_cast<std::uint32_t>(::getpid());
    args_ = {pid_, 1,
             "\\\\.\\pipe\\torvexd-input-session-" + std::to_string(pid_) + "-0123456789abcdef"};
  }
  ~SessionTest() override {
    TearDownSession();
    ::unsetenv("TORVEX_SIM_SYSTEM_DIR");
  }

  /// Ends the running session, if any, so the test can start another.
  void TearDownSession() {
    if (server_.client_fd() >= 0) ::shutdown(server_.client_fd(), SHUT_RDWR);
    if (collector_.joinable()) collector_.join();
    server_ = platform::pipe::PipeServer{};
    platform::sim::input::reset();
    platform::sim::pipe::reset();
    std::lock_guard lock(mutex_);
    ticks_ = 0;
    tick_times_.clear();
    configurations_ = 0;
    ended_ = false;
    end_.clear();
  }

  void create_server() {
    auto descriptor = platform::security::sddl_to_security_descriptor("D:P(A;;GA;;;WD)");
    ASSERT_TRUE(descriptor);
    auto server = platform::pipe::create_named_pipe(args_.pipe_name, {}, *descriptor);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }

  /// Starts the collector with `owner` (the test process by default) and
  /// takes its connection; returns once its first tick ran.
  void start(std::uint32_t owner_pid = 0, bool accept = true) {
    auto owner = platform::process::open_process(platform::process::kSynchronize, false,
                                                 owner_pid ? owner_pid : pid_);
    ASSERT_TRUE(owner);
    probe_.after_tick = [this] {
      const auto now = clock_.now_steady();
      std::lock_guard lock(mutex_);
      tick_times_.push_back(now);
      ++ticks_;
      cv_.notify_all();
    };
    probe_.after_configuration = [this] { bump(configurations_); };
    collector_ = std::thread([this, owner = std::move(*owner)]() mutable {
      auto text = run_checked_session(args_, std::move(owner), clock_, probe_);
      std::lock_guard lock(mutex_);
      end_ = std::move(text);
      ended_ = true;
      cv_.notify_all();
    });
    if (!accept) return;
    ASSERT_TRUE(server_.connect());
    wait_for(ticks_, 1);
  }

  /// Advances one tick at a time and waits for each to be handled.
  void ticks(int count) {
    for (int i = 0; i < count; ++i) {
      const auto want = count_of(ticks_) + 1;
      clock_.advance(kCollectorTick);
      wait_for(ticks_, want);
    }
  }

  /// The configuration, in pieces of the sizes given, handled.
  void configure(const InputSessionConfig& config, std::vector<std::size_t> pieces = {9}) {
    const auto want = count_of(configurations_) + 1;
    std::size_t at = 0;
    for (auto size : pieces) {
      ASSERT_EQ(::write(server_.client_fd(), config.data() + at, size), ssize_t(size));
      at += size;
      if (at < config.size()) ticks(1);
    }
    wait_for(configurations_, want);
  }

  void keys(std::initializer_list<std::uint8_t> vks, bool down) {
    for (auto vk : vks) ASSERT_TRUE(platform::sim::input::set_key(vk, down));
  }

  /// The session's end text, once it ended.
  std::string ended() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
    return end_;
  }

  /// Closes the desktop's sending side, waits for the session to end, and
  /// returns every byte the collector wrote.
  Bytes close_and_collect() {
    ::shutdown(server_.client_fd(), SHUT_WR);
    EXPECT_EQ(ended(), "session pipe closed");
    return drain();
  }

  /// Everything the collector wrote, up to its end of the stream.
  Bytes drain() {
    Bytes out;
    std::uint8_t buffer[256];
    for (;;) {
      pollfd p{server_.client_fd(), POLLIN, 5000};
      if (::poll(&p, 1, 5000) <= 0) break;
      const auto n = ::read(server_.client_fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  std::uint64_t count_of(std::uint64_t& counter) {
    std::lock_guard lock(mutex_);
    return counter;
  }

  /// False only when a minute of real time passed first: a step that never
  /// comes fails the test instead of hanging it.
  bool wait_for(std::uint64_t& counter, std::uint64_t value) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return counter >= value || ended_; });
  }

  test_support::ScopedTempHome home_{"torvex-collector-session", false};
  platform::clock::ManualClock clock_;
  std::uint32_t pid_ = 0;
  CollectorArgs args_;
  platform::pipe::PipeServer server_;
  SessionProbe probe_;
  std::thread collector_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t ticks_ = 0;
  std::vector<platform::clock::SteadyTime> tick_times_;
  std::uint64_t configurations_ = 0;
  bool ended_ = false;
  std::string end_;

 private:
  void bump(std::uint64_t& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    cv_.notify_all();
  }
};

}  // namespace torvex::input_host::testing
