/*
 * Frames requests by hand, so a test can send a body that an ordinary client library would not
 * produce. One call opens a fresh socket, sends the request, gathers the answer until the server
 * closes, and splits it into a Reply. The request asks for "Connection: close" because end of
 * stream is what ends the read. The body is kept as it came off the wire, so a chunked answer
 * still has its chunk sizes.
 */
#pragma once
// Test support: one blocking HTTP/1.1 exchange with a loopback server, read
// to the end of the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace torvex::fakes::testing {

struct Reply {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Ignores case and returns the first match; nullopt tells a header that is missing from one that
  // is empty.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

/// `extra` is whole header lines ("Name: value"); a body is sent with its
/// length unless `extra` frames it.
inline Reply http_call(std::uint16_t port, std::string_view method, std::string_view target,
                       std::string_view body = {}, std::vector<std::string> extra = {}) {
  Reply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  bool framed = false;
  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, target);
  for (const auto& line : extra) {
    request += line + "\r\n";
    if (line.starts_with("Transfer-Encoding")) framed = true;
  }
  // An empty POST or PUT still announces a length of 0; a GET without a body announces none.
  if (!framed && (!body.empty() || method == "POST" || method == "PUT")) {
    request += fmt::format("Content-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  request += body;
  // One send may take only part of the request, so the loop resumes after the bytes already
  // accepted.
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // a refusal may close before the body is read
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return reply;
  // "HTTP/1.1 " is nine characters, so "HTTP/1.1 404 Not Found" gives 404.
  reply.status = std::stoi(raw.substr(9, 3));
  std::string_view head(raw.data(), end);
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // The last header line has no line end within `head`, which empties the view and ends the
    // loop.
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

}  // namespace torvex::fakes::testing
