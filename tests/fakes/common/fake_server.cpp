// The fake's network side; the only source of the fakes that includes Beast.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "tests/fakes/common/fake_server.h"

namespace torvex::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
// Makes each operation hand back its error code as the first part of a tuple, so the coroutines
// below branch on it instead of catching exceptions.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// One thread runs `io` and with it every connection, while test threads call in through
// FakeServer. The mutex guards what both sides touch. The options, TLS context and port are set
// before the thread starts and not changed afterwards, so they are read without it.
struct FakeServer::Impl {
  FakeOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  // Signalled when the log or `holds` may have grown; wait_requests and wait_held sleep on it.
  mutable std::condition_variable changed;
  std::vector<Rule> rules;                                 // guarded by mutex
  // Entry i counts the answers already taken from rules[i], so both vectors must grow, shrink and
  // be cleared together.
  std::vector<std::size_t> cursors;                        // per rule, guarded by mutex
  Handler handler;                                         // guarded by mutex
  std::vector<FakeRequest> log;                            // guarded by mutex
  // One timer for each answer now being held; release cancels them to let the answers go.
  std::vector<std::shared_ptr<asio::steady_timer>> holds;  // guarded by mutex
  std::vector<std::string> discard_prefixes;               // guarded by mutex
  std::vector<std::pair<std::string, SinkChooser>> sinks;  // guarded by mutex

  std::optional<Answer> pick(const FakeRequest& request);
  std::optional<Answer> take_partial_read(const FakeRequest& head);
  bool discards(const FakeRequest& head) const;
  SinkChooser sink_chooser(const FakeRequest& head) const;
  std::optional<Answer> handle(const FakeRequest& request);
  void record(FakeRequest request);
  Answer consume(std::size_t rule_index);  // with mutex held
  std::optional<std::pair<int, std::string>> control(const FakeRequest& request);
  void add_rules(std::vector<Rule> more);
  void release();
  void reset();
};

namespace {

bool rule_matches(const Rule& rule, const FakeRequest& request) {
  if (rule.method != request.method) return false;
  if (rule.path.ends_with('*'))
    return request.path.starts_with(std::string_view(rule.path).substr(0, rule.path.size() - 1));
  return rule.path == request.path;
}

template <typename Body>
FakeRequest convert_head(const bhttp::request<Body>& req) {
  FakeRequest out;
  out.method = std::string(req.method_string());
  std::string_view target = req.target();
  // Splits at the first "?": "/c/a?x=1" gives the path "/c/a" and the query "x=1".
  auto q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  for (const auto& field : req)
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

// Also called right after the head was read, when the body is still empty, to ask which rule or
// prefix applies.
FakeRequest convert(const bhttp::request<bhttp::string_body>& req) {
  FakeRequest out = convert_head(req);
  out.body = req.body();
  return out;
}

// Reads the rest of the request through a fixed buffer, keeping only the
// byte count and the SHA-256; nullopt when the connection failed.
template <typename Stream>
asio::awaitable<std::optional<FakeRequest>> read_discarding(
    Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::string_body>& head) {
  // Takes over the parsed head and changes how the body is delivered. Beast permits this only
  // while no body byte has been parsed, so it must come straight after the head was read.
  bhttp::request_parser<bhttp::buffer_body> parser(std::move(head));
  parser.body_limit(1ull << 40);
  // Each read fills what the buffer has room for: room for large reads.
  buffer.reserve(1 << 20);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  BodyDigest digest;
  std::vector<char> piece(256 * 1024);
  while (!parser.is_done()) {
    // The parser moves these on as it fills the piece, so they are set anew before each read.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    // need_buffer only says that the piece is full, which is the normal case in a large body.
    if (ec && ec != bhttp::error::need_buffer) co_return std::nullopt;
    // `size` now holds the room left over: 262144 offered with 62144 left means 200000 bytes
    // arrived.
    std::size_t got = piece.size() - parser.get().body().size;
    EVP_DigestUpdate(md.get(), piece.data(), got);
    digest.bytes += got;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), sum, &length);
  for (unsigned int i = 0; i < length; ++i) digest.sha256 += fmt::format("{:02x}", sum[i]);
  FakeRequest out = convert_head(parser.get());
  out.discarded = std::move(digest);
  co_return out;
}

// Ends the digest, so nothing may be added to `md` afterwards. SHA-256 gives 32 bytes, thus 64
// characters.
std::string hex_of(EVP_MD_CTX* md) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md, sum, &length);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", sum[i]);
  return out;
}

