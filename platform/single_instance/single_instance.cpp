/*
 * Lets one process per app id and runtime folder be the primary and hands later starts over to it.
 * acquire() tries an exclusive flock: the winner gets a Primary owning the lock, a Unix socket and
 * a wake pipe, while a loser sends its encoded arguments and folder over the socket and waits for
 * a one-byte answer. Primary::listen() starts the thread running serve(), which decodes a message,
 * answers it and passes it to the callback. The destructor stops that thread first and gives up
 * the lock last.
 */
#include "platform/single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace torvex::platform::single_instance {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
// Caps what decode() allocates for a count before it has seen the strings; acquire() checks the
// same limit before sending.
constexpr std::uint32_t kMaxItems = 4096;

std::string errno_text(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::generic_category().message(err));
}

// Lowest byte first whatever the machine: 258 becomes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  // The cast to unsigned char stops a byte such as 0x80 from being sign-extended over the higher
  // bits.
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool get_text(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  if (!get_u32(in, n) || n > in.size()) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
    // ends the process. send may take only part, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, at most kMaxMessage bytes.
std::expected<std::string, std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text("read", errno));
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kMaxMessage) {
      return std::unexpected(std::string("second-start message too large"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  const std::string text = path.string();
  // Leaves room for the terminating zero copied below.
  if (text.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// A folder only this user can enter: created 0700, refused when another
// user owns it or others may write to it.
std::expected<void, std::string> private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text(fmt::format("create {}", dir.string()), errno));
  }
  struct stat st{};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test. Any permission for group or others refuses too: 0755 & 0077 is 0055.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(errno_text(fmt::format("stat {}", dir.string()), errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", dir.string()));
  }
  return {};
}

}  // namespace

// Each string follows its length, so it may hold any byte. One argument "a" with the folder "/"
// gives 01 00 00 00, then 01 00 00 00 61, then 01 00 00 00 2F: 14 bytes.
std::string encode(const SecondStart& start) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(start.args.size()));
  for (const auto& a : start.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(start.working_dir.size()));
  out += start.working_dir;
  return out;
}

std::expected<SecondStart, std::string> decode(std::string_view in) {
  SecondStart start;
  std::uint32_t count = 0;
  if (!get_u32(in, count) || count > kMaxItems) {
    return std::unexpected(std::string("malformed second-start message"));
  }
  start.args.resize(count);
  for (auto& a : start.args) {
    if (!get_text(in, a)) return std::unexpected(std::string("malformed second-start message"));
  }
  if (!get_text(in, start.working_dir) || !in.empty()) {
    return std::unexpected(std::string("malformed second-start message"));
  }
  return start;
}

