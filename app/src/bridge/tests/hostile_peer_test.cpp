// The bridge against other local users and misbehaving clients: another
// user's socket is refused at accept (a real second uid where the test runs
// as root, else through the owner seam), idle heads are closed, and the
// timeouts follow progress, not the whole request.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/src/bridge/bridge.h"
#include "app/src/bridge/peer_owner.h"
#include "app/src/bridge/tests/http_client.h"
#include "platform/opener/opener.h"

namespace torvex::bridge::hostile_peer {
namespace {

namespace fs = std::filesystem;
using testing::kToken;

// A uid no account uses: the kernel needs no entry in the user database.
constexpr std::uint32_t kOtherUid = 64917;

using testing::connect_loopback;

std::uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Everything until the server closes.
std::string read_all(int fd) {
  std::string answer;
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

std::string launch_trade(std::uint16_t port, std::string_view code) {
  return fmt::format(
      "POST /__token HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Launch-Code: {}\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n",
      port, code);
}

class HostilePeerTest : public ::testing::Test {
 protected:
  void start(std::function<void(BridgeOptions&)> adjust = {}) {
    BridgeOptions options;
    options.token = std::string(kToken);
    options.scope = std::make_shared<AssetScope>();
    options.on_command = [this](dispatch::Request r) {
      if (r.name == "held") {
        std::unique_lock lock(mutex);
        held.push_back(r.reply);
        changed.notify_all();
        return;
      }
      r.reply.resolve("{}");
    };
    if (adjust) adjust(options);
    auto started = Bridge::start(runtime, std::move(options));
    ASSERT_TRUE(started) << started.error();
    bridge = std::move(*started);
    port = bridge->port();
  }
  ~HostilePeerTest() override {
    if (bridge) bridge->stop();
    runtime.stop();
  }

  dispatch::Reply next_held() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return !held.empty(); });
    auto reply = held.front();
    held.erase(held.begin());
    return reply;
  }

  Runtime runtime;
  std::unique_ptr<Bridge> bridge;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<dispatch::Reply> held;
};

TEST(PeerOwnerTable, FindsThePeersRowOnly) {
  // 127.0.0.1:40000 (the peer) talking to 127.0.0.1:5000 (the bridge).
  const LoopbackPair pair{0x7F000001, 5000, 0x7F000001, 40000};
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  auto row = [](std::string local, std::string remote, std::string uid, std::string state = "01") {
    return fmt::format("   0: {} {} {} 00000000:00000000 00:00000000 00000000  {}        0 1 1\n",
                       local, remote, state, uid);
  };
  const std::string peer = "0100007F:9C40", bridge = "0100007F:1388";
  struct Case {
    std::string name;
    std::string table;
    bool ipv6;
    std::optional<std::uint32_t> uid;
  };
  const std::vector<Case> cases = {
      {"the peer's row", heading + row(bridge, peer, "0") + row(peer, bridge, "1001"), false, 1001},
      {"the bridge's own row only", heading + row(bridge, peer, "0"), false, std::nullopt},
      {"the peer's port facing another server", heading + row(peer, "0100007F:1389", "1001"), false,
       std::nullopt},
      {"lower-case hex", heading + row("0100007f:9c40", "0100007f:1388", "7"), false, 7},
      {"a uid that is no number", heading + row(peer, bridge, "12x"), false, std::nullopt},
      {"a uid past 32 bits", heading + row(peer, bridge, "99999999999"), false, std::nullopt},
      {"an IPv4-mapped peer",
       heading + row("0000000000000000FFFF00000100007F:9C40",
                     "0000000000000000FFFF00000100007F:1388", "1002"),
       true, 1002},
      {"a short row", heading + "   0: " + peer + " " + bridge + "\n", false, std::nullopt},
      {"an ended connection of the same ports, then the live one",
       heading + row(peer, bridge, "0", "06") + row(peer, bridge, "1001"), false, 1001},
      {"only an ended connection", heading + row(peer, bridge, "0", "06"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_uid_in_table(c.table, c.ipv6, pair), c.uid) << c.name;
  }
}

// The real socket table: this process's own connection is its own uid.
TEST(PeerOwnerTable, ReadsTheKernelsTable) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const auto server_port = local_port(listener);
  int client = connect_loopback(server_port);
  ASSERT_GE(client, 0);
  const LoopbackPair pair{0x7F000001, server_port, 0x7F000001, local_port(client)};
  auto found = loopback_peer_uid(pair);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, ::geteuid());
  const LoopbackPair unknown{0x7F000001, server_port, 0x7F000001,
                             static_cast<std::uint16_t>(local_port(client) ^ 1)};
  found = loopback_peer_uid(unknown);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
  ::close(client);
  ::close(listener);
}

