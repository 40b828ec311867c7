#pragma once
// Stand-in for local named pipes. "\\.\pipe\<n>" is an AF_UNIX stream
// socket "<n>" in "<machine-state folder>/pipes" (mode 0700, checked as the
// state folder is; the socket 0600), never in the abstract namespace. A
// path too long for a socket address is reached through the folder's
// descriptor, never cut short. One server instance a name: a live listener
// refuses a second server with ERROR_ACCESS_DENIED (a stale file does not
// count); the listener closes after its first client, so later clients get
// ERROR_PIPE_BUSY; no pipe at all is ERROR_FILE_NOT_FOUND. Peer process ids
// come from SO_PEERCRED at either end. Failures are Win32 codes, shown with
// win32::io_error_text; "CreateNamedPipeW" and "GetNamedPipeClientProcessId"
// can be scripted through platform/sim/fail_calls.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/security/security.h"

namespace torvex::platform::pipe {

template <typename T>
using Result = std::expected<T, std::uint32_t>;

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorFilenameExcedRange = 206;
inline constexpr std::uint32_t kErrorPipeBusy = 231;

inline constexpr std::uint32_t kPipeAccessDuplex = 0x3;
inline constexpr std::uint32_t kFileFlagFirstPipeInstance = 0x00080000;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;
inline constexpr std::uint32_t kPipeRejectRemoteClients = 0x8;

struct PipeParameters {
  std::uint32_t open_mode = kPipeAccessDuplex | kFileFlagFirstPipeInstance | kFileFlagOverlapped;
  std::uint32_t pipe_mode = kPipeRejectRemoteClients;
  std::uint32_t max_instances = 1;
  std::uint32_t out_buffer = 65536;
  std::uint32_t in_buffer = 65536;
};

/// One server instance; the socket file goes with it.
class PipeServer {
 public:
  PipeServer() = default;
  ~PipeServer();
  PipeServer(PipeServer&& other) noexcept;
  PipeServer& operator=(PipeServer&& other) noexcept;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  /// ConnectNamedPipe: waits for the one client, then closes the listener.
  Result<void> connect();
  /// The connected client's stream (-1 before connect), for reads, writes
  /// and the runtime's I/O driver.
  int client_fd() const { return client_fd_; }
  /// The listening socket (-1 once a client came), to await it.
  int listen_fd() const { return listen_fd_; }
  /// GetNamedPipeClientProcessId.
  Result<std::uint32_t> client_process_id() const;
  /// The descriptor the pipe was created with (GetSecurityInfo).
  const security::Bytes& security_descriptor() const { return descriptor_; }
  /// Where the socket lives.
  const std::filesystem::path& socket_path() const { return path_; }

 private:
  friend Result<PipeServer> create_named_pipe(std::string_view, const PipeParameters&,
                                              security::ByteView);
  void close_all();

  int dir_fd_ = -1;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  std::string leaf_;
  std::filesystem::path path_;
  security::Bytes descriptor_;
};

/// CreateNamedPipeW with the given name (UTF-8) and security descriptor.
Result<PipeServer> create_named_pipe(std::string_view name, const PipeParameters& parameters,
                                     security::ByteView security_descriptor);

/// A client end (CreateFileW on the pipe name).
class PipeClient {
 public:
  explicit PipeClient(int fd) : fd_(fd) {}
  ~PipeClient();
  PipeClient(PipeClient&& other) noexcept;
  PipeClient& operator=(PipeClient&&) = delete;
  PipeClient(const PipeClient&) = delete;
  int fd() const { return fd_; }
  /// GetNamedPipeServerProcessId.
  Result<std::uint32_t> server_process_id() const;

 private:
  int fd_ = -1;
};

Result<PipeClient> open_pipe(std::string_view name);

/// Faults of a client's overlapped I/O, scripted by tests
/// (platform/sim/pipe.h, "ReadFile"): while writes are held, a descriptor
/// of the caller's that turns readable once they may go on, else -1; and
/// the Win32 code a completed read fails with instead.
int held_write_gate();
std::optional<std::uint32_t> read_failure();

/// The socket path of a pipe name (for tools and for clients in other
/// languages).
Result<std::filesystem::path> pipe_socket_path(std::string_view name);

}  // namespace torvex::platform::pipe