// A write may take only part of the data, so the rest is tried again. Zero counts as failure, or
// the loop could turn forever.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The outcome decides what serve does: go on to an answer, send 413, send 507, or drop the
// connection without a word because the peer is gone.
enum class Stored { done, too_large, unwritable, broken };

// Reads the rest of the request into the sink's file through a fixed
// buffer; a body over the bound stops at the bound, and a failed one leaves
// no file behind.
template <typename Stream>
asio::awaitable<Stored> read_storing(Stream& stream, beast::flat_buffer& buffer,
                                     bhttp::request_parser<bhttp::string_body>& head,
                                     const BodySink& sink, FakeRequest& out) {
  // An announced length over the bound is refused before any file is made. A chunked body
  // announces none and is stopped by the parser's limit below.
  if (auto announced = head.content_length(); announced && *announced > sink.max_bytes) {
    co_return Stored::too_large;
  }
  bhttp::request_parser<bhttp::buffer_body> parser(std::move(head));
  parser.body_limit(sink.max_bytes);
  // O_EXCL refuses a name that already exists. Such a file is left untouched, because the cleanup
  // in `fail` is reached only once this call has created one.
  int fd = ::open(sink.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) co_return Stored::unwritable;
  auto fail = [&](Stored why) {
    ::close(fd);
    ::unlink(sink.file.c_str());
    return why;
  };
  buffer.reserve(1 << 20);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  StoredBody stored{sink.file, 0, {}};
  std::vector<char> piece(256 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    // Has to be tested ahead of the general error check, or an oversized body would count as a
    // broken connection and get no 413.
    if (ec == bhttp::error::body_limit) co_return fail(Stored::too_large);
    if (ec && ec != bhttp::error::need_buffer) co_return fail(Stored::broken);
    std::size_t got = piece.size() - parser.get().body().size;
    EVP_DigestUpdate(md.get(), piece.data(), got);
    if (!write_all(fd, piece.data(), got)) co_return fail(Stored::unwritable);
    stored.bytes += got;
  }
  // The handler may commit the file at once: its bytes are on disk first.
  if (::fsync(fd) != 0) co_return fail(Stored::unwritable);
  ::close(fd);
  stored.sha256 = hex_of(md.get());
  // `out` is filled only here, so after any failure the caller's request is still empty and names
  // no stored file.
  out = convert_head(parser.get());
  out.stored = std::move(stored);
  co_return Stored::done;
}

