#pragma once
// Which local user holds the other end of a loopback TCP connection, from
// the kernel's socket tables: the bridge serves only its own user, since any
// user of the machine can reach 127.0.0.1.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace torvex::bridge {

/// An accepted loopback connection: the bridge's end and the peer's (IPv4
/// addresses in host order).
struct LoopbackPair {
  std::uint32_t local_address = 0;
  std::uint16_t local_port = 0;
  std::uint32_t peer_address = 0;
  std::uint16_t peer_port = 0;
};

/// The uid of the peer's socket in one table's text (the format of
/// /proc/net/tcp, or tcp6 where the peer used an IPv4-mapped address);
/// nothing when no row has the peer's end facing ours.
std::optional<std::uint32_t> peer_uid_in_table(std::string_view table, bool ipv6,
                                               const LoopbackPair& pair);

/// The uid of the peer's socket, read from /proc/net/tcp and tcp6; the
/// errno when neither table can be read (no descriptor left, most often).
std::expected<std::optional<std::uint32_t>, int> loopback_peer_uid(const LoopbackPair& pair);

}  // namespace torvex::bridge
