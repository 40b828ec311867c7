// The machine's side of the elevated-input client: the protected
// installation, the session pipe, Task Scheduler, the elevation prompt and
// the status probe, each through its platform stand-in.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "app/src/input_host/launch.h"
#include "app/src/input_host/ports.h"
#include "app/src/input_host/session_pipe.h"
#include "core/src/input_host/windows/persistent/identity.h"
#include "core/src/input_host/windows/persistent/installation.h"
#include "core/src/input_host/windows/persistent/tasks.h"
#include "platform/elevation/elevation.h"
#include "platform/elevation/runas.h"
#include "platform/fs/windows_error.h"
#include "platform/pipe/pipe.h"
#include "platform/win32/error.h"

namespace torvex::input_host {

namespace {

namespace persistent = input_host::persistent;

// The server object owns the listening descriptor and the client stream, so the descriptors handed
// out here are borrowed and end with the pipe. A caller that wants one of its own has to duplicate
// it, as the session does before giving them to asio.
class MachinePipe final : public SessionPipe {
 public:
  explicit MachinePipe(platform::pipe::PipeServer server) : server_(std::move(server)) {}
  int listen_fd() const override { return server_.listen_fd(); }
  // client_fd is read only after connect succeeds, since before that there is no client stream to
  // name. Call this before verify_client, which examines the client held by the same server.
  TextResult<int> accept() override {
    if (auto connected = server_.connect(); !connected) {
      return std::unexpected(platform::win32::io_error_text(connected.error()));
    }
    return server_.client_fd();
  }
  TextResult<platform::process::ProcessHandle> verify_client() override {
    return verify_collector_client(server_);
  }

 private:
  platform::pipe::PipeServer server_;
};

// Holds the started task instance for as long as the object lives, because wait_exit needs its
// task to ask about. The shared clock is what measures the timeout, so it is kept alive alongside
// the instance.
class MachineCollector final : public LaunchedCollector {
 public:
  MachineCollector(persistent::RunningCollector running,
                   std::shared_ptr<platform::clock::Clock> clock)
      : running_(std::move(running)), clock_(std::move(clock)) {}
  TextResult<void> wait_exit(std::chrono::milliseconds timeout) override {
    return persistent::wait_collector_instance_exit(running_.task(), timeout, *clock_);
  }

