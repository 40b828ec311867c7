#pragma once
// What the elevated-input client needs of the machine, as replaceable
// calls: the installation check, the session pipe, the collector's task
// run, the elevated launch and the status probe. The program uses the
// machine's (real_ports); tests put a scripted peer and fake launches in.
// Every call here blocks and runs on the blocking pool, except the pipe's
// accept, which runs once its listening descriptor is readable.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/records/results_status.h"
#include "platform/clock/clock.h"
#include "platform/process/process.h"

namespace torvex::input_host {

template <typename T>
using TextResult = std::expected<T, std::string>;

/// The session pipe's server end.
class SessionPipe {
 public:
  virtual ~SessionPipe() = default;
  /// Readable once a client waits.
  virtual int listen_fd() const = 0;
  /// Takes the waiting client; its stream stays owned by the pipe.
  virtual TextResult<int> accept() = 0;
  /// The connected client proved to be the protected collector.
  virtual TextResult<platform::process::ProcessHandle> verify_client() = 0;
};

/// A collector instance Task Scheduler started; dropped on the thread that
/// started it.
class LaunchedCollector {
 public:
  virtual ~LaunchedCollector() = default;
  virtual TextResult<void> wait_exit(std::chrono::milliseconds timeout) = 0;
};

struct OwnerIdentity {
  std::uint32_t pid = 0;
  std::uint64_t creation_time = 0;
};

struct SessionPorts {
  std::function<TextResult<void>()> verify_installation;
  std::function<TextResult<std::unique_ptr<SessionPipe>>(std::string_view name)> create_pipe;
  std::function<TextResult<OwnerIdentity>()> owner_identity;
  std::function<TextResult<std::unique_ptr<LaunchedCollector>>(
      std::uint32_t pid, std::uint64_t creation_time, std::string_view pipe)>
      request_session;
  std::function<TextResult<void>(platform::process::ProcessHandle&, std::chrono::milliseconds)>
      wait_process_exit;
  std::function<TextResult<std::uint32_t>(platform::process::ProcessHandle&)> exit_code;
  std::function<TextResult<platform::process::ProcessHandle>(const std::string& program,
                                                             const std::string& arguments)>
      shell_execute_elevated;
  /// The status without error and with `active` false.
  std::function<TextResult<records::InputHostStatus>()> probe_status;
  std::function<TextResult<void>()> verify_maintenance_program;
  std::function<TextResult<std::string>()> maintenance_program_path;
  std::function<bool()> is_elevated;
};

/// The machine's facilities (the platform stand-ins here). `clock` times
/// the helper and collector exits.
SessionPorts real_ports(std::shared_ptr<platform::clock::Clock> clock);

/// A helper file's bytes for the status probe's comparison, or the system's
/// reason it could not be opened or read ("... (os error N)").
TextResult<std::string> read_helper_file(const std::filesystem::path& path);

}  // namespace torvex::input_host
