/*
 * Answers questions about processes from pidfds and /proc, with errors given as HRESULTs.
 * open_process yields a ProcessHandle that owns a pidfd, and the functions taking a handle check
 * that it is valid before using it. Creation times are worked out in creation_time from the start
 * ticks and the boot time; process_id_to_session_id uses the result together with the id to look
 * up a token record. Functions with a scripted call name ask for that failure before doing any
 * real work.
 */
#include "platform/process/process.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "platform/sim/fail_calls.h"
#include "platform/sim/module_file.h"
#include "platform/token/token.h"

namespace torvex::platform::process {
namespace {

// The 11644473600 seconds from 1601 to 1970, in units of 100 ns.
constexpr std::uint64_t kUnixEpochAsFiletime = 116444736000000000ULL;

std::unexpected<Error> win32_failure(std::uint32_t code) {
  return std::unexpected(Error{win32::hresult_from_win32(code)});
}

// The scripted code is passed on as it is, while win32_failure converts a plain Win32 code first.
std::optional<std::unexpected<Error>> scripted(std::string_view call) {
  if (auto code = sim::calls::failing(call)) return std::unexpected(Error{*code});
  return std::nullopt;
}

std::optional<std::uint64_t> boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::uint64_t t = 0;
      in >> t;
      return t;
    }
    // Skips the rest of the line, so that only the first word of a line is compared with "btime".
    // The value found is in seconds since 1970.
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The pid is copied but the descriptor is taken, so the source keeps its number and is no longer
// valid().
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then store its stale number
  // again.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = other.pid_;
  }
  return *this;
}

Result<ProcessHandle> open_process(std::uint32_t, bool, std::uint32_t pid) {
  if (auto failure = scripted("OpenProcess")) return *failure;
  // Id 0 is refused before the system call, with the same code 87 that any pidfd_open failure
  // gives.
  if (pid == 0) return win32_failure(kErrorInvalidParameter);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return win32_failure(kErrorInvalidParameter);
  return ProcessHandle(fd, pid);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::uint64_t> creation_time(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return win32_failure(kErrorInvalidParameter);
  // The command name may hold blanks and parentheses: fields start after
  // the last ")".
  const auto close = line.rfind(')');
  if (close == std::string::npos) return win32_failure(kErrorInvalidParameter);
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  std::uint64_t start_ticks = 0;
  // Field 22 (starttime) is the 20th after the name.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::stoull(field);
  }
  const auto btime = boot_time();
  if (!btime || start_ticks == 0) return win32_failure(kErrorInvalidParameter);
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  // With 100 ticks a second one tick is 100000 units of 100 ns, so 250 ticks add 25000000, or 2.5
  // seconds after boot.
  return kUnixEpochAsFiletime + *btime * 10000000ULL + start_ticks * (10000000ULL / ticks);
}

Result<std::uint64_t> get_process_creation_time(const ProcessHandle& process) {
  if (auto failure = scripted("GetProcessTimes")) return *failure;
  // Code 6 is ERROR_INVALID_HANDLE, given for a default-made or moved-from handle.
  if (!process.valid()) return win32_failure(6);
  return creation_time(process.pid());
}

Result<bool> still_running(const ProcessHandle& process) {
  if (!process.valid()) return win32_failure(6);
  pollfd p{process.fd(), POLLIN, 0};
  // A pidfd turns readable when its process ends. The zero timeout makes this a look and not a
  // wait: 0 ready descriptors means that it still runs.
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) return win32_failure(6);
  return ready == 0;
}

Result<std::filesystem::path> query_full_process_image_name(const ProcessHandle& process) {
  if (auto failure = scripted("QueryFullProcessImageNameW")) return *failure;
  if (!process.valid()) return win32_failure(6);
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(process.pid()) + "/exe", ec);
  // Any failure to read the link is reported as access denied, whatever the cause.
  if (ec) return win32_failure(5);
  return path;
}

Result<std::filesystem::path> module_file_name() {
  if (auto failure = scripted("GetModuleFileNameW")) return *failure;
  // A simulated path comes after a scripted failure and before the real link.
  if (auto simulated = sim::module_file::path()) return *simulated;
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return win32_failure(5);
  return path;
}

Result<std::uint32_t> process_id_to_session_id(std::uint32_t pid) {
  if (auto failure = scripted("ProcessIdToSessionId")) return *failure;
  auto start = creation_time(pid);
  // A process whose start time can't be read is an error; session 1 is the answer only for a live
  // process without a record.
  if (!start) return std::unexpected(start.error());
  if (auto record = token::find_record(pid, *start)) return record->session;
  return 1u;
}

// Takes the owner of the /proc/<pid> folder; when that folder can't be read the code is 87.
Result<uid_t> process_uid(std::uint32_t pid) {
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) {
    return win32_failure(kErrorInvalidParameter);
  }
  return st.st_uid;
}

}  // namespace torvex::platform::process
