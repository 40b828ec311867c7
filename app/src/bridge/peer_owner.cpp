#include "app/src/bridge/peer_owner.h"

#include <arpa/inet.h>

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

std::optional<std::uint32_t> read_table(const char* path, bool ipv6, const LoopbackPair& pair) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return peer_uid_in_table(text.str(), ipv6, pair);
}

}  // namespace

std::optional<std::uint32_t> peer_uid_in_table(std::string_view table, bool ipv6,
                                               const LoopbackPair& pair) {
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
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> loopback_peer_uid(const LoopbackPair& pair) {
  if (auto uid = read_table("/proc/net/tcp", false, pair)) return uid;
  return read_table("/proc/net/tcp6", true, pair);
}

}  // namespace torvex::bridge
