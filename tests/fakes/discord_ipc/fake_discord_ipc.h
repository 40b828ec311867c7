#pragma once
// A stand-in for the Discord client's local rich-presence socket: listens
// on "discord-ipc-<n>" in a given folder, answers the handshake with READY
// and each command with a reply carrying its nonce, and logs every frame
// both ways as JSON lines. It can refuse the handshake, close, answer
// ERROR, send an oversize frame or bad JSON, or ping before it answers.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvex::fakes {

enum class IpcMode { normal, refuse, close, error, oversize, bad_json, ping };

/// "normal", "refuse", "close", "error", "oversize", "bad_json", "ping".
bool parse_ipc_mode(std::string_view text, IpcMode& out);

class FakeDiscordIpc {
 public:
  /// Listens on `folder`/discord-ipc-`index`; throws std::runtime_error
  /// when it cannot. `log_file`, when given, gets every log line too.
  explicit FakeDiscordIpc(std::filesystem::path folder, int index = 0,
                          std::filesystem::path log_file = {});
  ~FakeDiscordIpc();
  FakeDiscordIpc(const FakeDiscordIpc&) = delete;
  FakeDiscordIpc& operator=(const FakeDiscordIpc&) = delete;

  /// How commands (and, for refuse, the handshake) are answered from now on.
  void set_mode(IpcMode mode);
  /// Every frame: {"dir":"in"|"out","op":N,"body":<text>} lines.
  std::vector<std::string> log() const;
  /// Bodies of the frames received with opcode `op`.
  std::vector<std::string> received(std::uint32_t op) const;
  std::size_t connections() const;

 private:
  void serve();
  void handle(int fd);
  void record(const char* dir, std::uint32_t op, const std::string& body);
  bool send(int fd, std::uint32_t op, const std::string& body);

  std::filesystem::path path_;
  std::filesystem::path log_file_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  IpcMode mode_ = IpcMode::normal;                             // guarded by mutex_
  std::vector<std::string> log_;                               // guarded by mutex_
  std::vector<std::pair<std::uint32_t, std::string>> frames_;  // guarded by mutex_
  std::size_t connections_ = 0;                                // guarded by mutex_
  std::thread thread_;
};

}  // namespace torvex::fakes