// `length` is the whole body's size. It is announced even when write_answer will stop short, which
// is how a client gets to see a truncated download.
std::string head_of(const Answer& a, std::uint64_t length, bool keep_alive) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(a.status)));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, reason);
  for (const auto& [n, v] : a.headers) out += fmt::format("{}: {}\r\n", n, v);
  switch (a.framing) {
    case Framing::length:
      out += fmt::format("Content-Length: {}\r\n", length);
      break;
    case Framing::chunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::close:
      break;
  }
  // With neither a length nor chunks the end of the connection is the end of the body, so such an
  // answer says close whatever the client asked for.
  if (!keep_alive || a.framing == Framing::close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

template <typename Stream>
void close_stream(Stream& stream) {
  beast::error_code ec;
  // Works on the TCP socket beneath any TLS layer, so no TLS closing message is sent. Errors are
  // dropped, as the peer may have left already.
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(stream).socket().close(ec);
}

// Writes one answer; false when the connection must end after it.
template <typename Stream>
asio::awaitable<bool> write_answer(Stream& stream, const Answer& a, bool keep_alive) {
  // A file takes precedence over generated bytes, and those over the literal body.
  std::uint64_t length = a.file ? a.file->length : a.generated ? a.generated : a.body.size();
  int fd = -1;
  if (a.file) {
    // Opened before the head is sent, so a missing file ends the connection instead of following a
    // success status.
    fd = ::open(a.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return false;
  }
  // Closes the file on every way out, also when the coroutine is destroyed while it waits for the
  // peer.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  std::string head = head_of(a, length, keep_alive);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
  if (ec) co_return false;
  // The smaller bound wins: a body of 1000 with a cut at 400 and a stall at 100 sends 100 bytes
  // and then stalls.
  std::uint64_t limit = a.cut_after ? std::min(*a.cut_after, length) : length;
  if (a.stall_after) limit = std::min(*a.stall_after, limit);
  std::string piece;
  constexpr std::size_t kPiece = 256 * 1024;
  for (std::uint64_t offset = 0; offset < limit;) {
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - offset));
    piece.clear();
    // Each piece is a chunk of its own, led by its size in hex; a full piece of 262144 bytes
    // starts with "40000".
    if (a.framing == Framing::chunked) piece = fmt::format("{:x}\r\n", size);
    std::size_t at = piece.size();
    piece.resize(at + size);
    if (a.file) {
      for (std::size_t done = 0; done < size;) {
        // Three parts make up the position: where the range starts in the file, the bytes sent
        // before this piece, and what earlier reads put into it.
        ssize_t n = ::pread(fd, piece.data() + at + done, size - done,
                            static_cast<off_t>(a.file->offset + offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) co_return false;  // the file shrank under us
        done += static_cast<std::size_t>(n);
      }
    } else if (a.generated) {
      pattern_fill(offset, std::span<char>(piece.data() + at, size));
    } else {
      std::copy_n(a.body.data() + offset, size, piece.data() + at);
    }
    if (a.framing == Framing::chunked) piece += "\r\n";
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(piece), kNoThrow);
    if (wec) co_return false;
    offset += size;
  }
  if (a.stall_after) {
    // Headers and maybe some bytes out, then nothing until the server stops.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(kNoThrow);
    co_return false;
  }
  // Ends the connection even when the cut lies past the end. A chunked body then lacks its final
  // zero chunk, which tells the client that it is incomplete.
  if (a.cut_after) co_return false;
  if (a.framing == Framing::chunked) {
    auto [cec, cn] =
        co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), kNoThrow);
    if (cec) co_return false;
  }
  co_return keep_alive&& a.framing != Framing::close;
}

