/*
 * Runs a small HTTP server on a loopback port in its own thread, records each complete request and
 * answers it as the current mode says. On the io thread a connection goes round a loop of read,
 * received and answer until an error or a request without keep-alive ends it. The mode, the
 * recorded requests and the connection count are shared with the test's threads under one mutex. A
 * request is recorded before its answer is sent, so a client that has its answer can count on
 * finding the request in the list.
 */
#include "app/src/diagnostics/tests/crash_receiver.h"

#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace torvex::diagnostics::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct CrashReceiver::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Mutable because the const members requests(), connections() and wait_for_requests() have to
  // lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  Mode mode;                      // guarded by mutex
  std::vector<Request> requests;  // guarded by mutex
  std::size_t connections = 0;    // guarded by mutex

  // io thread only.
  struct Connection {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  };
  // Holds each open connection. In Hang mode no handler owns the connection once received()
  // returns, so without this entry the socket would close and the client would see the stream end
  // instead of silence.
  std::list<std::shared_ptr<Connection>> open;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      auto connection = std::make_shared<Connection>(std::move(socket));
      open.push_back(connection);
      read(connection);
      accept();
    });
  }

  void read(const std::shared_ptr<Connection>& c) {
    // A kept-alive connection reuses this object, so it is emptied before fields of the last
    // request can mix with the next. The buffer is left alone, as it may already hold bytes of the
    // next request.
    c->request = {};
    http::async_read(c->stream, c->buffer, c->request,
                     [this, c](beast::error_code ec, std::size_t) { received(c, ec); });
  }

  void received(const std::shared_ptr<Connection>& c, beast::error_code ec) {
    if (ec) {
      open.remove(c);
      return;
    }
    Mode now;
    {
      std::lock_guard lock(mutex);
      requests.push_back(
          Request{std::string(c->request.method_string()), std::string(c->request.target()),
                  std::string(c->request["X-Torvex-Crash-Key"]),
                  std::string(c->request[http::field::content_type]), c->request.body()});
      now = mode;
    }
    arrived.notify_all();
    if (now == Mode::Hang) return;  // keep the connection, never answer
    if (now == Mode::Slow) {
      // The handler captures the timer to keep it alive. Destroying it would cancel the wait, and
      // since the error code is ignored the answer would then go out at once.
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(300));
      timer->async_wait([this, c, timer](beast::error_code) { answer(c, Mode::Accept); });
      return;
    }
    answer(c, now);
  }

  void answer(const std::shared_ptr<Connection>& c, Mode now) {
    // The response is stored in the connection because async_write refers to it until the handler
    // has run.
    c->response = {};
    c->response.version(11);
    c->response.result(now == Mode::Accept ? http::status::ok
                                           : http::status::internal_server_error);
    c->response.set(http::field::content_type, "application/json");
    c->response.body() = now == Mode::Accept ? "{}" : "{\"error\":\"down\"}";
    c->response.keep_alive(c->request.keep_alive());
    c->response.prepare_payload();
    http::async_write(c->stream, c->response, [this, c](beast::error_code ec, std::size_t) {
      if (ec || !c->response.keep_alive()) {
        open.remove(c);
        return;
      }
      read(c);
    });
  }
};

CrashReceiver::CrashReceiver(Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  // run() returns when it has no work left; this pending accept keeps it going.
  impl_->accept();
  // Back only once the thread runs: a death test forks right after, and a
  // thread still starting can hold the sanitizer's locks in the child.
  std::promise<void> running;
  asio::post(impl_->io, [&running] { running.set_value(); });
  impl_->thread = std::thread([this] { impl_->io.run(); });
  running.get_future().wait();
}

CrashReceiver::~CrashReceiver() {
  // The pending accept would otherwise keep run() going for ever. The join must come before impl_
  // is destroyed, as the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t CrashReceiver::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string CrashReceiver::endpoint(std::string_view key, std::string_view project) const {
  return fmt::format("http://{}@127.0.0.1:{}/{}", key, port(), project);
}

void CrashReceiver::set_mode(Mode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
}

std::vector<CrashReceiver::Request> CrashReceiver::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t CrashReceiver::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool CrashReceiver::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace torvex::diagnostics::testing
