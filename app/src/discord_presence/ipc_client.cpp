/*
 * Speaks Discord's local presence protocol over a Unix socket. DiscordIpcClient builds the frames
 * and an IpcTransport moves the raw bytes; replies come back through next_frame, which answers
 * pings itself and hands on command frames alone. connect and set_activity each set one deadline
 * at the start and pass it down, so their reads and writes draw on the same time. connect has to
 * succeed before set_activity, since open_ becomes true only after READY. An error from
 * set_activity leaves the connection marked open, so the caller closes it before trying again.
 */
#include "app/src/discord_presence/ipc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/src/json/codec.h"
#include "core/src/json/text_reader.h"

namespace torvex::discord_presence {
namespace {

constexpr auto kCallTime = std::chrono::seconds(5);
constexpr std::uint32_t kHandshake = 0;
constexpr std::uint32_t kFrame = 1;
constexpr std::uint32_t kClose = 2;
constexpr std::uint32_t kPing = 3;
constexpr std::uint32_t kPong = 4;

// The result never goes below zero, because poll takes a negative timeout as "wait forever". A
// deadline already past gives 0, with which poll still checks once without waiting. Part
// milliseconds are cut off, so 0.9 ms left also gives 0.
int remaining_ms(IpcDeadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Owns one socket, with fd_ at -1 while there is none. The deadline acts through the poll before
// each transfer. After close the object can be opened again.
class UnixSocketTransport final : public IpcTransport {
 public:
  explicit UnixSocketTransport(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~UnixSocketTransport() override { close(); }

  // An earlier socket is dropped first, so a second open does not leak its descriptor. A refused
  // connect moves on to the next number, while a failing socket call ends the search at once.
  std::expected<void, std::string> open() override {
    close();
    for (int i = 0; i < 10; ++i) {
      const std::string path = (folder_ / ("discord-ipc-" + std::to_string(i))).string();
      sockaddr_un address{};
      // The terminating zero must fit too: with a sun_path of 108 bytes, as on Linux, a path of
      // 107 characters passes and one of 108 is skipped. The ten names are equally long, so a
      // folder too long for one ends in the error after the loop.
      if (path.size() >= sizeof(address.sun_path)) continue;
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        fd_ = fd;
        return {};
      }
      ::close(fd);
    }
    return std::unexpected(std::string("no discord ipc socket accepts a connection"));
  }

  std::expected<void, std::string> write_all(std::string_view bytes,
                                             IpcDeadline deadline) override {
    // send may take just part of the bytes, so the view shrinks by what went out: of 100 bytes
    // with 60 sent, the next round offers the last 40.
    while (!bytes.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) {
        return std::unexpected(std::string("discord ipc write timed out"));
      }
      // Without MSG_NOSIGNAL, writing after Discord has quit would raise SIGPIPE, which by default
      // ends the whole process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return std::unexpected(std::string("discord ipc write failed"));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<std::string, std::string> read_exact(std::size_t size,
                                                     IpcDeadline deadline) override {
    std::string out(size, '\0');
    std::size_t got = 0;
    // A stream socket keeps no message borders, so recv can return less than asked, and got marks
    // where the next piece goes. A size of 0 skips the loop and gives an empty string.
    while (got < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) {
        return std::unexpected(std::string("discord ipc read timed out"));
      }
      const ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
      if (n == 0) return std::unexpected(std::string("discord ipc connection closed"));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string("discord ipc read failed"));
      }
      got += static_cast<std::size_t>(n);
    }
    return out;
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::filesystem::path folder_;
  int fd_ = -1;
};

// Lowest byte first, whatever the machine's own byte order: 300 (0x12C) becomes 2C 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Needs at least four bytes in the view. It starts at the highest byte: 2C 01 00 00 gives 0, 0, 1
// and then 1 * 256 + 44 = 300. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended over the higher bits.
std::uint32_t get_u32(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// A missing key and a value that is not a string both give null, so callers need one check for
// either.
const std::string* text_of(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found != nullptr && found->kind() == json::Kind::String ? &found->as_string() : nullptr;
}

}  // namespace

std::filesystem::path ipc_socket_folder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    // A variable set to an empty text counts as unset, and the next name is tried.
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

std::unique_ptr<IpcTransport> unix_socket_transport(std::filesystem::path folder) {
  return std::make_unique<UnixSocketTransport>(std::move(folder));
}

DiscordIpcClient::DiscordIpcClient(std::string client_id, std::unique_ptr<IpcTransport> transport)
    : client_id_(std::move(client_id)), transport_(std::move(transport)) {}

std::expected<void, std::string> DiscordIpcClient::send_frame(std::uint32_t opcode,
                                                              const json::Value& body,
                                                              IpcDeadline deadline) {
  const auto text = json::to_text(body);
  if (!text) return std::unexpected(std::string("discord ipc frame could not be written"));
  return send_text(opcode, *text, deadline);
}

std::expected<void, std::string> DiscordIpcClient::send_text(std::uint32_t opcode,
                                                             std::string_view text,
                                                             IpcDeadline deadline) {
  std::string frame;
  put_u32(frame, opcode);
  put_u32(frame, static_cast<std::uint32_t>(text.size()));
  frame += text;
  return transport_->write_all(frame, deadline);
}

std::expected<json::Value, std::string> DiscordIpcClient::next_frame(IpcDeadline deadline) {
  while (true) {
    auto header = transport_->read_exact(8, deadline);
    if (!header) return std::unexpected(header.error());
    const std::uint32_t opcode = get_u32(*header);
    const std::uint32_t length = get_u32(std::string_view(*header).substr(4));
    // The length comes from the peer, so it is checked before read_exact allocates that many
    // bytes. The limit itself, 65536, still passes.
    if (length > kMaxIpcFrame) return std::unexpected(std::string("discord ipc frame too large"));
    auto body = transport_->read_exact(length, deadline);
    if (!body) return std::unexpected(body.error());
    auto parsed = json::parse(*body);
    if (!parsed || parsed->kind() != json::Kind::Object) {
      return std::unexpected(std::string("discord ipc frame is not a JSON object"));
    }
    // The pong carries the ping's own body back. The deadline is not renewed, so a stream of pings
    // cannot prolong the call.
    if (opcode == kPing) {
      if (auto sent = send_frame(kPong, *parsed, deadline); !sent)
        return std::unexpected(sent.error());
      continue;
    }
    if (opcode == kClose) return std::unexpected(std::string("discord closed the connection"));
    if (opcode != kFrame) return std::unexpected(std::string("unexpected discord ipc opcode"));
    return std::move(*parsed);
  }
}

std::expected<void, std::string> DiscordIpcClient::connect() {
  close();
  const IpcDeadline deadline = std::chrono::steady_clock::now() + kCallTime;
  if (auto opened = transport_->open(); !opened) return opened;
  const std::string hello =
      R"({"v":1,"client_id":)" + *json::to_text(json::Value(client_id_)) + "}";
  // The handshake steps sit in a lambda so that each failure leaves through the one check below,
  // which closes the transport. open_ is still false then, so no close frame is due.
  auto result = [&]() -> std::expected<void, std::string> {
    if (auto sent = send_text(kHandshake, hello, deadline); !sent) {
      return sent;
    }
    auto ready = next_frame(deadline);
    if (!ready) return std::unexpected(ready.error());
    const std::string* cmd = text_of(*ready, "cmd");
    const std::string* evt = text_of(*ready, "evt");
    if (cmd == nullptr || *cmd != "DISPATCH" || evt == nullptr || *evt != "READY") {
      return std::unexpected(std::string("discord refused the handshake"));
    }
    return {};
  }();
  if (!result) {
    transport_->close();
    return result;
  }
  open_ = true;
  return {};
}

std::expected<void, std::string> DiscordIpcClient::set_activity(const json::Value& activity,
                                                                std::uint32_t pid) {
  if (!open_) return std::unexpected(std::string("discord ipc is not connected"));
  const IpcDeadline deadline = std::chrono::steady_clock::now() + kCallTime;
  // The count is not reset on reconnect, so each command of this object has its own nonce. The
  // first one, clearing for pid 42, reads
  // {"cmd":"SET_ACTIVITY","args":{"pid":42,"activity":null},"nonce":"1"}.
  const std::string nonce = std::to_string(++nonce_);
  const auto activity_text = json::to_text(activity);
  if (!activity_text) return std::unexpected(std::string("discord activity could not be written"));
  const std::string command = R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + std::to_string(pid) +
                              R"(,"activity":)" + *activity_text + R"(},"nonce":")" + nonce +
                              R"("})";
  if (auto sent = send_text(kFrame, command, deadline); !sent) return sent;
  while (true) {
    auto reply = next_frame(deadline);
    if (!reply) return std::unexpected(reply.error());
    const std::string* got = text_of(*reply, "nonce");
    // Frames with another nonce or none, such as events or a late reply to an earlier command, are
    // passed over until ours arrives or the deadline ends the wait.
    if (got == nullptr || *got != nonce) continue;
    if (const std::string* evt = text_of(*reply, "evt"); evt != nullptr && *evt == "ERROR") {
      return std::unexpected(std::string("discord answered the activity with an error"));
    }
    return {};
  }
}

std::expected<void, std::string> DiscordIpcClient::clear_activity(std::uint32_t pid) {
  return set_activity(json::Value(), pid);
}

void DiscordIpcClient::close() {
  // A close frame goes out only after a finished handshake, and gets 1 s so that a stuck peer
  // holds up the caller briefly. The transport is closed in either case, which makes repeated
  // calls harmless.
  if (open_) {
    (void)send_frame(kClose, json::Value::object(),
                     std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  open_ = false;
  transport_->close();
}

}  // namespace torvex::discord_presence
