/*
 * Runs a Unix stream socket server on one background thread: the constructor binds the socket and
 * starts the thread, serve() accepts one client at a time, and handle() answers that client's
 * frames until something ends the connection. A frame is an eight-byte header, opcode then body
 * length, both little-endian, followed by the body. Frames pass through record() in both
 * directions, and other threads read what it stored through accessors that lock mutex_. To stop,
 * the destructor writes to a pipe that both poll loops watch, then joins the thread.
 */
#include "tests/fakes/discord_ipc/fake_discord_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/src/json/codec.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/value.h"

namespace torvex::fakes {
namespace {

// recv may return less than was asked for, so this loops until size bytes are in. End of stream or
// an error gives false, with out perhaps partly filled.
bool read_exact(int fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Starts at the highest byte: 2c 01 00 00 becomes 0x12c, or 300. The unsigned cast keeps bytes
// from 0x80 up from sign-extending over the others.
std::uint32_t get_u32(const char* in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string nonce_of(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed) return "";
  const json::Value* nonce = parsed->find("nonce");
  return nonce != nullptr && nonce->kind() == json::Kind::String ? nonce->as_string() : "";
}

}  // namespace

// Leaves out untouched when no name matches, so a caller's default survives.
bool parse_ipc_mode(std::string_view text, IpcMode& out) {
  const std::pair<std::string_view, IpcMode> names[] = {
      {"normal", IpcMode::normal}, {"refuse", IpcMode::refuse},     {"close", IpcMode::close},
      {"error", IpcMode::error},   {"oversize", IpcMode::oversize}, {"bad_json", IpcMode::bad_json},
      {"ping", IpcMode::ping}};
  for (const auto& [name, mode] : names) {
    if (name == text) {
      out = mode;
      return true;
    }
  }
  return false;
}

FakeDiscordIpc::FakeDiscordIpc(std::filesystem::path folder, int index,
                               std::filesystem::path log_file)
    : path_(folder / ("discord-ipc-" + std::to_string(index))), log_file_(std::move(log_file)) {
  std::filesystem::create_directories(folder);
  // A socket file left by an earlier run would make bind fail.
  std::filesystem::remove(path_);
  sockaddr_un address{};
  // A path as long as sun_path is refused too, because strcpy also writes the terminating null.
  if (path_.string().size() >= sizeof(address.sun_path)) throw std::runtime_error("path too long");
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 4) != 0 || ::pipe(wake_) != 0) {
    throw std::runtime_error("cannot listen on " + path_.string());
  }
  thread_ = std::thread([this] { serve(); });
}

FakeDiscordIpc::~FakeDiscordIpc() {
  (void)::write(wake_[1], "x", 1);
  // The wake byte is never read, so the pipe stays readable and ends serve() as well after
  // handle() returns. Joining before the closes keeps the thread from polling closed descriptors.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void FakeDiscordIpc::set_mode(IpcMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

std::vector<std::string> FakeDiscordIpc::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> FakeDiscordIpc::received(std::uint32_t op) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [o, body] : frames_) {
    if (o == op) out.push_back(body);
  }
  return out;
}

std::size_t FakeDiscordIpc::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void FakeDiscordIpc::record(const char* dir, std::uint32_t op, const std::string& body) {
  json::Value::Object line;
  line.emplace("body", json::Value(body));
  line.emplace("dir", json::Value(dir));
  line.emplace("op", json::Value(op));
  const std::string text = *json::to_text(json::Value(std::move(line)));
  std::lock_guard lock(mutex_);
  log_.push_back(text);
  if (std::string_view(dir) == "in") frames_.emplace_back(op, body);
  // Written under the lock and closed at once, so the line is out of the stream's buffer before
  // the next step.
  if (!log_file_.empty()) std::ofstream(log_file_, std::ios::app) << text << "\n";
}

bool FakeDiscordIpc::send(int fd, std::uint32_t op, const std::string& body) {
  std::string frame;
  put_u32(frame, op);
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;
  // Recorded before the write, so a client that has its reply can already find it in the log. A
  // frame that then fails to send is logged too.
  record("out", op, body);
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

void FakeDiscordIpc::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    handle(fd);
    ::close(fd);
  }
}

void FakeDiscordIpc::handle(int fd) {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    char header[8];
    if (!read_exact(fd, header, 8)) return;
    const std::uint32_t op = get_u32(header);
    const std::uint32_t length = get_u32(header + 4);
    // Bounds the allocation below: 1048576 bytes pass, one more ends the connection with nothing
    // recorded.
    if (length > (1u << 20)) return;
    std::string body(length, '\0');
    if (!read_exact(fd, body.data(), length)) return;
    record("in", op, body);
    // Copied once per frame, so a mode change applies from the next frame. The lock must be
    // released before replying, because send() takes mutex_ again through record().
    IpcMode mode;
    {
      std::lock_guard lock(mutex_);
      mode = mode_;
    }
    if (op == 2) return;
    if (op == 4) continue;  // a pong
    if (op == 0) {
      if (mode == IpcMode::refuse) {
        send(fd, 2, R"({"code":4000,"message":"Invalid Client ID"})");
        return;
      }
      send(fd, 1, R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})");
      continue;
    }
    const std::string nonce = nonce_of(body);
    switch (mode) {
      case IpcMode::close:
        return;
      case IpcMode::error:
        send(fd, 1,
             R"({"cmd":"SET_ACTIVITY","evt":"ERROR","data":{"code":4000},"nonce":")" + nonce +
                 R"("})");
        break;
      case IpcMode::oversize:
        send(fd, 1, std::string(70 * 1024, ' '));
        return;
      case IpcMode::bad_json:
        send(fd, 1, "{not json");
        break;
      case IpcMode::ping:
        // The ping goes out first, then the normal reply; the client's pong arrives later as
        // opcode 4 and is skipped above.
        send(fd, 3, R"({"ping":1})");
        [[fallthrough]];
      // Also serves refuse, which changes only the handshake.
      default:
        send(fd, 1, R"({"cmd":"SET_ACTIVITY","data":null,"evt":null,"nonce":")" + nonce + R"("})");
        break;
    }
  }
}

}  // namespace torvex::fakes