// Each pass of the loop handles one request: read the head, choose from it how the body is read,
// find an answer, wait if it says so, and write. It runs on the server's thread and takes the
// mutex only through Impl's methods or for a moment, never across a co_await, since waiting with
// it would block every other connection.
template <typename Stream>
asio::awaitable<void> serve(FakeServer::Impl* impl, Stream stream) {
  // Lives outside the loop because a read may already have taken in the start of the next request.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(impl->options.body_limit);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, kNoThrow);
    if (hec) co_return;
    // Has to be asked before the body is read, because such an answer acts while the body is still
    // arriving.
    if (auto partial = impl->take_partial_read(convert(parser.get()))) {
      // A stall takes precedence over a cut. The limit is a minimum, as one read may bring in more
      // than was still wanted.
      std::uint64_t limit = partial->read_stall_after.value_or(partial->read_cut_after.value_or(0));
      while (!parser.is_done() && parser.get().body().size() < limit) {
        auto [rec, rn] = co_await bhttp::async_read_some(stream, buffer, parser, kNoThrow);
        if (rec) break;
      }
      // These requests never reach pick, which logs the others, so they are logged here with the
      // part of the body that was read.
      impl->record(convert(parser.get()));
      if (partial->read_stall_after) {
        // Reads nothing more: the peer's sends fill the socket buffers and stop.
        asio::steady_timer forever(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::max());
        co_await forever.async_wait(kNoThrow);
      }
      close_stream(stream);
      co_return;
    }
    // Noted now, because storing or discarding the body moves the parser's content away.
    bool keep_alive = parser.get().keep_alive();
    // Refuses a body without reading it; the connection cannot go on.
    auto refuse = [&](Answer a) -> asio::awaitable<void> {
      // Passing false to write_answer announces the close. On an open connection the unread body
      // would be taken for the next request.
      a.framing = Framing::length;
      co_await write_answer(stream, a, false);
      close_stream(stream);
    };
    auto too_large = [] { return Answer{413, {}, "the body is too large"}; };
    FakeRequest request;
    // Asked before the sinks, so a path that matches both kinds of prefix is discarded and not
    // stored.
    if (impl->discards(convert(parser.get()))) {
      auto read = co_await read_discarding(stream, buffer, parser);
      if (!read) co_return;
      request = std::move(*read);
    } else if (auto choose = impl->sink_chooser(convert(parser.get()))) {
      // The chooser sees only the head. It can therefore turn a request down, with an answer of
      // its own, before any of the body is read or any file is made.
      auto sink = choose(convert(parser.get()));
      if (!sink) {
        co_await refuse(std::move(sink.error()));
        co_return;
      }
      switch (co_await read_storing(stream, buffer, parser, *sink, request)) {
        case Stored::done:
          break;
        case Stored::too_large:
          co_await refuse(too_large());
          co_return;
        case Stored::unwritable:
          co_await refuse(Answer{507, {}, "the body cannot be stored"});
          co_return;
        case Stored::broken:
          co_return;
      }
    } else {
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
      if (ec == bhttp::error::body_limit) {
        co_await refuse(too_large());
        co_return;
      }
      if (ec) co_return;
      keep_alive = parser.get().keep_alive();
      request = convert(parser.get());
    }
    // A stored body the handler did not take is not kept.
    struct Leftover {
      // Runs at the end of the pass, after the answer was written, and on every early return. A
      // handler that wants the file must have moved it by then; unlinking the old name then finds
      // nothing.
      std::string file;
      ~Leftover() {
        if (!file.empty()) ::unlink(file.c_str());
      }
    } leftover{request.stored ? request.stored->file : std::string()};

    Answer answer;
    // Controls come first, so a scripted rule cannot hide them; rules and the handler follow in
    // pick, and what neither answers gets 404.
    if (auto control = impl->control(request)) {
      answer.status = control->first;
      answer.headers = {{"Content-Type", control->first == 200 && request.path == "/__fake/log"
                                             ? "application/x-ndjson"
                                             : "text/plain; charset=utf-8"}};
      answer.body = std::move(control->second);
    } else if (auto picked = impl->pick(request)) {
      answer = std::move(*picked);
    } else {
      answer.status = 404;
      answer.body = "no answer scripted";
    }

    if (answer.silent) {
      // Never answers: the connection stays open until the server stops.
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
      co_await forever.async_wait(kNoThrow);
      co_return;
    }
    if (answer.hold) {
      // A timer that never expires serves as a gate: cancelling it ends the wait, and the error
      // this gives is ignored.
      auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(impl->mutex);
        impl->holds.push_back(gate);
      }
      impl->changed.notify_all();
      co_await gate->async_wait(kNoThrow);
    }
    // Counted from the release when the answer was also held.
    if (answer.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
      co_await timer.async_wait(kNoThrow);
    }
    // The scripted answer supplied only the timing. The handler runs after the wait, so it sees
    // the state as it is then, and a hold or delay in its own answer is not carried out.
    if (answer.then_handler) {
      auto handled = impl->handle(request);
      answer = handled ? std::move(*handled) : Answer{404, {}, "no answer scripted"};
    }
    if (!co_await write_answer(stream, answer, keep_alive)) {
      close_stream(stream);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(FakeServer::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(kNoThrow);
    if (ec) {
      // The destructor closes the acceptor, which ends the loop; after any other error it goes on
      // accepting.
      if (!impl->acceptor.is_open()) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true));
    if (impl->tls) {
      // The handshake runs in the connection's own coroutine, so a slow client does not keep
      // others from being accepted. The lambda captures nothing and takes parameters, because
      // those are kept in the coroutine's frame while captures would be gone with the lambda.
      auto run = [](FakeServer::Impl* impl, tcp::socket s) -> asio::awaitable<void> {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *impl->tls);
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
        if (hec) co_return;  // the client refused the certificate
        co_await serve(impl, std::move(stream));
      };
      asio::co_spawn(impl->io, run(impl, std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(impl->io, serve(impl, beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }
}

}  // namespace

std::optional<Answer> FakeServer::Impl::pick(const FakeRequest& request) {
  Handler fallback;
  {
    std::lock_guard lock(mutex);
    // Logged before an answer is sought, so a request that is held or never answered can still be
    // waited for.
    if (options.controls && !request.path.starts_with("/__fake/")) log.push_back(request);
    changed.notify_all();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      Rule& rule = rules[i];
      if (!rule_matches(rule, request) || rule.answers.empty())
        continue;  // answers nothing: as if unscripted
      return consume(i);
    }
    fallback = handler;
  }
  // Called on a copy and without the mutex, so a handler may itself call the server's methods that
  // lock it.
  if (fallback) return fallback(request);
  return std::nullopt;
}

// The second step of a then_handler answer. It passes over rules and log, since pick already used
// both for this request.
std::optional<Answer> FakeServer::Impl::handle(const FakeRequest& request) {
  Handler model;
  {
    std::lock_guard lock(mutex);
    model = handler;
  }
  if (model) return model(request);
  return std::nullopt;
}

// The rule must have at least one answer, which both callers check. With answers A and B a sticky
// rule gives A, B, B and so on; any other is removed after B, and the next request falls to a
// later rule or the handler.
Answer FakeServer::Impl::consume(std::size_t rule_index) {
  Rule& rule = rules[rule_index];
  std::size_t& cursor = cursors[rule_index];
  // Copied, because the erase below destroys the rule it comes from.
  Answer a = rule.answers[std::min(cursor, rule.answers.size() - 1)];
  ++cursor;
  if (cursor >= rule.answers.size() && !rule.sticky) {
    rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(rule_index));
    cursors.erase(cursors.begin() + static_cast<std::ptrdiff_t>(rule_index));
  }
  return a;
}