 private:
  persistent::RunningCollector running_;
  std::shared_ptr<platform::clock::Clock> clock_;
};

// Gathers the status step by step; a step that cannot give an answer ends the probe with its error
// text, so a caller never gets a half-filled status. The active field is not touched here.
TextResult<records::InputHostStatus> probe_input_host_status() {
  records::InputHostStatus status;
  auto legacy = persistent::legacy_tasks_present();
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  status.legacy_tasks = *legacy;
  auto protected_collector = persistent::protected_collector_path();
  if (!protected_collector) return std::unexpected(std::move(protected_collector.error()));
  // A failed check counts as "not installed" rather than as an error, and its reason is dropped.
  // The file comparison is then skipped and update_required keeps its initial value.
  status.installed = persistent::verify_protected_installation().has_value();
  if (status.installed) {
    auto shipped = shipped_helper_path(kShippedCollectorFileName);
    if (!shipped) return std::unexpected(std::move(shipped.error()));
    auto ours = read_helper_file(*shipped);
    if (!ours) return std::unexpected(std::move(ours.error()));
    auto theirs = read_helper_file(*protected_collector);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    // The comparison is byte for byte, so any difference asks for an update, whichever of the two
    // files is newer.
    status.update_required = *ours != *theirs;
  }
  // Asked even when nothing is installed, so a leftover authorization still shows in the status.
  auto enabled = persistent::collector_authorization_enabled();
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  status.enabled = *enabled;
  return status;
}

// WaitForSingleObject on the helper, polled on the clock so a test's clock
// decides when the limit passes.
TextResult<void> wait_helper_exit(platform::clock::Clock& clock,
                                  platform::process::ProcessHandle& process,
                                  std::chrono::milliseconds limit) {
  const auto deadline = clock.now_steady() + limit;
  for (;;) {
    // Exit is tested before the deadline, so a process that has already ended is reported as ended
    // even with a limit of zero.
    auto running = platform::process::still_running(process);
    if (!running)
      return std::unexpected(std::string("Windows could not confirm helper process exit"));
    if (!*running) return {};
    if (clock.now_steady() >= deadline) {
      return std::unexpected(
          std::string("helper process did not exit before its shutdown deadline"));
    }
    // The limit can be overshot by about one pause: with 60 ms the checks fall at roughly 0, 25,
    // 50 and 75 ms, and the last one reports the timeout.
    clock.sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace

// Reads the whole file into memory, since the probe compares complete contents. An empty file
// gives an empty string, not an error.
TextResult<std::string> read_helper_file(const std::filesystem::path& path) {
  // The nearest Windows code, with the system's own words where the table
  // has none for it.
  auto failed = [](int code) {
    const std::uint32_t win32 = platform::fs::win32_error_from_errno(code);
    // A system message for the code means io_error_text can word the failure; otherwise the text
    // comes from errno. The number shown is the Windows code in both branches' input, not the
    // errno value.
    if (platform::win32::system_message(platform::win32::hresult_from_win32(win32))) {
      return std::unexpected(platform::win32::io_error_text(win32));
    }
    return std::unexpected(platform::fs::io_error_text(code) + " (os error " +
                           std::to_string(win32) + ")");
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt a read before any byte arrives; that is not a failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno, and the message would then describe the
      // wrong failure.
      const int code = errno;
      ::close(fd);
      return failed(code);
    }
    if (n == 0) break;
    // A read may return less than a full chunk, so exactly n bytes are added and the loop goes on
    // until a read returns zero.
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The lambdas that measure time capture the shared clock by value, so a copied SessionPorts, such
// as the one a blocking task holds, stays usable after the caller's own pointer is gone.
SessionPorts real_ports(std::shared_ptr<platform::clock::Clock> clock) {
  SessionPorts ports;
  ports.verify_installation = [] { return persistent::verify_protected_installation(); };
  ports.create_pipe = [](std::string_view name) -> TextResult<std::unique_ptr<SessionPipe>> {
    auto server = create_session_pipe_server(name);
    if (!server) return std::unexpected(std::move(server.error()));
    return std::make_unique<MachinePipe>(std::move(*server));
  };
  ports.owner_identity = []() -> TextResult<OwnerIdentity> {
    auto start = process_creation_filetime();
    if (!start) return std::unexpected(std::move(start.error()));
    // The process id alone can be reused after a process ends; together with the creation time it
    // names one particular process.
    return OwnerIdentity{platform::process::current_process_id(), *start};
  };
  ports.request_session =
      [clock](std::uint32_t pid, std::uint64_t start,
              std::string_view pipe) -> TextResult<std::unique_ptr<LaunchedCollector>> {
    auto running = persistent::request_collector_session(pid, start, pipe);
    if (!running) return std::unexpected(std::move(running.error()));
    return std::make_unique<MachineCollector>(std::move(*running), clock);
  };
  ports.wait_process_exit = [clock](platform::process::ProcessHandle& process,
                                    std::chrono::milliseconds limit) {
    return wait_helper_exit(*clock, process, limit);
  };
  ports.exit_code = [](platform::process::ProcessHandle& process) -> TextResult<std::uint32_t> {
    auto code = platform::elevation::exit_code(process);
    if (!code) return std::unexpected(code.error().text());
    return *code;
  };
  ports.shell_execute_elevated =
      [](const std::string& program,
         const std::string& arguments) -> TextResult<platform::process::ProcessHandle> {
    using Step = platform::elevation::RunasFailure::Step;
    auto started = platform::elevation::shell_execute_runas(program, arguments);
    if (started) return std::move(*started);
    // Steps with their own wording return from the switch. Prompt leaves it and gets the general
    // text below, which covers a refusal as well as a failed launch.
    switch (started.error().step) {
      case Step::ComInit:
        return std::unexpected("cannot initialize administrator launch: " +
                               started.error().error.text());
      case Step::NoParent:
        return std::unexpected(std::string("helper path has no parent"));
      case Step::NoHandle:
        return std::unexpected(std::string("Windows did not return a helper process handle"));
      case Step::Prompt:
        break;
    }
    return std::unexpected("administrator approval was canceled, blocked, or failed: " +
                           started.error().error.text());
  };
  ports.probe_status = [] { return probe_input_host_status(); };
  ports.verify_maintenance_program = [] {
    return persistent::verify_protected_maintenance_program();
  };
  ports.maintenance_program_path = []() -> TextResult<std::string> {
    auto path = persistent::protected_maintenance_program_path();
    if (!path) return std::unexpected(std::move(path.error()));
    return path->string();
  };
  ports.is_elevated = [] { return platform::elevation::is_elevated(); };
  return ports;
}

}  // namespace torvex::input_host
