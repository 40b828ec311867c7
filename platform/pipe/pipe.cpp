/*
 * Runs named pipes with one client each over Unix sockets in a private folder. Both ends turn the
 * pipe name into a leaf with leaf_of, get the folder from pipes_dir and build the socket address
 * with address_of. create_named_pipe takes a lock file, then binds and listens;
 * PipeServer::connect accepts one client and closes the listener. open_pipe is the other end, and
 * errno values become Win32 codes on the way out. A PipeServer owns its descriptors and its two
 * files, and gives them up in close_all.
 */
#include "platform/pipe/pipe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/sim/fail_calls.h"
#include "platform/sim/system_dir.h"

namespace torvex::platform::pipe {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

std::unexpected<std::uint32_t> fail(std::uint32_t code) { return std::unexpected(code); }

// Keeps the low 16 bits, which hold the Win32 code of an HRESULT made from one: 0x80070005 becomes
// 5.
std::optional<std::uint32_t> scripted(std::string_view call) {
  if (auto code = sim::calls::failing(call)) return static_cast<std::uint32_t>(*code) & 0xFFFFu;
  return std::nullopt;
}

Result<std::string> leaf_of(std::string_view name) {
  if (!name.starts_with(kPipePrefix)) return fail(kErrorInvalidName);
  std::string leaf(name.substr(kPipePrefix.size()));
  // The leaf must name one entry directly in the folder, so separators, dot names and embedded
  // NULs are refused. The ending ".lock" is reserved: a pipe called "a.lock" would share its file
  // with the lock of pipe "a".
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos ||
      leaf.find('\0') != std::string::npos || leaf.ends_with(".lock")) {
    return fail(kErrorInvalidName);
  }
  return leaf;
}

// The pipes folder, checked as the state folder is: ours alone.
Result<std::filesystem::path> pipes_dir() {
  auto state = sim::system_dir();
  if (!state) return fail(kErrorAccessDenied);
  auto dir = *state / "pipes";
  // A folder that is already there is fine; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(kErrorAccessDenied);
  struct stat st{};
  // lstat doesn't follow a symbolic link, so a link at this name fails the folder test. Any group
  // or other permission bit also fails: 0700 passes, while 0750 leaves 050 and is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return fail(kErrorAccessDenied);
  }
  return dir;
}

// The socket address of `leaf` in the folder; through the folder's
// descriptor when the plain path does not fit.
Result<sockaddr_un> address_of(const std::filesystem::path& dir, int dir_fd,
                               const std::string& leaf) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / leaf).string();
  // The terminating NUL has to fit as well, hence the + 1 here and in the copy.
  if (path.size() + 1 > sizeof addr.sun_path) {
    if (dir_fd < 0) return fail(kErrorFilenameExcedRange);
    // Gives a short path such as "/proc/self/fd/7/demo". It resolves only while dir_fd is open, so
    // callers must keep that descriptor until bind or connect is done.
    path = fmt::format("/proc/self/fd/{}/{}", dir_fd, leaf);
    if (path.size() + 1 > sizeof addr.sun_path) return fail(kErrorFilenameExcedRange);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// ECONNREFUSED means the socket file exists but nobody listens, which is what a client meets after
// the server took its one client; hence "busy" and not "not found".
std::uint32_t errno_code(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case ECONNREFUSED:
    case EAGAIN:
      return kErrorPipeBusy;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    default:
      return kErrorAccessDenied;
  }
}

// Asks the kernel for the process id it stored for the other end of the socket. A descriptor of
// -1, as before connect, gives the invalid handle code.
Result<std::uint32_t> peer_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(6);  // invalid handle
  }
  return static_cast<std::uint32_t>(cred.pid);
}

}  // namespace

PipeServer::~PipeServer() { close_all(); }

// The members start from their initialisers, -1 for the descriptors, so the assignment's close_all
// finds nothing to close or remove.
PipeServer::PipeServer(PipeServer&& other) noexcept { *this = std::move(other); }

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
  if (this != &other) {
    // Gives up this object's own pipe first. The descriptors are then taken by exchange, which
    // leaves other with -1 values, so its destructor removes no files and closes nothing.
    close_all();
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    listen_fd_ = std::exchange(other.listen_fd_, -1);
    client_fd_ = std::exchange(other.client_fd_, -1);
    leaf_ = std::move(other.leaf_);
    path_ = std::move(other.path_);
    descriptor_ = std::move(other.descriptor_);
  }
  return *this;
}

