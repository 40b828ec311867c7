/*
 * Talks to a server on loopback at three levels: whole HTTP exchanges through libcurl, WebSocket
 * messages through Beast, and bare TCP descriptors. ipc() only builds a request for http(), where
 * libcurl passes the answer in pieces to two callbacks that fill the response. An EventsSocket
 * runs its io_context only inside next(), so messages wait in the connection until a test asks for
 * one.
 */
#include "app/src/bridge/tests/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace torvex::bridge::testing {
namespace {

// libcurl may deliver one body in many pieces, hence the append. Returning any count other than
// the bytes given would abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Called for each header line. "Content-Type: text/html" is stored as "content-type" and
// "text/html"; the status line and the blank last line hold no colon and are skipped, yet still
// count as consumed.
size_t on_header(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // The cast matters because tolower is undefined for negative char values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    static_cast<HttpResponse*>(out)->headers.emplace_back(name, std::string(value));
  }
  return size * n;
}

}  // namespace

// The comparison is exact, so ask in lower case. The first of repeated headers wins, and an absent
// one looks the same as an empty one.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

HttpResponse http(const HttpRequest& request) {
  HttpResponse out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a
  // body that a HEAD answer never carries.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST") {
    // libcurl does not copy this buffer, so the request must live until the transfer ends. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_slist* list = nullptr;
  bool expect = false;
  for (const auto& h : request.headers) {
    list = curl_slist_append(list, h.c_str());
    expect = expect || h.rfind("Expect:", 0) == 0;
  }
  // Unless asked for, no "Expect: 100-continue" round trip on large bodies.
  if (!expect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Ignores proxies set in the environment, which could otherwise capture loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  } else {
    // A failed transfer may still have received a status, for instance when the server answers and
    // closes before reading the whole body. That status is kept; without one it stays 0.
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    out.status = code;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

HttpResponse ipc(std::uint16_t port, std::string_view token, std::string_view name,
                 std::string_view json_body) {
  return http({"POST",
               fmt::format("http://127.0.0.1:{}/ipc/{}", port, name),
               std::string(json_body),
               {fmt::format("Authorization: Bearer {}", token), "Content-Type: application/json"}});
}

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// io comes before ws because the stream is built on it and must be destroyed first.
struct EventsSocket::Impl {
  net::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws{io};
};

EventsSocket::EventsSocket(std::uint16_t port, std::string_view token)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws.handshake(fmt::format("127.0.0.1:{}", port), fmt::format("/events?token={}", token));
}

// Drops the TCP connection without a WebSocket close handshake. The error code keeps the
// destructor from throwing.
EventsSocket::~EventsSocket() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

std::string EventsSocket::next(std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  std::string out;
  bool done = false;
  // The handler writes to locals by reference, so it must have run before this method returns.
  impl_->ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    if (!ec) out = beast::buffers_to_string(buffer.data());
  });
  // An io_context that ran out of work stays stopped, and run_for would return at once without
  // this.
  impl_->io.restart();
  impl_->io.run_for(timeout);
  if (!done) {
    // The read stays pending; closing the socket ends it.
    beast::error_code ec;
    // Cancelling completes the read with an error; the short second run delivers it while the
    // locals still exist.
    beast::get_lowest_layer(impl_->ws).socket().cancel(ec);
    impl_->io.restart();
    impl_->io.run_for(std::chrono::milliseconds(200));
  }
  return out;
}

// False covers both a failed connection and a refused upgrade.
bool websocket_accepted(std::uint16_t port, std::string_view target) {
  net::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws{io};
  beast::error_code ec;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  ws.handshake(fmt::format("127.0.0.1:{}", port), target, ec);
  return !ec;
}

// Success means that the kernel finished the TCP handshake; the server may not have accepted yet
// and may still close the connection. The caller owns the descriptor.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace torvex::bridge::testing
