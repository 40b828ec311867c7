#include "app/src/bridge/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace torvex::bridge {
namespace {

// An address column as the kernel prints it: the address's 32-bit words as
// they lie in memory, each in hex, then ":" and the port in hex.
std::string column(std::uint32_t address, std::uint16_t port, bool ipv6) {
  const std::uint32_t word = htonl(address);
  if (!ipv6) return fmt::format("{:08X}:{:04X}", word, port);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", 0u, 0u, htonl(0x0000FFFFu), word, port);
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::expected<std::optional<std::uint32_t>, int> read_table(const char* path, bool ipv6,
                                                            const LoopbackPair& pair) {
  errno = 0;
  std::ifstream in(path);
  if (!in) return std::unexpected(errno != 0 ? errno : EIO);
  std::ostringstream text;
  text << in.rdbuf();
  return peer_uid_in_table(text.str(), ipv6, pair);
}

// One exact lookup through the kernel's socket diagnostics: a single row
// whatever the number of sockets, where the text tables cost a scan of all.
// Nothing when no socket matched (or the lookup is not offered here).
std::expected<std::optional<std::uint32_t>, int> diag_lookup(const LoopbackPair& pair,
                                                             bool mapped) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(errno);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  auto& req = message.request;
  req.sdiag_family = mapped ? AF_INET6 : AF_INET;
  req.sdiag_protocol = IPPROTO_TCP;
  // A connection that ended lingers as a time-wait row owned by no one
  // (uid 0) and may share the pair's ports: it is not the peer.
  req.idiag_states = ~((1u << TCP_TIME_WAIT) | (1u << TCP_LISTEN));
  // The peer's socket: its own end is the source, ours the destination.
  req.id.idiag_sport = htons(pair.peer_port);
  req.id.idiag_dport = htons(pair.local_port);
  if (mapped) {
    req.id.idiag_src[2] = req.id.idiag_dst[2] = htonl(0x0000FFFFu);
    req.id.idiag_src[3] = htonl(pair.peer_address);
    req.id.idiag_dst[3] = htonl(pair.local_address);
  } else {
    req.id.idiag_src[0] = htonl(pair.peer_address);
    req.id.idiag_dst[0] = htonl(pair.local_address);
  }
  req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char answer[4096];
  ssize_t n = -1;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    n = ::recv(fd, answer, sizeof answer, 0);
  }
  const int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(err);
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) return std::optional<std::uint32_t>();
  if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
      header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
  }
  return std::optional<std::uint32_t>();
}

}  // namespace

std::optional<std::uint32_t> peer_uid_in_table(std::string_view table, bool ipv6,
                                               const LoopbackPair& pair) {
  constexpr std::string_view kTimeWait = "06";
  // The peer's row: its own end is the local column, ours the remote one.
  const std::string peer = column(pair.peer_address, pair.peer_port, ipv6);
  const std::string ours = column(pair.local_address, pair.local_port, ipv6);
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    if (!iequal(local, peer) || !iequal(remote, ours)) continue;
    if (state == kTimeWait) continue;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::expected<std::optional<std::uint32_t>, int> loopback_peer_uid(const LoopbackPair& pair) {
  auto found = diag_lookup(pair, false);
  if (found && *found) return found;
  if (found) {
    found = diag_lookup(pair, true);
    if (found && *found) return found;
  }
  // Without descriptors the tables cannot be read either.
  if (!found && (found.error() == EMFILE || found.error() == ENFILE)) return found;
  auto v4 = read_table("/proc/net/tcp", false, pair);
  if (v4 && *v4) return v4;
  auto v6 = read_table("/proc/net/tcp6", true, pair);
  if (!v4 && !v6) return v4;
  return v6 ? v6 : std::optional<std::uint32_t>();
}

}  // namespace torvex::bridge
