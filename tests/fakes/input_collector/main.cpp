// torvex-fake-input-collector: a scripted stand-in for the elevated
// collector, for the end-to-end checks only (never shipped). It takes the
// collector's command line, runs its location and owner checks, joins the
// session pipe and answers the first configuration with one readiness frame;
// like the collector it ends (silently, exit 1) on an invalid configuration,
// on none for 5 s, when its owner exits or the pipe closes. It never reads
// the keyboard: what it sends, the control FIFO tells it.
//
// It does not refuse to run unelevated, so the desktop's own check of an
// unelevated client can be shown.
//
// Environment:
//   TORVEX_FAKE_COLLECTOR_LOG        every read appended as one line,
//                                    "<ms since start> <hex bytes>"
//   TORVEX_FAKE_COLLECTOR_CONTROL    a FIFO of commands, one a line:
//       clip | toggle                a press frame
//       invalid                      "TVIH", 2, 3
//       split clip | split toggle    the frame in two writes, 2 then 4 bytes
//       ready                        the readiness frame now
//       exit <code>                  ends with that code
//   TORVEX_FAKE_COLLECTOR_READINESS  "hold": no readiness frame until the
//                                    "ready" command (never sent: skipped)

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/src/input_host/frames.h"
#include "helpers/input-host/src/checks.h"
#include "helpers/input-host/src/collector.h"
#include "helpers/input-host/src/command_line.h"
#include "helpers/input-host/src/session.h"

namespace ih = torvex::input_host;
namespace proc = torvex::platform::process;

namespace {

// The real clock: the desktop's deadlines are what the checks time.
using Clock = std::chrono::steady_clock;

const char* env_or_null(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

class FakeCollector {
 public:
  FakeCollector(int pipe, proc::ProcessHandle& owner) : pipe_(pipe), owner_(owner) {
    if (const char* path = env_or_null("TORVEX_FAKE_COLLECTOR_LOG")) {
      log_ = std::fopen(path, "a");
    }
    if (const char* path = env_or_null("TORVEX_FAKE_COLLECTOR_CONTROL")) {
      // Read and write, so the FIFO never reports an end between writers.
      control_ = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    const char* readiness = env_or_null("TORVEX_FAKE_COLLECTOR_READINESS");
    hold_readiness_ = readiness && std::string_view(readiness) == "hold";
  }
  ~FakeCollector() {
    if (log_) std::fclose(log_);
    if (control_ >= 0) ::close(control_);
  }
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  int run() {
    last_configuration_ = Clock::now();
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{pipe_, POLLIN, 0}, pollfd{control_, POLLIN, 0}};
      const nfds_t count = control_ >= 0 ? 2 : 1;
      if (::poll(fds.data(), count, static_cast<int>(ih::kCollectorTick.count())) < 0 &&
          errno != EINTR) {
        return ih::kCollectorExitCode;
      }
      if (fds[0].revents != 0 && !on_pipe()) return ih::kCollectorExitCode;
      if (count == 2 && fds[1].revents != 0) {
        if (auto code = on_control()) return *code;
      }
      const auto running = proc::still_running(owner_);
      if (!ih::check_session_alive(last_configuration_, Clock::now(), running && *running))
        return ih::kCollectorExitCode;
    }
  }

 private:
  bool on_pipe() {
    std::array<std::uint8_t, 256> bytes{};
    const auto n = ::read(pipe_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    log_bytes(bytes.data(), static_cast<std::size_t>(n));
    for (ssize_t i = 0; i < n; ++i) {
      config_[filled_++] = bytes[static_cast<std::size_t>(i)];
      if (filled_ < config_.size()) continue;
      filled_ = 0;
      if (!ih::decode_session_config(config_)) return false;
      last_configuration_ = Clock::now();
      if (!configured_ && !hold_readiness_ && !send(ih::kReadinessFrame)) return false;
      configured_ = true;
    }
    return true;
  }

  // The exit code to end with, once a command asks for it or a write fails.
  std::optional<int> on_control() {
    std::array<char, 256> chunk{};
    const auto n = ::read(control_, chunk.data(), chunk.size());
    if (n <= 0) return std::nullopt;
    pending_.append(chunk.data(), static_cast<std::size_t>(n));
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (auto code = obey(line)) return code;
    }
    return std::nullopt;
  }

  std::optional<int> obey(std::string_view line) {
    bool sent = true;
    if (line == "clip") {
      sent = send(ih::encode_collector_frame(ih::CollectorFrameKind::ClipHotkey));
    } else if (line == "toggle") {
      sent = send(ih::encode_collector_frame(ih::CollectorFrameKind::ToggleHotkey));
    } else if (line == "invalid") {
      sent = send(ih::CollectorFrameBytes{'T', 'V', 'I', 'H', ih::kFrameVersion, 3});
    } else if (line == "split clip" || line == "split toggle") {
      const auto frame =
          ih::encode_collector_frame(line == "split clip" ? ih::CollectorFrameKind::ClipHotkey
                                                          : ih::CollectorFrameKind::ToggleHotkey);
      // The pause lets the desktop read the first part on its own.
      sent = write_all(pipe_, frame.data(), 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sent = sent && write_all(pipe_, frame.data() + 2, frame.size() - 2);
    } else if (line == "ready") {
      sent = send(ih::kReadinessFrame);
    } else if (line.starts_with("exit ")) {
      int code = ih::kCollectorExitCode;
      const auto digits = line.substr(5);
      std::from_chars(digits.data(), digits.data() + digits.size(), code);
      return code;
    }
    if (!sent) return ih::kCollectorExitCode;
    return std::nullopt;
  }

  bool send(const ih::CollectorFrameBytes& frame) {
    return write_all(pipe_, frame.data(), frame.size());
  }

  void log_bytes(const std::uint8_t* data, std::size_t size) {
    if (!log_) return;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    std::fprintf(log_, "%lld", static_cast<long long>(ms));
    for (std::size_t i = 0; i < size; ++i) std::fprintf(log_, " %02x", data[i]);
    std::fputc('\n', log_);
    std::fflush(log_);
  }

  int pipe_;
  proc::ProcessHandle& owner_;
  std::FILE* log_ = nullptr;
  int control_ = -1;
  bool hold_readiness_ = false;
  bool configured_ = false;
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_configuration_;
  ih::InputSessionConfig config_{};
  std::size_t filled_ = 0;
  std::string pending_;
};

int fake_collector_main() {
  const auto arguments = ih::current_process_arguments();
  if (!arguments) return ih::kCollectorExitCode;
  const auto args = ih::read_collector_args(*arguments);
  if (!args) return ih::kCollectorExitCode;
  if (!ih::verify_collector_location()) return ih::kCollectorExitCode;
  auto owner = ih::verify_session_owner(*args);
  if (!owner) return ih::kCollectorExitCode;
  auto pipe = ih::connect_session_pipe(args->pipe_name);
  if (!pipe || !ih::verify_pipe_server(*pipe, args->owner_pid)) return ih::kCollectorExitCode;
  FakeCollector collector(pipe->fd(), *owner);
  return collector.run();
}

}  // namespace

int main() { return fake_collector_main(); }
