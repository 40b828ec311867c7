#include "app/src/bridge/bridge_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/fs/fs.h"

namespace torvex::bridge {
namespace {

// A signal handler may only touch what is async-signal-safe: a fixed
// buffer holding the path, and unlink.
char g_signal_path[4096];
std::atomic<bool> g_signal_armed{false};

void arm_signal_removal(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (s.size() >= sizeof g_signal_path) return;
  std::memcpy(g_signal_path, s.c_str(), s.size() + 1);
  g_signal_armed.store(true);
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

std::string bridge_file_text(std::uint16_t port, std::string_view token, long pid) {
  // Port, hex token and pid need no escaping.
  return fmt::format(R"({{"url":"http://127.0.0.1:{}/","token":"{}","pid":{}}})", port, token, pid);
}

std::expected<void, std::string> BridgeFile::write(const std::filesystem::path& dir,
                                                   std::uint16_t port, std::string_view token) {
  (void)platform::fs::create_private_folders(dir);
  platform::fs::remove_temporaries(dir, "bridge.json", platform::fs::all_digits);
  auto target = dir / "bridge.json";
  auto temp = dir / fmt::format("bridge.json.{}.tmp", ::getpid());
  std::string text = bridge_file_text(port, token, static_cast<long>(::getpid()));
  ::unlink(temp.c_str());
  // Created 0600 from the start: the token is never readable by others,
  // not even between creation and a later chmod.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(fmt::format("cannot write {}: {}", target.string(), errno_text(errno)));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(fmt::format("cannot write {}: {}", target.string(), errno_text(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  // rename replaces a stale file of a killed run in one step.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", target.string(), errno_text(e)));
  }
  path_ = target;
  arm_signal_removal(path_);
  return {};
}

void BridgeFile::remove_from_signal_handler() {
  if (g_signal_armed.exchange(false)) ::unlink(g_signal_path);
}

void BridgeFile::remove() {
  if (path_.empty()) return;
  g_signal_armed.store(false);
  ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace torvex::bridge
