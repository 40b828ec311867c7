#pragma once
// Stand-in for the process calls of the elevated-input checks. A process
// handle is a pidfd (pidfd_open), so it names one process for its life and
// never a later one that reuses the id; creation times come from /proc
// (the start time after boot plus the boot time), the same in every
// process. Failures are scripted through platform/sim/fail_calls.h.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/win32/error.h"

namespace torvex::platform::process {

using win32::Error;
template <typename T>
using Result = std::expected<T, Error>;

inline constexpr std::uint32_t kSynchronize = 0x00100000;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x00001000;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;

/// An open process (OpenProcess), closed with the object.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(int fd, std::uint32_t pid) : fd_(fd), pid_(pid) {}
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint32_t pid() const { return pid_; }

 private:
  int fd_ = -1;
  std::uint32_t pid_ = 0;
};

/// OpenProcess: error 87 when no such process exists.
Result<ProcessHandle> open_process(std::uint32_t access, bool inherit, std::uint32_t pid);

/// GetCurrentProcessId.
std::uint32_t current_process_id();

/// The creation time of a process as a FILETIME value (100 ns since 1601).
Result<std::uint64_t> creation_time(std::uint32_t pid);

/// GetProcessTimes' creation time of an open process.
Result<std::uint64_t> get_process_creation_time(const ProcessHandle& process);

/// WaitForSingleObject(process, 0): true when it timed out (still running).
Result<bool> still_running(const ProcessHandle& process);

/// QueryFullProcessImageNameW: /proc/<pid>/exe.
Result<std::filesystem::path> query_full_process_image_name(const ProcessHandle& process);

/// GetModuleFileNameW of this process's image: /proc/self/exe.
Result<std::filesystem::path> module_file_name();
/// ProcessIdToSessionId: the session of the process's token record, else 1.
Result<std::uint32_t> process_id_to_session_id(std::uint32_t pid);

/// The real user id of a process (for the SIDs of processes without a
/// token record).
Result<uid_t> process_uid(std::uint32_t pid);

}  // namespace torvex::platform::process