std::expected<std::filesystem::path, std::string> runtime_folder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec) / fmt::format("torvex-{}", ::geteuid());
  // Checked before anything is created: on an error the temporary path is empty, and `dir` would
  // be relative to the working directory.
  if (ec) return std::unexpected(ec.message());
  if (auto ok = private_folder(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<Acquired, std::string> acquire(std::string_view app_id, const SecondStart& start) {
  auto folder = runtime_folder();
  if (!folder) return std::unexpected(folder.error());
  const auto lock_path = *folder / fmt::format("{}.lock", app_id);
  const auto socket_path = *folder / fmt::format("{}.sock", app_id);
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) {
    return std::unexpected(fmt::format("socket path too long: {}", socket_path.string()));
  }

  // The lock file is not removed afterwards: a new start could then lock a fresh file while the
  // old one is still held. The lock itself ends with the process, so a leftover file blocks
  // nobody.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0)
    return std::unexpected(errno_text(fmt::format("open {}", lock_path.string()), errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    // Primary takes each descriptor as soon as it exists, so on an early return its destructor
    // closes them and releases the lock.
    std::unique_ptr<Primary> primary(new Primary());
    primary->lock_fd_ = lock_fd;
    primary->socket_path_ = socket_path;
    ::unlink(socket_path.c_str());  // left by a killed run; we hold the lock
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket", errno));
    primary->listen_fd_ = fd;
    // bind creates the socket file under the umask, so this keeps other users from connecting. The
    // mask belongs to the whole process, so it is put back at once.
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_err = errno;
    ::umask(old_mask);
    if (bound != 0)
      return std::unexpected(errno_text(fmt::format("bind {}", socket_path.string()), bind_err));
    // From here connections queue, even before Primary::listen() starts the thread that answers
    // them.
    if (::listen(fd, 16) != 0) return std::unexpected(errno_text("listen", errno));
    if (::pipe2(primary->wake_, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
    return Acquired{std::move(primary)};
  }
  // Saved before close can change errno. Only EWOULDBLOCK means that the lock is held elsewhere.
  const int lock_err = errno;
  ::close(lock_fd);
  if (lock_err != EWOULDBLOCK) return std::unexpected(errno_text("flock", lock_err));

  // A start the running process would refuse is refused here, without
  // sending a byte.
  if (start.args.size() > kMaxItems) {
    return Acquired{nullptr, fmt::format("too many arguments to hand to the running instance ({})",
                                         start.args.size())};
  }
  const std::string message = encode(start);
  if (message.size() > kMaxMessage) {
    return Acquired{nullptr,
                    fmt::format("the arguments are too large to hand to the running instance "
                                "({} bytes, at most {})",
                                message.size(), kMaxMessage)};
  }
  // The running process may still be setting up its socket: try until the
  // deadline, each wait bounded by what is left of it.
  const auto deadline = std::chrono::steady_clock::now() + kHandOverDeadline;
  std::string last_error = "no answer";
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      // A zero timeout would mean waiting without limit, so at least 1 ms is set. With 2.5 s left
      // the pair is 2 s and 500000 us.
      const auto us = std::max<std::int64_t>(left.count(), 1000);
      const timeval limit{static_cast<time_t>(us / 1000000),
                          static_cast<suseconds_t>(us % 1000000)};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      (void)write_all(fd, message);
      ::shutdown(fd, SHUT_WR);
      // The shutdown marks the end of the message, which read_all() on the other side waits for;
      // the answer can still come back. It alone decides the result, so the outcome of the send is
      // ignored.
      char ack = 0;
      const auto got = ::read(fd, &ack, 1);
      const int read_err = errno;
      ::close(fd);
      // Once connected, every outcome returns, so a start is not sent twice.
      if (got == 1 && ack == '1') return Acquired{};
      if (got == 1) return Acquired{nullptr, "the running instance refused the arguments"};
      if (got < 0 && (read_err == EAGAIN || read_err == EWOULDBLOCK)) {
        return Acquired{nullptr, fmt::format("the running instance did not answer within {} s",
                                             kHandOverDeadline.count())};
      }
      return Acquired{nullptr, "the running instance did not take the arguments"};
    }
    // A socket that does not exist yet, or is not listening yet, fails here and is tried again.
    last_error = errno_text("connect", errno);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return Acquired{nullptr, fmt::format("cannot reach the running instance: {}", last_error)};
}

// Call at most once: assigning over a joinable thread terminates the process. The callback is
// stored before the thread starts, since serve() reads it without a lock.
void Primary::listen(std::function<void(SecondStart)> on_second_start) {
  on_second_start_ = std::move(on_second_start);
  thread_ = std::thread([this] { serve(); });
}

void Primary::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping comes before queued connections, which then get no answer.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A peer that never finishes must not stall later starts.
    const timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id. Another user's connection is closed without an
    // answer.
    const bool same_user =
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
    if (same_user) {
      // A start that is not taken is told so ("0"), so it ends instead of
      // running as a second instance.
      auto bytes = read_all(fd);
      std::optional<SecondStart> start;
      if (bytes) {
        if (auto decoded = decode(*bytes)) start = std::move(*decoded);
      }
      (void)write_all(fd, start ? "1" : "0");
      // Runs after the answer, so a slow callback does not keep its sender waiting, though later
      // starts queue behind it. It must not destroy this Primary, whose destructor joins this very
      // thread.
      if (start && on_second_start_) on_second_start_(std::move(*start));
    }
    ::close(fd);
  }
}

// The join waits for a callback still running, and must come before closing the descriptors that
// serve() polls.
Primary::~Primary() {
  if (thread_.joinable()) {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  // Released last: if a new start could take the lock earlier, the unlink above might remove its
  // socket.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace torvex::platform::single_instance
