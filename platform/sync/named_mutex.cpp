/*
 * Builds a named mutex from a file and flock. create_mutex opens or creates the file,
 * wait_for_single_object takes the lock and writes a holder record, and release_mutex empties the
 * file before it unlocks. A non-empty file found right after locking therefore means the last
 * holder never released.
 */
#include "platform/sync/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/windows_error.h"
#include "platform/process/process.h"
#include "platform/security/named_security.h"
#include "platform/sim/fail_calls.h"
#include "platform/sim/system_dir.h"

namespace torvex::platform::sync {
namespace {

// Keeps the low 16 bits, the Win32 part of an HRESULT: 0x80070005 becomes 5.
std::optional<std::uint32_t> scripted_mutex_call(std::string_view call) {
  if (auto code = sim::calls::failing(call)) return static_cast<std::uint32_t>(*code) & 0xFFFFu;
  return std::nullopt;
}

// Separators would point into another folder, so "Global\App" is stored as "Global_App".
std::string mutex_file_name(std::string_view name) {
  std::string out;
  for (const char c : name) out += (c == '\\' || c == '/') ? '_' : c;
  return out;
}

std::string holder_record() {
  const auto pid = process::current_process_id();
  const auto start = process::creation_time(pid);
  return fmt::format("{} {}\n", pid, start ? *start : 0);
}

}  // namespace

// The source is left with -1 and not owned, so its destructor closes nothing.
MutexHandle::MutexHandle(MutexHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}

MutexHandle& MutexHandle::operator=(MutexHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

MutexHandle::~MutexHandle() {
  // Closing the last handle of a held mutex abandons it: the record stays.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<MutexHandle, std::uint32_t> create_mutex(std::string_view name,
                                                       security::ByteView descriptor) {
  if (auto code = scripted_mutex_call("CreateMutexW")) return std::unexpected(*code);
  auto dir = sim::system_dir();
  if (!dir) return std::unexpected(3u);
  const auto folder = *dir / "mutexes";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fs::win32_error_from_errno(errno));
  }
  const auto path = folder / mutex_file_name(name);
  // O_EXCL tells the creator from later openers: only the creator applies the descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Owning the descriptor from here on closes it on the error return too.
    MutexHandle handle(fd);
    if (auto set = security::set_security_info(fd, descriptor); !set) {
      ::unlink(path.c_str());
      return std::unexpected(set.error());
    }
    return handle;
  }
  if (errno != EEXIST) return std::unexpected(fs::win32_error_from_errno(errno));
  fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fs::win32_error_from_errno(errno));
  return MutexHandle(fd);
}

std::uint32_t wait_for_single_object(MutexHandle& mutex, std::chrono::milliseconds timeout,
                                     clock::Clock& clock) {
  if (scripted_mutex_call("WaitForSingleObject")) return kWaitFailed;
  const auto deadline = clock.now_steady() + timeout;
  // The lock is tried without blocking so that the timeout runs on `clock`; a zero timeout still
  // gets one try.
  while (::flock(mutex.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return kWaitFailed;
    const auto now = clock.now_steady();
    if (now >= deadline) return kWaitTimeout;
    // With 25 ms to wait, the sleeps are 10, 10 and 5 ms.
    clock.sleep_until(std::min(deadline, now + std::chrono::milliseconds(10)));
  }
  struct stat st{};
  // Must be read before the new record goes in, which makes the size non-zero.
  const bool abandoned = ::fstat(mutex.fd(), &st) == 0 && st.st_size > 0;
  const auto record = holder_record();
  // Emptied first, or a shorter record would leave the tail of the old one behind.
  if (::ftruncate(mutex.fd(), 0) != 0 || ::pwrite(mutex.fd(), record.data(), record.size(), 0) !=
                                             static_cast<ssize_t>(record.size())) {
    ::flock(mutex.fd(), LOCK_UN);
    return kWaitFailed;
  }
  mutex.owned_ = true;
  return abandoned ? kWaitAbandoned : kWaitObject0;
}

std::expected<void, std::uint32_t> release_mutex(MutexHandle& mutex) {
  if (auto code = scripted_mutex_call("ReleaseMutex")) return std::unexpected(*code);
  if (!mutex.owned_) return std::unexpected(288u);  // ERROR_NOT_OWNER
  mutex.owned_ = false;
  // Emptied while still locked: after the unlock this could wipe the next holder's record.
  if (::ftruncate(mutex.fd(), 0) != 0) return std::unexpected(fs::win32_error_from_errno(errno));
  ::flock(mutex.fd(), LOCK_UN);
  return {};
}

}  // namespace torvex::platform::sync
