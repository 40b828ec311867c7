#pragma once
// A small blocking HTTP client for the bridge tests (libcurl), and a
// WebSocket reader for /events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvex::bridge::testing {

/// The bridge token the tests' servers are started with.
inline constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct HttpResponse {
  long status = 0;  // 0: no answer
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
};

HttpResponse http(const HttpRequest& request);

/// POST /ipc/<name> with the token and a JSON body.
HttpResponse ipc(std::uint16_t port, std::string_view token, std::string_view name,
                 std::string_view json_body);

/// An open /events socket; `next` waits for one text message.
class EventsSocket {
 public:
  /// Connects to 127.0.0.1:`port`/events?token=`token`; throws on failure.
  EventsSocket(std::uint16_t port, std::string_view token);
  ~EventsSocket();
  /// The next message, or empty after `timeout`.
  std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A plain TCP connection to 127.0.0.1:`port` (close-on-exec); -1 on failure.
int connect_loopback(std::uint16_t port);

/// Whether the WebSocket handshake to `target` is accepted (101).
bool websocket_accepted(std::uint16_t port, std::string_view target);

}  // namespace torvex::bridge::testing