// The first rule for the request's method and path decides, as in pick; its
// next answer is taken only when it reads the body partly.
std::optional<Answer> FakeServer::Impl::take_partial_read(const FakeRequest& head) {
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (!rule_matches(rule, head) || rule.answers.empty()) continue;
    const Answer& next = rule.answers[std::min(cursors[i], rule.answers.size() - 1)];
    // Returns without moving the cursor, so pick finds this same answer once the body has been
    // read.
    if (!next.read_stall_after && !next.read_cut_after) return std::nullopt;
    return consume(i);
  }
  return std::nullopt;
}

// The first registered prefix that fits wins. The chooser is returned as a copy, so serve can run
// it without the mutex.
SinkChooser FakeServer::Impl::sink_chooser(const FakeRequest& head) const {
  std::lock_guard lock(mutex);
  for (const auto& [prefix, choose] : sinks) {
    if (head.path.starts_with(prefix)) return choose;
  }
  return nullptr;
}

bool FakeServer::Impl::discards(const FakeRequest& head) const {
  std::lock_guard lock(mutex);
  return std::ranges::any_of(discard_prefixes,
                             [&](const std::string& p) { return head.path.starts_with(p); });
}

void FakeServer::Impl::record(FakeRequest request) {
  if (!options.controls) return;
  {
    std::lock_guard lock(mutex);
    log.push_back(std::move(request));
  }
  changed.notify_all();
}

std::optional<std::pair<int, std::string>> FakeServer::Impl::control(const FakeRequest& request) {
  // With controls off these paths are ordinary ones, left to the rules and the handler.
  if (!options.controls) return std::nullopt;
  const std::string& p = request.path;
  if (p == "/__fake/script" && request.method == "POST") {
    auto parsed = parse_script(request.body);
    // A script that cannot be parsed adds no rule at all, and the parser's message goes back as
    // the body.
    if (!parsed) return std::pair{400, parsed.error()};
    add_rules(std::move(*parsed));
    return std::pair{200, std::string("ok")};
  }
  if (p == "/__fake/release" && request.method == "POST") {
    release();
    return std::pair{200, std::string("ok")};
  }
  if (p == "/__fake/reset" && request.method == "POST") {
    reset();
    return std::pair{200, std::string("ok")};
  }
  if (p == "/__fake/log" && request.method == "GET") {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& r : log) out += log_line(r) + "\n";
    return std::pair{200, std::move(out)};
  }
  return std::nullopt;
}

void FakeServer::Impl::add_rules(std::vector<Rule> more) {
  // One lock for the whole set, so no request meets half of a script.
  std::lock_guard lock(mutex);
  for (auto& r : more) {
    rules.push_back(std::move(r));
    cursors.push_back(0);
  }
}

