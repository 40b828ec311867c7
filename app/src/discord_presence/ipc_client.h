#pragma once
// Our client of Discord's local rich-presence connection. Frames are an
// opcode and a length (u32 little-endian each) and then JSON: a handshake
// (0) answered by the READY dispatch, commands (1) answered by the reply
// with the same nonce, close (2), ping (3) answered by pong (4). Every call
// ends within 5 s. The transport is an interface so tests bring a peer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/json/value.h"

namespace torvex::discord_presence {

using IpcDeadline = std::chrono::steady_clock::time_point;

class IpcTransport {
 public:
  virtual ~IpcTransport() = default;
  virtual std::expected<void, std::string> open() = 0;
  virtual std::expected<void, std::string> write_all(std::string_view bytes,
                                                     IpcDeadline deadline) = 0;
  /// Exactly `size` bytes, or why not (closed, time-out).
  virtual std::expected<std::string, std::string> read_exact(std::size_t size,
                                                             IpcDeadline deadline) = 0;
  virtual void close() = 0;
};

/// The folder of the sockets: the first of $XDG_RUNTIME_DIR, $TMPDIR, $TMP,
/// $TEMP that is set, else the system temporary folder.
std::filesystem::path ipc_socket_folder();

/// Unix sockets "discord-ipc-0" to "-9" in `folder`, the first that accepts.
std::unique_ptr<IpcTransport> unix_socket_transport(std::filesystem::path folder);

inline constexpr std::uint32_t kMaxIpcFrame = 64 * 1024;

class DiscordIpcClient {
 public:
  DiscordIpcClient(std::string client_id, std::unique_ptr<IpcTransport> transport);

  /// Opens the transport and shakes hands; READY ends it.
  std::expected<void, std::string> connect();
  /// SET_ACTIVITY with `activity` (null clears it) for process `pid`.
  std::expected<void, std::string> set_activity(const json::Value& activity, std::uint32_t pid);
  std::expected<void, std::string> clear_activity(std::uint32_t pid);
  /// Sends close (errors ignored) and drops the connection.
  void close();

 private:
  std::expected<void, std::string> send_frame(std::uint32_t opcode, const json::Value& body,
                                              IpcDeadline deadline);
  std::expected<void, std::string> send_text(std::uint32_t opcode, std::string_view text,
                                             IpcDeadline deadline);
  /// The next frame that is not a ping (pings are answered on the way).
  std::expected<json::Value, std::string> next_frame(IpcDeadline deadline);

  std::string client_id_;
  std::unique_ptr<IpcTransport> transport_;
  std::uint64_t nonce_ = 0;
  bool open_ = false;
};

}  // namespace torvex::discord_presence