// Runs `body` in a child process under another uid and returns its exit
// status; skipped where the test cannot change uid.
int as_other_user(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(HostilePeerTest, AnotherUsersSocketGetsNeitherTheTokenNorAPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  start();
  const auto code = bridge->issue_launch_code();
  // The other user trades the code first: the connection closes unanswered.
  EXPECT_EQ(as_other_user([&] {
              int fd = connect_loopback(port);
              if (fd < 0) return 2;
              send_all(fd, launch_trade(port, code));
              return read_all(fd).empty() ? 0 : 1;
            }),
            0);
  // 300 held connections of the other user take no place from the page.
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  std::thread holder([&] {
    EXPECT_EQ(as_other_user([&] {
                std::vector<int> fds;
                for (int i = 0; i < 300; ++i) fds.push_back(connect_loopback(port));
                char c = 1;
                (void)::write(ready[1], &c, 1);
                (void)::read(done[0], &c, 1);
                return 0;
              }),
              0);
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(testing::ipc(port, kToken, "echo", "{}").status, 200);
  // The code is still good for the page.
  int fd = connect_loopback(port);
  send_all(fd, launch_trade(port, code));
  auto answer = read_all(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 40);
  EXPECT_TRUE(answer.ends_with(kToken));
  (void)::write(done[1], &c, 1);
  holder.join();
  for (int p : {ready[0], ready[1], done[0], done[1]}) ::close(p);
}

// Without root: the same refusal through the owner seam.
TEST_F(HostilePeerTest, ConnectionsTheOwnerCheckRefusesAreClosedUnanswered) {
  std::mutex ports_mutex;
  std::set<std::uint16_t> foreign;
  start([&](BridgeOptions& options) {
    options.peer_owner = [&](const LoopbackPair& pair) -> std::optional<std::uint32_t> {
      std::lock_guard lock(ports_mutex);
      if (foreign.contains(pair.peer_port)) return kOtherUid;
      if (pair.peer_port == 0) return std::nullopt;
      return ::geteuid();
    };
  });
  const auto code = bridge->issue_launch_code();
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    {
      std::lock_guard lock(ports_mutex);
      foreign.insert(local_port(fd));
    }
    sockaddr_in to = any;
    to.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    fds.push_back(fd);
  }
  send_all(fds[0], launch_trade(port, code));
  EXPECT_EQ(read_all(fds[0]), "");
  EXPECT_EQ(testing::ipc(port, kToken, "echo", "{}").status, 200);
  int fd = connect_loopback(port);
  send_all(fd, launch_trade(port, code));
  EXPECT_TRUE(read_all(fd).ends_with(kToken));
  ::close(fd);
  for (int f : fds) ::close(f);
}

// A connection that never completes its head loses its place; one whose
// answer comes later than the idle time still gets all of it, and a body
// that stops for longer than the head time but keeps within the idle time
// is still read.
TEST_F(HostilePeerTest, TimeoutsFollowProgress) {
  start([](BridgeOptions& options) {
    options.head_timeout = std::chrono::milliseconds(150);
    options.idle_timeout = std::chrono::milliseconds(150);
  });
  // The page's own user holding every place: each is closed after the head time.
  std::vector<int> idle;
  for (int i = 0; i < 256; ++i) idle.push_back(connect_loopback(port));
  for (int fd : idle) {
    EXPECT_EQ(read_all(fd), "");
    ::close(fd);
  }
  EXPECT_EQ(testing::ipc(port, kToken, "echo", "{}").status, 200);

  std::string answer;
  std::thread asker([&] {
    int fd = connect_loopback(port);
    send_all(fd, fmt::format("POST /ipc/held HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                             "Authorization: Bearer {}\r\nContent-Length: 2\r\n"
                             "Connection: close\r\n\r\n{{}}",
                             port, kToken));
    answer = read_all(fd);
    ::close(fd);
  });
  auto reply = next_held();
  // Longer than the idle time without a byte: a probe opened now is closed first.
  int probe = connect_loopback(port);
  EXPECT_EQ(read_all(probe), "");
  ::close(probe);
  const std::string big = "\"" + std::string(8 * 1024 * 1024, 'x') + "\"";
  reply.resolve(big);
  asker.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 40);
  EXPECT_TRUE(answer.ends_with(big)) << answer.size();
}

TEST_F(HostilePeerTest, ABodyPausedPastTheHeadTimeIsStillRead) {
  start([](BridgeOptions& options) {
    options.head_timeout = std::chrono::milliseconds(150);
    options.idle_timeout = std::chrono::seconds(30);
  });
  int fd = connect_loopback(port);
  send_all(fd, fmt::format("POST /ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                           "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                           "Content-Length: 4\r\nConnection: close\r\n\r\n{{",
                           port, kToken));
  int probe = connect_loopback(port);
  EXPECT_EQ(read_all(probe), "");  // the head time has passed
  ::close(probe);
  send_all(fd, " }\n");
  EXPECT_TRUE(read_all(fd).starts_with("HTTP/1.1 200 OK"));
  ::close(fd);
}

// A deep link of a second start may hold any bytes: one that is not UTF-8
// is not sent as a text frame, and the socket goes on.
TEST_F(HostilePeerTest, EventsThatAreNotUtf8AreNotSent) {
  start();
  testing::EventsSocket events(port, kToken);
  bridge->broadcast("deep-link://new-url", "[\"torvex://open/\xFF\xFE\"]");
  bridge->broadcast("deep-link://new-url", "[\"torvex://open/ok\"]");
  EXPECT_EQ(events.next(), R"({"event":"deep-link://new-url","payload":["torvex://open/ok"]})");
}

// Media addresses carry a token of their own that opens /asset and nothing
// else; only the page's token obtains it, each page gets its own, and a
// page's token ends with the page.
TEST_F(HostilePeerTest, EachPageGetsAnAssetTokenThatOpensAssetsOnly) {
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("torvex-bridge-asset-token-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "a.mp4") << "clip";
  start([&](BridgeOptions& options) {
    auto scope = std::make_shared<AssetScope>();
    scope->add_root(dir);
    options.scope = scope;
  });
  bridge->add_service("echo",
                      [](const json::Value&, dispatch::Reply reply) { reply.resolve("null"); });
  auto url = [this](std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  };
  auto bearer = [](std::string_view token) {
    return fmt::format("Authorization: Bearer {}", token);
  };
  auto new_page = [&] {
    auto asked = testing::http({"GET", url("/__asset-token"), "", {bearer(kToken)}});
    EXPECT_EQ(asked.status, 200);
    return asked.body;
  };
  const std::string file = (dir / "a.mp4").string();
  auto asset_with = [&](std::string_view token) {
    return testing::http({"GET", url(fmt::format("/asset?path={}&token={}", file, token))}).status;
  };

  const std::string first = new_page();
  const std::string second = new_page();
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(second.size(), 64u);
  EXPECT_NE(first, second);
  EXPECT_NE(first, kToken);
  EXPECT_EQ(asset_with(kToken), 200) << "the page's own token";
  for (const auto& asset : {first, second}) {
    struct Case {
      std::string name;
      testing::HttpRequest request;
      long status;
    };
    const std::vector<Case> cases = {
        {"an asset with it",
         {"GET", url(fmt::format("/asset?path={}&token={}", file, asset))},
         200},
        {"an asset with it as the bearer",
         {"GET", url(fmt::format("/asset?path={}", file)), "", {bearer(asset)}},
         200},
        {"a command with it", {"POST", url("/ipc/echo"), "{}", {bearer(asset)}}, 401},
        {"a service with it", {"POST", url("/service/echo"), "{}", {bearer(asset)}}, 401},
        {"the events socket with it", {"GET", url(fmt::format("/events?token={}", asset))}, 401},
        {"an asset token with it", {"GET", url("/__asset-token"), "", {bearer(asset)}}, 401},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::http(c.request).status, c.status) << c.name;
  }
  EXPECT_EQ(testing::http({"GET", url("/__asset-token")}).status, 401);

  // The first page opens its events socket naming its token: it lasts while
  // the page does. Pages that never open one make way for newer ones.
  auto events =
      std::make_unique<testing::EventsSocket>(port, fmt::format("{}&asset={}", kToken, first));
  std::string newest;
  for (std::size_t i = 0; i < kMaxUnboundAssetTokens; ++i) newest = new_page();
  EXPECT_EQ(asset_with(second), 401) << "a page that never listened kept its token past the bound";
  EXPECT_EQ(asset_with(newest), 200);
  EXPECT_EQ(asset_with(first), 200) << "a listening page lost its token to newer pages";

  // The page goes: its socket closes, and its token with it.
  events.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (bridge->listener_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(asset_with(first), 401) << "a page that is gone kept its token";
  EXPECT_EQ(asset_with(newest), 200);
  fs::remove_all(dir);
}

// A program started while the bridge holds connections inherits none of
// them: its descriptors are the standard streams only.
TEST_F(HostilePeerTest, SpawnedProgramsInheritNoBridgeSocket) {
  start();
  const fs::path dir = fs::temp_directory_path() / fmt::format("torvex-bridge-fds-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto fifo = dir / "fds";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int held = connect_loopback(port);  // an accepted socket on the bridge's side
  ASSERT_GE(held, 0);
  testing::EventsSocket events(port, kToken);
  ASSERT_EQ(testing::ipc(port, kToken, "echo", "{}").status, 200);
  // The shell lists its own descriptors into the pipe; they are what it was given.
  ASSERT_TRUE(platform::opener::spawn_detached(
      "sh", {"-c", fmt::format("ls -l /proc/$$/fd > '{}'", fifo.string())}));
  std::ifstream in(fifo);
  std::stringstream listing;
  listing << in.rdbuf();
  EXPECT_EQ(listing.str().find("socket:"), std::string::npos) << listing.str();
  EXPECT_NE(listing.str().find(" 2 -> "), std::string::npos) << listing.str();
  ::close(held);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvex::bridge::hostile_peer