void FakeServer::Impl::release() {
  std::vector<std::shared_ptr<asio::steady_timer>> gates;
  {
    std::lock_guard lock(mutex);
    // Emptying the list here makes held() drop to zero at once, perhaps before the answers are
    // sent. The cancel is posted to the thread that registered the gates, so it cannot run between
    // a gate's registration and the start of its wait.
    gates.swap(holds);
  }
  changed.notify_all();
  // Timers belong to the server's thread.
  asio::post(io, [gates = std::move(gates)] {
    for (auto& g : gates) g->cancel();
  });
}

// Clears what a test scripted and what was logged. The handler, the discard prefixes and the sinks
// stay, as they are part of the server's setup.
void FakeServer::Impl::reset() {
  {
    std::lock_guard lock(mutex);
    rules.clear();
    cursors.clear();
    log.clear();
  }
  // Outside the block above, because release locks the same mutex.
  release();
}

FakeServer::FakeServer(FakeOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  // TLS needs both files; with only one of them the server speaks plain HTTP.
  if (!options.tls_cert.empty() && !options.tls_key.empty()) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    impl_->tls->use_certificate_chain_file(options.tls_cert, ec);
    if (!ec) impl_->tls->use_private_key_file(options.tls_key, asio::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("fake server: cannot load the TLS files: " + ec.message());
  }
  auto listen = [&](std::uint16_t port) {
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    // A failed bind leaves the acceptor open, and it must be closed before the second try can open
    // it.
    if (impl_->acceptor.is_open()) impl_->acceptor.close(ec);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  beast::error_code ec = listen(options.port);
  // A wanted port that is taken is replaced by one the system picks, so callers must ask port()
  // and not rely on the option.
  if (ec && options.port != 0) ec = listen(0);
  if (ec) throw std::runtime_error("fake server: cannot listen on 127.0.0.1: " + ec.message());
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
  // Started last, when all it reads is in place. The socket already listens, so a client may
  // connect as soon as the constructor returns.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeServer::~FakeServer() {
  // Posted, because the acceptor is used on the server's thread. Stopping makes run() return even
  // with connections still waiting, so the join does not hang on a stalled or held answer.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->io.stop();
  });
  impl_->thread.join();
  // The io_context, destroyed last with the impl, ends the coroutines still
  // pending and closes their sockets.
}

std::uint16_t FakeServer::port() const { return impl_->port; }

std::string FakeServer::url(std::string_view target) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", impl_->port, target);
}

void FakeServer::script(Rule rule) {
  std::vector<Rule> one;
  one.push_back(std::move(rule));
  impl_->add_rules(std::move(one));
}

// On a parse error nothing is added and the message is returned.
std::expected<void, std::string> FakeServer::script(std::string_view json) {
  auto parsed = parse_script(json);
  if (!parsed) return std::unexpected(parsed.error());
  impl_->add_rules(std::move(*parsed));
  return {};
}

// Takes effect from the next lookup; a call already under way keeps the copy it made.
void FakeServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void FakeServer::discard_bodies(std::string prefix) {
  std::lock_guard lock(impl_->mutex);
  impl_->discard_prefixes.push_back(std::move(prefix));
}

void FakeServer::store_bodies(std::string prefix, SinkChooser choose) {
  std::lock_guard lock(impl_->mutex);
  impl_->sinks.emplace_back(std::move(prefix), std::move(choose));
}

void FakeServer::release() { impl_->release(); }

std::size_t FakeServer::held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->holds.size();
}

// The condition is checked under the mutex before sleeping, so an answer held before the call
// counts too. False means the time ran out.
bool FakeServer::wait_held(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->holds.size() >= count; });
}

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// With controls off nothing is logged, so waiting for one or more requests then runs to the
// timeout.
bool FakeServer::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

std::string FakeServer::log_jsonl() const {
  std::lock_guard lock(impl_->mutex);
  std::string out;
  for (const auto& r : impl_->log) out += log_line(r) + "\n";
  return out;
}

void FakeServer::reset() { impl_->reset(); }

}  // namespace torvex::fakes