void PipeServer::close_all() {
  // The files are removed before the loop below closes dir_fd_, which unlinkat needs. leaf_ is set
  // only once the lock is held, so a server that lost the race for a name doesn't delete the
  // winner's files.
  if (dir_fd_ >= 0 && !leaf_.empty()) {
    ::unlinkat(dir_fd_, leaf_.c_str(), 0);
    ::unlinkat(dir_fd_, (leaf_ + ".lock").c_str(), 0);
  }
  for (int* fd : {&client_fd_, &listen_fd_, &lock_fd_, &dir_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Result<void> PipeServer::connect() {
  // Calling again after a client came succeeds at once and keeps that client.
  if (client_fd_ >= 0) return {};
  if (listen_fd_ < 0) return fail(kErrorPipeBusy);
  int fd = -1;
  do {
    fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_code(errno));
  client_fd_ = fd;
  // One client a pipe: later ones find no listener.
  ::close(std::exchange(listen_fd_, -1));
  return {};
}

Result<std::uint32_t> PipeServer::client_process_id() const {
  // A scripted failure wins over a scripted value, and both win over the real peer.
  if (auto code = scripted("GetNamedPipeClientProcessId")) return fail(*code);
  if (auto value = sim::calls::value("GetNamedPipeClientProcessId")) {
    return static_cast<std::uint32_t>(*value);
  }
  return peer_pid(client_fd_);
}

Result<PipeServer> create_named_pipe(std::string_view name, const PipeParameters& parameters,
                                     security::ByteView security_descriptor) {
  if (auto code = scripted("CreateNamedPipeW")) return fail(*code);
  // Code 87 is ERROR_INVALID_PARAMETER; the lock below allows a single instance of a name.
  if (parameters.max_instances != 1) return fail(87);
  auto leaf = leaf_of(name);
  if (!leaf) return std::unexpected(leaf.error());
  auto dir = pipes_dir();
  if (!dir) return std::unexpected(dir.error());
  // From here on server owns what is opened, so each early return cleans up through its
  // destructor.
  PipeServer server;
  server.dir_fd_ = ::open(dir->c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (server.dir_fd_ < 0) return fail(kErrorAccessDenied);
  // The lock says an instance of the name lives, whatever became of its
  // socket file.
  server.lock_fd_ = ::openat(server.dir_fd_, (*leaf + ".lock").c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (server.lock_fd_ < 0) return fail(kErrorAccessDenied);
  // The kernel drops a flock when its last descriptor closes, also when the process dies, so a
  // leftover lock file alone doesn't block the name. LOCK_NB makes a held lock fail at once
  // instead of waiting.
  if (::flock(server.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(std::exchange(server.lock_fd_, -1));
    ::close(std::exchange(server.dir_fd_, -1));
    return fail(kErrorAccessDenied);
  }
  // Must stay after the lock is won: from now on close_all removes the socket and lock files.
  server.leaf_ = *leaf;
  auto addr = address_of(*dir, server.dir_fd_, *leaf);
  if (!addr) return std::unexpected(addr.error());
  // What is left at the name is a stale socket of an instance that died.
  ::unlinkat(server.dir_fd_, leaf->c_str(), 0);
  server.listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server.listen_fd_ < 0) return fail(errno_code(errno));
  // bind fails if the name still exists, hence the unlink above. The mode is set before listen, so
  // no client can connect while the file has wider permissions.
  if (::bind(server.listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::fchmodat(server.dir_fd_, leaf->c_str(), 0600, 0) != 0 ||
      ::listen(server.listen_fd_, 1) != 0) {
    return fail(errno_code(errno));
  }
  server.path_ = *dir / *leaf;
  // Kept only to be handed back by security_descriptor(); the access limits come from the folder
  // and socket modes.
  server.descriptor_.assign(security_descriptor.begin(), security_descriptor.end());
  return server;
}

PipeClient::~PipeClient() {
  if (fd_ >= 0) ::close(fd_);
}

PipeClient::PipeClient(PipeClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Result<std::uint32_t> PipeClient::server_process_id() const { return peer_pid(fd_); }

// Applies the same name and folder checks as the two ends and may create the folder; a result
// doesn't mean that a server exists.
Result<std::filesystem::path> pipe_socket_path(std::string_view name) {
  auto leaf = leaf_of(name);
  if (!leaf) return std::unexpected(leaf.error());
  auto dir = pipes_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / *leaf;
}

Result<PipeClient> open_pipe(std::string_view name) {
  auto leaf = leaf_of(name);
  if (!leaf) return std::unexpected(leaf.error());
  auto dir = pipes_dir();
  if (!dir) return std::unexpected(dir.error());
  // A failed open is not an error yet, as address_of needs the descriptor only for a path that is
  // too long.
  const int dir_fd = ::open(dir->c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  auto addr = address_of(*dir, dir_fd, *leaf);
  if (!addr) {
    if (dir_fd >= 0) ::close(dir_fd);
    return std::unexpected(addr.error());
  }
  PipeClient client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int rc = client.fd() < 0 ? -1
                                 : ::connect(client.fd(), reinterpret_cast<const sockaddr*>(&*addr),
                                             sizeof *addr);
  // Saved before close, which may overwrite errno. The folder descriptor stays open until here
  // because the address may run through it.
  const int err = errno;
  if (dir_fd >= 0) ::close(dir_fd);
  if (rc != 0) return fail(errno_code(err));
  return client;
}

// No value means that no failure is scripted and the read's own result stands.
std::optional<std::uint32_t> read_failure() { return scripted("ReadFile"); }

}  // namespace torvex::platform::pipe
