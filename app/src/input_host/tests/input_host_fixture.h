/*
 * Runs the elevated-input client inside the test process, with scripted answers in place of the
 * machine calls. fake_ports binds the callbacks to one Machine, where a test sets errors, closes
 * gates and reads back what was called. A session's bytes go over a socket pair: the client
 * accepts one end, the test holds the other as a Peer, and a byte in a separate pipe announces the
 * connection. Deadlines follow the test's clock, while the fixture's own waits use real time.
 * Gates must be open and the session's shutdown settled before the runtime stops.
 */
#pragma once
// Test fixture of the elevated-input client: the hotkey fixture's home,
// ManualClock and recorder, a runtime for the coroutines, and scripted
// machine calls: a pipe whose client is the test's end of a socket pair,
// launches that answer when the test says, a status probe and a prompt.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <vector>

#include "app/src/bridge/runtime.h"
#include "app/src/hotkeys/tests/hotkey_fixture.h"
#include "app/src/input_host/controller.h"
#include "app/src/input_host/launch.h"
#include "app/src/input_host/session.h"
#include "platform/sim/elevation.h"

namespace torvex::input_host::testing {

using hotkeys::testing::eventually;

/// A gate a fake blocks on until the test opens it.
class Gate {
 public:
  // Starts open, so a test that never touches the gate runs straight through it.
  explicit Gate(bool open = true) : open_(open) {}
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Counts itself before waiting, so wait_blocked can see a held caller. On an open gate the count
  // rises and falls under one lock hold and is not seen from outside.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // Gives false when nobody was held within 10 s of real time.
  bool wait_blocked() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_;
  int waiting_ = 0;
};

/// The collector's end of the session pipe.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { close(); }
  void close() {
    // The exchange leaves -1 behind, so the destructor after an explicit close does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // A failed assertion here returns from send alone; the calling test goes on.
  void send(std::vector<std::uint8_t> bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  /// Exactly `n` bytes, waiting at most 10 s of real time.
  std::vector<std::uint8_t> receive(std::size_t n) {
    std::vector<std::uint8_t> got;
    // A timeout, the end of the stream or a read error leaves the loop early, and the shorter
    // result then fails the caller's comparison. The 10 s limit starts again with each poll.
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      std::uint8_t buffer[64];
      // Asking for no more than is still wanted leaves later bytes in the socket for the next
      // receive.
      const auto r = ::read(fd_, buffer, std::min(sizeof buffer, n - got.size()));
      if (r <= 0) break;
      got.insert(got.end(), buffer, buffer + r);
    }
    return got;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Frames are a four-byte tag, a version (2 here) and a kind: 0 for readiness, 1 for a clip press,
// 2 for a toggle press.
inline const std::vector<std::uint8_t> kReady = {'T', 'V', 'I', 'H', 2, 0};
inline const std::vector<std::uint8_t> kClipFrame = {'T', 'V', 'I', 'H', 2, 1};
inline const std::vector<std::uint8_t> kToggleFrame = {'T', 'V', 'I', 'H', 2, 2};

/// What the fake machine calls do and saw.
struct Machine {
  // Never held while a callback waits at a gate, so a held launch or prompt does not stop the test
  // from connecting a peer.
  std::mutex mutex;
  // The pipe.
  int listen_read = -1;
  // The test's side of the listener; -1 until a session makes its pipe, and again once
  // connect_peer has used it.
  int listen_write = -1;
  int server_end = -1;
  int peer_end = -1;
  std::string pipe_name;
  // Empty means success; a text becomes the error of the matching call. The other optional errors
  // below work the same way.
  std::optional<std::string> verify_error;
  // The collector task run.
  Gate launch_gate;
  // Closed, it keeps a launched collector from reporting its exit.
  Gate instance_gate;
  std::optional<std::string> launch_error;
  int launches = 0;
  // The elevated launch.
  Gate prompt_gate;
  std::optional<std::string> prompt_error;
  std::optional<std::string> helper_wait_error;
  std::uint32_t helper_exit = 0;
  std::vector<std::string> elevated;  // program + " " + arguments
  // The probe and elevation.
  records::InputHostStatus probed;
  bool elevated_desktop = false;
};

class FakePipe final : public SessionPipe {
 public:
  explicit FakePipe(Machine& m) : m_(m) {}
  int listen_fd() const override { return m_.listen_read; }
  // Hands out the descriptor without giving it up: Machine still closes it, so the session has to
  // work on a copy.
  TextResult<int> accept() override { return m_.server_end; }
  TextResult<platform::process::ProcessHandle> verify_client() override {
    std::lock_guard lock(m_.mutex);
    if (m_.verify_error) return std::unexpected(*m_.verify_error);
    return platform::process::ProcessHandle{};
  }

 private:
  Machine& m_;
};

class FakeCollector final : public LaunchedCollector {
 public:
  explicit FakeCollector(Machine& m) : m_(m) {}
  // The time limit is ignored, so a closed instance_gate plays a collector whose exit never comes.
  TextResult<void> wait_exit(std::chrono::milliseconds) override {
    m_.instance_gate.pass();
    return {};
  }

 private:
  Machine& m_;
};

// The callbacks keep a reference to the Machine, so it has to outlive each session that uses these
// ports.
inline SessionPorts fake_ports(Machine& m) {
  SessionPorts ports;
  ports.verify_installation = [] { return TextResult<void>{}; };
  ports.create_pipe = [&m](std::string_view name) -> TextResult<std::unique_ptr<SessionPipe>> {
    int listen[2];
    int pair[2];
    // A plain pipe serves as the listener: its read end polls readable once a byte is written,
    // like a socket with a client waiting.
    if (::pipe2(listen, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return std::unexpected(std::string("socketpair"));
    }
    std::lock_guard lock(m.mutex);
    // The previous session's ends (it made its own copies).
    for (int fd : {m.listen_read, m.listen_write, m.server_end, m.peer_end}) {
      // Ends passed to a Peer or closed by connect_peer were set to -1, so this skips them and
      // cannot close a number that has since been reused.
      if (fd >= 0) ::close(fd);
    }
    m.listen_read = listen[0];
    m.listen_write = listen[1];
    m.server_end = pair[0];
    m.peer_end = pair[1];
    m.pipe_name = std::string(name);
    return std::make_unique<FakePipe>(m);
  };
  ports.owner_identity = [] {
    return TextResult<OwnerIdentity>{OwnerIdentity{4242, 133'000'000'000'000'000ull}};
  };
  ports.request_session = [&m](std::uint32_t, std::uint64_t,
                               std::string_view) -> TextResult<std::unique_ptr<LaunchedCollector>> {
    // The gate comes before the lock and the count, so launches rises only when the call is about
    // to answer, failed answers included.
    m.launch_gate.pass();
    std::lock_guard lock(m.mutex);
    ++m.launches;
    if (m.launch_error) return std::unexpected(*m.launch_error);
    return std::make_unique<FakeCollector>(m);
  };
  ports.wait_process_exit = [&m](platform::process::ProcessHandle&,
                                 std::chrono::milliseconds) -> TextResult<void> {
    std::lock_guard lock(m.mutex);
    if (m.helper_wait_error) return std::unexpected(*m.helper_wait_error);
    return {};
  };
  ports.exit_code = [&m](platform::process::ProcessHandle&) -> TextResult<std::uint32_t> {
    std::lock_guard lock(m.mutex);
    return m.helper_exit;
  };
  ports.shell_execute_elevated =
      [&m](const std::string& program,
           const std::string& arguments) -> TextResult<platform::process::ProcessHandle> {
    {
      // Recorded before the gate, in a scope of its own, so a test can read the command line while
      // the prompt is still pending.
      std::lock_guard lock(m.mutex);
      m.elevated.push_back(program + " " + arguments);
    }
    m.prompt_gate.pass();
    std::lock_guard lock(m.mutex);
    if (m.prompt_error) return std::unexpected(*m.prompt_error);
    return platform::process::ProcessHandle{};
  };
  ports.probe_status = [&m] {
    std::lock_guard lock(m.mutex);
    return TextResult<records::InputHostStatus>{m.probed};
  };
  ports.verify_maintenance_program = [] { return TextResult<void>{}; };
  ports.maintenance_program_path = [] {
    return TextResult<std::string>{"/protected/torvex-input-bootstrap.exe"};
  };
  ports.is_elevated = [&m] {
    std::lock_guard lock(m.mutex);
    return m.elevated_desktop;
  };
  return ports;
}

class InputHostTest : public hotkeys::testing::HotkeyTest {
 protected:
  void SetUp() override {
    HotkeyTest::SetUp();
    platform::sim::elevation::reset_prompts();
    // The spawners and the runtime are set before start_input_host, whose start-up task needs
    // somewhere to run.
    app_.set_spawners([this](app::AppHandle::Task t) { runtime_.spawn(std::move(t)); },
                      [this](app::AppHandle::Task t) { runtime_.spawn_blocking(std::move(t)); });
    app_.set_runtime(&runtime_);
    start_input_host(app_, fake_ports(machine_), clock_);
    // The start-up task finds nothing installed and lets go of the lock.
    ASSERT_TRUE(eventually([&] {
      return control().with_state([](ControllerState& s) { return s.generation == 1; });
    }));
    // Queues behind the start-up task for the operation lock, so each test begins with the lock
    // free.
    ASSERT_TRUE(run(status_probe_done()).has_value());
  }

  void TearDown() override {
    // Gates open first; a thread still held at one would keep the shutdown below from finishing.
    machine_.launch_gate.open();
    machine_.instance_gate.open();
    machine_.prompt_gate.open();
    app_.run_shutdown_hooks();
    // The session's teardown finishes before the runtime goes.
    EXPECT_TRUE(eventually([&] {
      return control().with_state([](ControllerState& s) {
        // Settled means no session is left, its shutdown gave a value, or its channel closed
        // without one.
        return !s.session || s.session->shutdown->value().has_value() ||
               s.session->shutdown->closed();
      });
    }));
    platform::sim::elevation::reset_prompts();
    // Still set only if no connect_peer call passed this end to a Peer.
    if (machine_.peer_end >= 0) ::close(machine_.peer_end);
    runtime_.stop();
    // Closed after the runtime has stopped, so no running task finds its descriptor gone or
    // reused.
    for (int fd : {machine_.listen_read, machine_.listen_write, machine_.server_end}) {
      if (fd >= 0) ::close(fd);
    }
    HotkeyTest::TearDown();
  }

  Controller& control() { return controller(app_); }

  template <typename T>
  std::future<T> spawn(net::awaitable<T> work) {
    return net::co_spawn(runtime_.io_context(), std::move(work), net::use_future);
  }
  template <typename T>
  T run(net::awaitable<T> work) {
    auto f = spawn(std::move(work));
    // EXPECT, as the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }
  template <typename T>
  static bool finished(std::future<T>& f) {
    // Looks without waiting, to show that something is still pending; settles gives it up to 10 s.
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  template <typename T>
  static bool settles(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  // Takes and releases the operation lock: the start-up task is done.
  net::awaitable<TextResult<void>> status_probe_done() {
    auto wake = std::make_shared<Wakeup>();
    auto granted = std::make_shared<std::atomic<bool>>(false);
    control().operation_lock().acquire([granted, n = wake->notifier()] {
      // Set before the notifier runs, so the woken loop finds the grant. Both objects are shared
      // with the callback, which may run on another thread.
      granted->store(true);
      n();
    });
    while (!granted->load()) co_await wake->wait();
    control().operation_lock().release();
    co_return TextResult<void>{};
  }

  /// Moves the clock once `armed` deadlines wait.
  void advance_when_armed(std::size_t armed, std::chrono::milliseconds by) {
    // Moving the clock before the deadline is set would place the deadline after the jump, and it
    // would not fire.
    ASSERT_TRUE(eventually([&] { return control().timers().armed() >= armed; }));
    advance(by);
  }

  /// The collector connects: the pipe's listener turns readable.
  std::unique_ptr<Peer> connect_peer() {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(machine_.mutex);
      // Because the end is reset to -1 after use, a second call waits for the next session's pipe.
      return machine_.listen_write >= 0;
    }));
    std::lock_guard lock(machine_.mutex);
    const char byte = 1;
    EXPECT_EQ(::write(machine_.listen_write, &byte, 1), 1);
    ::close(std::exchange(machine_.listen_write, -1));
    // The Peer now owns this end; the -1 left behind keeps TearDown from closing it again.
    auto peer = std::make_unique<Peer>(std::exchange(machine_.peer_end, -1));
    return peer;
  }

  /// A session started for a new generation, the collector connected and
  /// ready; the start's answer.
  std::unique_ptr<Peer> ready_session(std::uint64_t& generation) {
    generation = control().begin_generation(false);
    auto started = spawn(start_session_and_wait_ready(app_, generation));
    auto peer = connect_peer();
    // Reading the first configuration here means a later receive sees only what was sent after it.
    EXPECT_EQ(peer->receive(9).size(), 9u);
    peer->send(kReady);
    EXPECT_TRUE(settles(started));
    auto result = started.get();
    EXPECT_TRUE(result.has_value()) << result.error();
    return peer;
  }

  // Declared before runtime_, so it is destroyed after it and the callbacks' reference stays
  // valid.
  Machine machine_;
  bridge::Runtime runtime_{2, 4};
};

}  // namespace torvex::input_host::testing
