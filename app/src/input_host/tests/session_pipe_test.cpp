// The session pipe as a real socket in the private pipes folder, and the
// collector proof over real client processes: a copy of a Python
// interpreter stands in for the collector binary, placed where each case
// needs it, with the token record its launcher would have written.

#include "app/src/input_host/session_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/src/input_host/windows/persistent/tests/machine_fixture.h"
#include "platform/security/security.h"
#include "platform/sim/fail_calls.h"

extern char** environ;

namespace torvex::input_host {
namespace {

namespace fsys = std::filesystem;
namespace proc = platform::process;

// Through the folder's descriptor, as a test folder may be too deep for a
// socket address.
constexpr const char* kConnectAndHold =
    "import os,socket,sys\nd=os.open(sys.argv[1],os.O_DIRECTORY)\n"
    "s=socket.socket(socket.AF_UNIX)\ns.connect('/proc/self/fd/%d/%s'%(d,sys.argv[2]))\n"
    "s.recv(1)\n";

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fsys::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class SessionPipe : public persistent::testing::MachineTest {
 protected:
  void SetUp() override {
    install();
    python_ = fsys::canonical("/usr/bin/python3");
    fsys::copy_file(python_, collector_, fsys::copy_options::overwrite_existing);
    name_ = fmt::format(
        "\\\\.\\pipe\\torvexd-input-session-{}-3b0a4f6e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", ::getpid());
  }

  // Starts `image` connecting to `server`, with a token record unless
  // `record` is empty.
  pid_t start_client(const fsys::path& image, const platform::pipe::PipeServer& server,
                     std::optional<platform::token::TokenRecord> record) {
    const std::string image_text = image.string();
    const std::string dir = server.socket_path().parent_path().string();
    const std::string leaf = server.socket_path().filename().string();
    std::vector<char*> argv{const_cast<char*>(image_text.c_str()), const_cast<char*>("-c"),
                            const_cast<char*>(kConnectAndHold),    const_cast<char*>(dir.c_str()),
                            const_cast<char*>(leaf.c_str()),       nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, image_text.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    if (record) {
      EXPECT_TRUE(platform::token::write_record(
          static_cast<std::uint32_t>(pid), *proc::creation_time(static_cast<std::uint32_t>(pid)),
          *record));
    }
    return pid;
  }

  // Runs one client against a fresh server: the verification's text ("" on
  // success), with the fd count checked around it.
  std::string verify_with(const fsys::path& image,
                          std::optional<platform::token::TokenRecord> record,
                          const std::function<void()>& before_verify = {}) {
    auto server = create_session_pipe_server(name_);
    EXPECT_TRUE(server) << server.error();
    if (!server) return "no server";
    const pid_t pid = start_client(image, *server, record);
    pollfd p{server->listen_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "client did not connect";
    EXPECT_TRUE(server->connect());
    if (before_verify) before_verify();
    const auto fds_before = open_fd_count();
    std::string text;
    {
      auto verified = verify_collector_client(*server);
      text = verified ? "" : verified.error();
      if (!verified) {
        EXPECT_EQ(open_fd_count(), fds_before) << text;
      }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return text;
  }

  platform::token::TokenRecord elevated_record() const { return {user_sid_, true, 1}; }

  fsys::path python_;
  std::string name_;
};

TEST_F(SessionPipe, OneServerOneClientInAPrivateFolder) {
  auto server = create_session_pipe_server(name_);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(*platform::security::security_descriptor_to_sddl(server->security_descriptor()),
            "D:P(A;;GA;;;SY)(A;;GA;;;" + user_sid_ + ")");
  auto second = create_session_pipe_server(name_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "cannot create private input session pipe: Access is denied. (os error 5)");

  struct stat st{};
  ASSERT_EQ(::stat(server->socket_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(server->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream unix_sockets("/proc/net/unix");
  std::stringstream listed;
  listed << unix_sockets.rdbuf();
  // Bound at a path (through the folder's descriptor when the folder is
  // deep), never in the abstract namespace.
  EXPECT_NE(listed.str().find("/" + server->socket_path().filename().string() + "\n"),
            std::string::npos);
  EXPECT_EQ(listed.str().find("@" + server->socket_path().filename().string()), std::string::npos);

  auto first = platform::pipe::open_pipe(name_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(server->connect());
  EXPECT_EQ(*server->client_process_id(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(*first->server_process_id(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(platform::pipe::open_pipe(name_).error(), platform::pipe::kErrorPipeBusy);
  const auto socket = server->socket_path();
  server = std::unexpected(std::string("dropped"));
  EXPECT_FALSE(fsys::exists(socket));
  EXPECT_EQ(platform::pipe::open_pipe(name_).error(), platform::pipe::kErrorFileNotFound);
}

TEST_F(SessionPipe, StaleSocketsAndLongFoldersDoNotStopANewServer) {
  // A socket file left by an instance that died is no instance.
  const auto dir = state_ / "pipes";
  fsys::create_directories(dir);
  fsys::permissions(dir, fsys::perms::owner_all);
  {
    auto path = platform::pipe::pipe_socket_path(name_);
    ASSERT_TRUE(path);
    const int dir_fd = ::open(dir.c_str(), O_DIRECTORY);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dir_fd,
                  path->filename().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ::close(dir_fd);
    ASSERT_TRUE(fsys::exists(*path));
  }
  auto again = create_session_pipe_server(name_);
  EXPECT_TRUE(again);
  again = std::unexpected(std::string("dropped"));

  // A machine folder too deep for a socket address.
  const auto deep = home_.root() / std::string(60, 'd') / std::string(60, 'e');
  fsys::create_directories(deep);
  fsys::permissions(deep, fsys::perms::owner_all);
  ::setenv("TORVEX_SIM_SYSTEM_DIR", deep.c_str(), 1);
  auto server = create_session_pipe_server(name_);
  ASSERT_TRUE(server) << server.error();
  EXPECT_GT(server->socket_path().string().size(), 108u);
  auto client = platform::pipe::open_pipe(name_);
  ASSERT_TRUE(client);
  EXPECT_TRUE(server->connect());
  ::setenv("TORVEX_SIM_SYSTEM_DIR", state_.c_str(), 1);

  auto unsafe = state_ / "pipes";
  fsys::permissions(unsafe, fsys::perms::owner_all | fsys::perms::group_read);
  EXPECT_EQ(create_session_pipe_server(name_).error(),
            "cannot create private input session pipe: Access is denied. (os error 5)");
}

TEST_F(SessionPipe, OnlyTheProtectedElevatedCollectorIsAccepted) {
  const std::string not_protected =
      "input collector was not loaded from its protected installation";
  const std::string other_account =
      "admin-game hotkeys require elevation under the same Windows account and session; "
      "alternate administrator credentials are not supported";
  EXPECT_EQ(verify_with(collector_, elevated_record()), "");
  EXPECT_EQ(verify_with(collector_, platform::token::TokenRecord{user_sid_, false, 1}),
            "input collector is not elevated");
  EXPECT_EQ(verify_with(collector_, std::nullopt), "input collector is not elevated");
  EXPECT_EQ(verify_with(collector_, platform::token::TokenRecord{"S-1-5-21-7-7-7-1001", true, 1}),
            other_account);
  EXPECT_EQ(verify_with(collector_, platform::token::TokenRecord{user_sid_, true, 2}),
            other_account);

  // A copy elsewhere, and one at a case variant of the path that is
  // another file, are not the protected collector; a second name of the
  // same file at a case variant is.
  const auto elsewhere = state_ / "elsewhere" / "torvex-input-host.exe";
  fsys::create_directories(elsewhere.parent_path());
  fsys::copy_file(python_, elsewhere);
  EXPECT_EQ(verify_with(elsewhere, elevated_record()), not_protected);
  const auto variant = folder_ / "TORVEX-INPUT-HOST.EXE";
  fsys::copy_file(python_, variant);
  EXPECT_EQ(verify_with(variant, elevated_record()), not_protected);
  fsys::remove(variant);
  fsys::create_hard_link(collector_, variant);
  EXPECT_EQ(verify_with(variant, elevated_record()), "");
  fsys::remove(variant);

  EXPECT_EQ(verify_with(collector_, elevated_record(),
                        [] { platform::sim::calls::set_value("GetNamedPipeClientProcessId", 0); }),
            "input collector connection has no process identity");
  platform::sim::calls::reset();
  EXPECT_EQ(verify_with(collector_, elevated_record(),
                        [] { platform::sim::calls::set_value("TokenUser.size", 15); }),
            "Windows did not return a user identity");
  platform::sim::calls::reset();

  // Loosened after installation: the installation check's own text.
  protect(folder_, "O:BAD:(A;;FA;;;SY)(A;;0x1200a9;;;BU)");
  EXPECT_EQ(verify_with(collector_, elevated_record()),
            "protected path " + folder_.string() + ": DACL is not protected against inheritance");
}

}  // namespace
}  // namespace torvex::input_host
