#pragma once
// Stand-in for a named kernel mutex (CreateMutexW, WaitForSingleObject,
// ReleaseMutex). The mutex is a file in the machine-state folder
// ("mutexes/<name>"), held through flock(2); it carries the descriptor of
// the process that created it (an existing mutex keeps its own, as
// CreateMutexW opening one does). The holder writes its pid and start
// time into the file and clears them on release, so a holder that died
// holding it leaves them behind and the next owner gets "abandoned". Each
// call can be scripted to fail by name through platform/sim/fail_calls.h.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/security/security.h"

namespace torvex::platform::sync {

inline constexpr std::uint32_t kWaitObject0 = 0x0;
inline constexpr std::uint32_t kWaitAbandoned = 0x80;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

class MutexHandle {
 public:
  explicit MutexHandle(int fd = -1) : fd_(fd) {}
  MutexHandle(MutexHandle&& other) noexcept;
  MutexHandle& operator=(MutexHandle&& other) noexcept;
  MutexHandle(const MutexHandle&) = delete;
  ~MutexHandle();  // CloseHandle
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  friend std::uint32_t wait_for_single_object(MutexHandle&, std::chrono::milliseconds,
                                              clock::Clock&);
  friend std::expected<void, std::uint32_t> release_mutex(MutexHandle&);
  bool owned_ = false;
};

/// CreateMutexW(descriptor, not owned, name): a Win32 code on failure. The
/// descriptor applies only when the mutex is new.
std::expected<MutexHandle, std::uint32_t> create_mutex(std::string_view name,
                                                       security::ByteView descriptor);

/// Waits at most `timeout` (polled every 10 ms on `clock`).
std::uint32_t wait_for_single_object(MutexHandle& mutex, std::chrono::milliseconds timeout,
                                     clock::Clock& clock);

std::expected<void, std::uint32_t> release_mutex(MutexHandle& mutex);

}  // namespace torvex::platform::sync
