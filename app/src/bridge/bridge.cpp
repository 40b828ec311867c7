#include "app/src/bridge/bridge.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <cerrno>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/src/bridge/asset_file_body.h"
#include "app/src/bridge/embedded.h"
#include "app/src/bridge/http_range.h"
#include "app/src/bridge/request_screen.h"
#include "app/src/bridge/request_target.h"
#include "app/src/bridge/runtime_impl.h"
#include "app/src/bridge/shell_script.h"
#include "app/src/bridge/token.h"
#include "app/src/dispatch/dispatcher.h"
#include "app/src/dispatch/headers.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/utf8.h"
#include "core/src/json/writer.h"
#include "core/src/log/log.h"

namespace torvex::bridge {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::bridge";
// A ranged answer carries at most this much; players ask again for the rest.
constexpr std::uint64_t kMaxRangeChunk = 8 * 1024 * 1024;
// Past this many open connections (events sockets included) new ones are
// closed at once, so a flood cannot use up the process's descriptors.
constexpr std::size_t kMaxConnections = 256;
// Bodies from this size up are given back to the system after their burst.
constexpr std::uint64_t kTrimAfterBody = 256 * 1024;
// What a refused client may still send before its connection is closed.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kMaxDrain = 1024 * 1024;
// Out of descriptors, accepting again at once only spins.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

using Request = http::request<RequestBody>;

class WsSession;

// The asset token of one page.
struct AssetGrant {
  std::string token;
  // Named by one of the page's events sockets: the page lives while one of
  // them is open.
  bool bound = false;
  std::vector<std::weak_ptr<WsSession>> sockets;
};

}  // namespace

struct Bridge::Shared {
  BridgeOptions options;
  std::uint16_t port = 0;
  std::string origin;  // http://127.0.0.1:PORT
  std::string csp;
  Runtime* runtime = nullptr;
  // The acceptor, its retry timer and flag live on one strand.
  std::optional<net::any_io_executor> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_retry;
  bool accept_failing = false;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> http_sessions{0};  // connections not yet (or never) events sockets
  // A large request body was held since the allocator last gave memory back.
  std::atomic<bool> trim_wanted{false};

  mutable std::mutex mutex;
  std::list<std::weak_ptr<WsSession>> sockets;  // guarded by mutex
  std::map<std::string, ShellAction> actions;   // guarded by mutex
  std::map<std::string, Service> services;      // guarded by mutex
  // The pages' asset tokens (good for /asset only), the most recently
  // served or used first; guarded by mutex.
  std::list<AssetGrant> asset_grants;
  // Launch codes not yet used, with when each runs out; guarded by mutex.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> launch_codes;
  bool stopped = false;  // guarded by mutex
};

namespace {

std::string issue_code(Bridge::Shared& shared) {
  // The token's generator: the same random source, and the same length.
  auto code = generate_token();
  if (!code) return {};
  auto now = shared.options.clock->now_steady();
  std::lock_guard lock(shared.mutex);
  std::erase_if(shared.launch_codes, [now](const auto& c) { return c.second <= now; });
  shared.launch_codes.emplace_back(*code, now + kLaunchCodeLife);
  return *code;
}

// Forgets the asset tokens of pages that are gone: named by an events
// socket once, none of whose sockets is open now. With the mutex held.
void drop_gone_pages(Bridge::Shared& shared) {
  std::erase_if(shared.asset_grants, [](AssetGrant& grant) {
    std::erase_if(grant.sockets, [](const auto& w) { return w.expired(); });
    return grant.bound && grant.sockets.empty();
  });
}

std::expected<std::string, std::string> grant_asset_token(Bridge::Shared& shared) {
  auto token = generate_token();
  if (!token) return token;
  std::lock_guard lock(shared.mutex);
  drop_gone_pages(shared);
  shared.asset_grants.push_front(AssetGrant{*token, false, {}});
  // A page that never opens an events socket cannot say it is gone: past
  // the bound, the one served or used longest ago loses its token.
  std::size_t unbound = 0;
  std::erase_if(shared.asset_grants, [&unbound](const AssetGrant& grant) {
    return !grant.bound && ++unbound > kMaxUnboundAssetTokens;
  });
  return token;
}

bool is_asset_token(Bridge::Shared& shared, std::string_view given) {
  std::lock_guard lock(shared.mutex);
  drop_gone_pages(shared);
  auto& grants = shared.asset_grants;
  auto it = std::find_if(grants.begin(), grants.end(),
                         [given](const AssetGrant& g) { return token_matches(g.token, given); });
  if (it == grants.end()) return false;
  grants.splice(grants.begin(), grants, it);
  return true;
}

bool looks_like_token(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The page's events socket names its asset token: the token lasts as long
// as the page's sockets. With the mutex held.
void bind_asset_token(Bridge::Shared& shared, std::string_view given,
                      const std::shared_ptr<WsSession>& socket) {
  drop_gone_pages(shared);
  auto& grants = shared.asset_grants;
  auto it = std::find_if(grants.begin(), grants.end(),
                         [given](const AssetGrant& g) { return token_matches(g.token, given); });
  if (it == grants.end()) {
    // A page whose only socket dropped comes back with the token it still
    // puts in its media addresses. It holds the bridge token, which could
    // have any number of asset tokens made: taking this one back gives it
    // nothing more.
    if (!looks_like_token(given)) return;
    grants.push_front(AssetGrant{std::string(given), true, {}});
    it = grants.begin();
  }
  it->bound = true;
  it->sockets.push_back(socket);
}

// Holds one of the open-connection places until the connection ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<Bridge::Shared> shared) : shared_(std::move(shared)) {}
  ~ConnectionSlot() { shared_->connections.fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<Bridge::Shared> shared_;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

http::response<http::string_body> text_response(
    http::status status, unsigned version, std::string body,
    std::string_view type = "text/plain; charset=utf-8") {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::shared_ptr<ConnectionSlot> slot)
      : ws_(std::move(socket)), slot_(std::move(slot)) {}

  /// Completes the handshake. Messages sent before it is done wait in the
  /// queue, so a socket listed for broadcasts misses nothing.
  template <typename R>
  void accept(const R& req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The interface sends nothing on this socket; a client that does is
    // not given room for a large message.
    ws_.read_message_max(4096);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->queue_.clear();
        return;
      }
      self->open_ = true;
      if (!self->queue_.empty()) self->write_next();
      self->read();
    });
  }

  void send(std::shared_ptr<const std::string> text) {
    net::post(ws_.get_executor(), [self = shared_from_this(), text] {
      self->queue_.push_back(text);
      if (self->open_ && self->queue_.size() == 1) self->write_next();
    });
  }

  void close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  void read() {
    // The interface sends nothing; reading notices the close.
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->in_.clear();
      self->read();
    });
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->queue_.clear();
                        return;
                      }
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write_next();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> queue_;  // strand only
  bool open_ = false;                                     // strand only
  std::shared_ptr<ConnectionSlot> slot_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<Bridge::Shared> shared,
              std::shared_ptr<ConnectionSlot> slot)
      : stream_(std::move(socket)), shared_(std::move(shared)), slot_(std::move(slot)) {
    shared_->http_sessions.fetch_add(1);
  }

  ~HttpSession() {
    // The allocator keeps freed request bodies for reuse; once a burst of
    // them is over (no request connection left), that memory goes back.
    if (shared_->http_sessions.fetch_sub(1) == 1 && shared_->trim_wanted.exchange(false)) {
      ::malloc_trim(0);
    }
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

 private:
  void read_header() {
    parser_.emplace();
    // The header decides the body's limit (on_header); until then the
    // largest, so the parser itself does not refuse a raw body's length.
    limit_parser(*parser_, kMaxRawBody);
    stream_.expires_after(shared_->options.head_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) return refuse_read(ec);
    auto& req = parser_->get();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    Screening rules{
        shared_->port, shared_->options.token, kMaxBody,
        [shared = shared_.get()](std::string_view given) { return is_asset_token(*shared, given); },
        kMaxRawBody};
    if (auto refusal = screen_header(*parser_, rules)) {
      return reject(refusal->status, std::string(refusal->text));
    }
    // A chunked body is held to the same limit as it arrives.
    parser_->body_limit(body_limit_for(*parser_, rules));
    if (parser_->is_done()) return route(parser_->release());
    auto expect = req[http::field::expect];
    if (iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
      // The client holds the body back until told to go on.
      auto go_on =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      return http::async_write(
          stream_, *go_on, [self = shared_from_this(), go_on](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->read_body();
          });
    }
    read_body();
  }

  void read_body() {
    auto declared = parser_->content_length();
    if (!declared || *declared > kTrimAfterBody) shared_->trim_wanted = true;
    // Each read takes what the buffer has room for: without the room, a
    // large body arrives 512 bytes at a time.
    if (declared && *declared > kTrimAfterBody) buffer_.reserve(kHeaderLimit);
    read_body_some();
  }

  // The timeout restarts with every read that brings bytes.
  void read_body_some() {
    stream_.expires_after(shared_->options.idle_timeout);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec || self->parser_->is_done()) return self->on_body(ec);
                            self->read_body_some();
                          });
  }

  void on_body(beast::error_code ec) {
    if (ec) return refuse_read(ec);
    route(parser_->release());
  }

  void refuse_read(beast::error_code ec) {
    auto refusal = refusal_for(ec);
    if (!refusal) return close();
    reject(refusal->status, std::string(refusal->text));
  }

  void route(Request req) {
    // What was parsed is no longer needed: an idle keep-alive connection
    // holds no request-sized buffer.
    parser_.reset();
    buffer_.shrink_to_fit();
    auto target = split_target(std::string_view(req.target().data(), req.target().size()));
    auto kind = route_of(target.path);
    if (takes_body(kind) && req.method() != http::verb::post) return reply_method_not_allowed();
    switch (kind) {
      case Route::Ipc:
        return command(std::move(req), target.path.substr(5));
      case Route::Shell:
        return shell_action(req, target.path.substr(7), target.query);
      case Route::Service:
        return service(req, target.path.substr(9));
      case Route::Launch:
        if (req.method() != http::verb::get) return reply_method_not_allowed();
        return launch(req);
      case Route::LaunchCode:
        if (req.method() != http::verb::post) return reply_method_not_allowed();
        return trade_launch_code(req);
      case Route::AssetToken:
        if (req.method() != http::verb::get) return reply_method_not_allowed();
        return asset_token();
      case Route::Events:
        if (!websocket::is_upgrade(req)) {
          return send(text_response(http::status::bad_request, version_, "websocket expected"));
        }
        return upgrade(std::move(req), query_param(target.query, "asset"));
      default:
        break;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return reply_method_not_allowed();
    }
    if (kind == Route::Asset) return asset(req, target.query);
    return interface_file(req, target.path);
  }

  void launch(const Request& req) {
    // A page of another site may send a browser here too: the signed-in
    // interface is opened only by the browser itself (its command line, the
    // address bar) or by the interface.
    auto site = req["Sec-Fetch-Site"];
    std::string_view from(site.data(), site.size());
    if (!from.empty() && from != "none" && from != "same-origin") {
      return send(text_response(http::status::forbidden, version_, "forbidden"));
    }
    auto code = issue_code(*shared_);
    if (code.empty()) {
      return send(text_response(http::status::internal_server_error, version_, "no launch code"));
    }
    auto res = text_response(http::status::see_other, version_, "");
    res.set(http::field::location, "/#code=" + code);
    send(std::move(res));
  }

  void trade_launch_code(const Request& req) {
    auto given = req["X-Launch-Code"];
    std::string_view code(given.data(), given.size());
    bool good = false;
    {
      auto now = shared_->options.clock->now_steady();
      std::lock_guard lock(shared_->mutex);
      auto& codes = shared_->launch_codes;
      std::erase_if(codes, [now](const auto& c) { return c.second <= now; });
      auto it = std::find_if(codes.begin(), codes.end(),
                             [code](const auto& c) { return token_matches(c.first, code); });
      if (it != codes.end()) {
        codes.erase(it);
        good = true;
      }
    }
    if (!good) return reject(http::status::unauthorized, "unauthorized");
    send(text_response(http::status::ok, version_, shared_->options.token));
  }

  void reply_method_not_allowed() {
    send(text_response(http::status::method_not_allowed, version_, "method not allowed"));
  }

  void command(Request req, std::string_view encoded_name) {
    dispatch::Headers headers;
    for (const auto& field : req) {
      std::string_view name(field.name_string().data(), field.name_string().size());
      // Only the commands' own x- headers pass: Authorization must not reach
      // a command body.
      if (name.size() > 2 && iequals(name.substr(0, 2), "x-")) {
        headers.emplace_back(std::string(name),
                             std::string(field.value().data(), field.value().size()));
      }
    }
    auto type = req[http::field::content_type];
    std::string_view content_type(type.data(), type.size());
    std::variant<json::Value, dispatch::RawBody> payload;
    if (content_type.starts_with("application/octet-stream")) {
      payload = std::move(req.body());
    } else {
      auto value = json_body(req);
      if (!value) return;
      payload = std::move(*value);
    }
    auto reply = reply_channel();
    dispatch::Request request{dispatch::percent_decode(encoded_name), std::move(payload),
                              std::move(headers), reply};
    if (!shared_->options.on_command) {
      reply.reject(dispatch::not_found_text(request.name));
      return;
    }
    try {
      shared_->options.on_command(std::move(request));
    } catch (...) {
      reply.reject("command could not be delivered");
    }
  }

  void shell_action(const Request& req, std::string_view name, std::string_view query) {
    ShellAction action;
    {
      std::lock_guard lock(shared_->mutex);
      auto it = shared_->actions.find(std::string(name));
      if (it != shared_->actions.end()) action = it->second;
    }
    if (!action) {
      return send(text_response(http::status::not_found, version_, "unknown shell action"));
    }
    std::string_view body(reinterpret_cast<const char*>(req.body().data()), req.body().size());
    auto outcome = action(body, query);
    if (outcome.ok) {
      send(text_response(http::status::ok, version_, std::move(outcome.body), "application/json"));
    } else {
      send(text_response(http::status::bad_request, version_, std::move(outcome.body)));
    }
  }

  // Answers through the session that asked: 200 with the JSON result, 400
  // with the error text.
  dispatch::Reply reply_channel() {
    auto self = shared_from_this();
    return dispatch::Reply([self](dispatch::Outcome outcome) {
      net::post(self->stream_.get_executor(), [self, outcome = std::move(outcome)]() mutable {
        if (outcome.ok) {
          self->send(text_response(http::status::ok, self->version_, std::move(outcome.body),
                                   "application/json"));
        } else {
          self->send(
              text_response(http::status::bad_request, self->version_, std::move(outcome.body)));
        }
      });
    });
  }

  // The JSON argument object (an empty body is {}); on a parse error the 400
  // is sent and nothing is returned.
  std::optional<json::Value> json_body(const Request& req) {
    std::string_view text(reinterpret_cast<const char*>(req.body().data()), req.body().size());
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) text = "{}";
    auto value = json::parse(text);
    if (!value) {
      send(text_response(http::status::bad_request, version_,
                         "invalid JSON body: " + value.error()));
      return std::nullopt;
    }
    return std::move(*value);
  }

  void service(const Request& req, std::string_view encoded_name) {
    auto name = dispatch::percent_decode(encoded_name);
    Service call;
    {
      std::lock_guard lock(shared_->mutex);
      auto it = shared_->services.find(name);
      if (it != shared_->services.end()) call = it->second;
    }
    if (!call) {
      return send(text_response(http::status::bad_request, version_,
                                fmt::format("unknown service `{}`", name)));
    }
    auto args = json_body(req);
    if (!args) return;
    auto reply = reply_channel();
    try {
      call(*args, reply);
    } catch (...) {
      reply.reject(fmt::format("service `{}` failed", name));
    }
  }

  void asset_token() {
    auto token = grant_asset_token(*shared_);
    if (!token) {
      return send(text_response(http::status::internal_server_error, version_, "no asset token"));
    }
    send(text_response(http::status::ok, version_, std::move(*token)));
  }

  // `asset`: the asset token the page puts in its media addresses.
  void upgrade(Request req, std::optional<std::string> asset) {
    stream_.expires_never();
    auto ws = std::make_shared<WsSession>(stream_.release_socket(), slot_);
    {
      // Listed before the handshake ends: once the client sees the upgrade,
      // every later broadcast reaches it.
      std::lock_guard lock(shared_->mutex);
      if (shared_->stopped) return ws->close();
      shared_->sockets.remove_if([](const std::weak_ptr<WsSession>& w) { return w.expired(); });
      shared_->sockets.push_back(ws);
      if (asset) bind_asset_token(*shared_, *asset, ws);
    }
    ws->accept(req);
  }

  void asset(const Request& req, std::string_view query) {
    auto path = query_param(query, "path");
    std::filesystem::path resolved;
    auto verdict = path && shared_->options.scope
                       ? shared_->options.scope->check(std::filesystem::path(*path), &resolved)
                       : AssetVerdict::Outside;
    if (verdict == AssetVerdict::Outside) {
      return send(text_response(http::status::forbidden, version_, "forbidden"));
    }
    if (verdict == AssetVerdict::Missing) {
      return send(text_response(http::status::not_found, version_, "not found"));
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(resolved, ec);
    if (ec) return send(text_response(http::status::not_found, version_, "not found"));
    auto range_header = req[http::field::range];
    auto range = parse_range(std::string_view(range_header.data(), range_header.size()), size);
    auto type = media_type(resolved);
    if (range.kind == RangeKind::Unsatisfiable) {
      auto res = text_response(http::status::range_not_satisfiable, version_, "");
      res.set(http::field::content_range, fmt::format("bytes */{}", size));
      return send(std::move(res));
    }
    if (range.kind == RangeKind::None) {
      AssetFileBody::value_type file;
      if (!file.open(resolved)) {
        return send(text_response(http::status::not_found, version_, "not found"));
      }
      if (req.method() == http::verb::head) {
        http::response<http::empty_body> head{http::status::ok, version_};
        head.set(http::field::content_type, type);
        head.set(http::field::accept_ranges, "bytes");
        head.content_length(size);
        return send(std::move(head));
      }
      http::response<AssetFileBody> res{http::status::ok, version_};
      res.set(http::field::content_type, type);
      res.set(http::field::accept_ranges, "bytes");
      res.set(http::field::cache_control, "no-store");
      res.body() = std::move(file);
      res.prepare_payload();
      return send(std::move(res));
    }
    auto r = range.range;
    if (r.length() > kMaxRangeChunk) r.last = r.first + kMaxRangeChunk - 1;
    std::string bytes(static_cast<std::size_t>(r.length()), '\0');
    std::ifstream in(resolved, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(r.first));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::uint64_t>(in.gcount()) != r.length()) {
      return send(text_response(http::status::not_found, version_, "not found"));
    }
    auto res = text_response(http::status::partial_content, version_, std::move(bytes), type);
    res.set(http::field::accept_ranges, "bytes");
    res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", r.first, r.last, size));
    if (req.method() == http::verb::head) res.body().clear();
    send(std::move(res));
  }

  static std::string media_type(const std::filesystem::path& p) {
    auto ext = p.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".webp") return "image/webp";
    if (ext == ".json") return "application/json";
    if (ext == ".wav") return "audio/wav";
    if (ext == ".m4a") return "audio/mp4";
    return "application/octet-stream";
  }

  void interface_file(const Request& req, std::string_view path) {
    if (path == "/__shell.js") {
      auto res = text_response(http::status::ok, version_, std::string(shell_script()),
                               "text/javascript; charset=utf-8");
      if (req.method() == http::verb::head) res.body().clear();
      return send(std::move(res));
    }
    std::string wanted = path == "/" ? std::string("/index.html") : percent_decode_bytes(path);
    const EmbeddedFile* file = find_embedded(wanted);
    // Routes of the single-page interface are its entry page.
    if (!file) file = find_embedded("/index.html");
    if (!file) return send(text_response(http::status::not_found, version_, "not found"));
    auto accept = req[http::field::accept_encoding];
    bool brotli =
        std::string_view(accept.data(), accept.size()).find("br") != std::string_view::npos;
    std::string body;
    if (brotli) {
      body.assign(reinterpret_cast<const char*>(file->brotli.data()), file->brotli.size());
    } else {
      auto plain = decompress(*file);
      if (!plain) {
        return send(text_response(http::status::internal_server_error, version_, "damaged"));
      }
      body = std::move(*plain);
    }
    auto res = text_response(http::status::ok, version_, std::move(body), file->content_type);
    if (brotli) res.set(http::field::content_encoding, "br");
    res.set(http::field::vary, "Accept-Encoding");
    res.set("Content-Security-Policy", shared_->csp);
    res.set("X-Content-Type-Options", "nosniff");
    if (req.method() == http::verb::head) {
      auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    send(std::move(res));
  }

  template <typename Response>
  void send(Response&& res) {
    res.keep_alive(keep_alive_);
    res.version(version_);
    write_some(std::make_shared<http::message_generator>(std::move(res)));
  }

  // One piece at a time, so the timeout restarts with every write that
  // moves bytes: a long answer to a slow reader is not cut off.
  void write_some(std::shared_ptr<http::message_generator> gen) {
    beast::error_code ec;
    auto buffers = gen->prepare(ec);
    if (ec) return close();
    stream_.expires_after(shared_->options.idle_timeout);
    stream_.async_write_some(buffers,
                             [self = shared_from_this(), gen](beast::error_code ec, std::size_t n) {
                               if (ec) return self->close();
                               gen->consume(n);
                               if (!gen->is_done()) return self->write_some(gen);
                               if (self->drain_) return self->drain();
                               if (!self->keep_alive_) return self->close();
                               self->read_header();
                             });
  }

  // Answers and closes: the rest of the request is not parsed.
  void reject(http::status status, std::string text) {
    keep_alive_ = false;
    drain_ = true;
    parser_.reset();
    send(text_response(status, version_, std::move(text)));
  }

  // Closing with unread bytes would reset the connection and could take the
  // refusal with it: stop sending, then discard what the client still sends
  // (bounded in bytes and time) until it closes.
  void drain() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    buffer_.shrink_to_fit();
    stream_.expires_after(kDrainTime);
    drain_some();
  }

  void drain_some() {
    auto scratch = std::make_shared<std::array<char, 4096>>();
    stream_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch](
                                                       beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kMaxDrain) return self->close();
      self->drain_some();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_ = make_read_buffer();
  std::optional<RequestParser> parser_;
  std::shared_ptr<Bridge::Shared> shared_;
  std::shared_ptr<ConnectionSlot> slot_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool drain_ = false;
  std::size_t drained_ = 0;
};

void accept_next(std::shared_ptr<Bridge::Shared> shared);

// An accept error (most often no descriptor left) waits a moment before the
// next try; one warning per run of failures.
void accept_later(std::shared_ptr<Bridge::Shared> shared, const beast::error_code& ec) {
  if (!shared->accept_failing) {
    shared->accept_failing = true;
    TORVEX_WARN(kTarget, "bridge cannot accept connections", log::display("error", ec.message()));
  }
  shared->accept_retry->expires_after(kAcceptBackoff);
  shared->accept_retry->async_wait([shared](beast::error_code wait_ec) {
    if (wait_ec || !shared->acceptor) return;  // stopped
    accept_next(shared);
  });
}

// Only the bridge's own user may talk to it: every local user can reach
// 127.0.0.1, and a request carries the token or a launch code. The errno
// when the socket tables cannot be read.
std::expected<bool, int> peer_is_own_user(const Bridge::Shared& shared, const tcp::socket& socket) {
  beast::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return false;
  auto peer = socket.remote_endpoint(ec);
  if (ec || !local.address().is_v4() || !peer.address().is_v4()) return false;
  LoopbackPair pair{local.address().to_v4().to_uint(), local.port(),
                    peer.address().to_v4().to_uint(), peer.port()};
  std::optional<std::uint32_t> owner;
  if (shared.options.peer_owner) {
    owner = shared.options.peer_owner(pair);
  } else {
    auto found = loopback_peer_uid(pair);
    if (!found) return std::unexpected(found.error());
    owner = *found;
  }
  return owner && *owner == ::geteuid();
}

// False when the connection could not be judged for want of descriptors:
// accepting more at once would only spin.
bool take_connection(const std::shared_ptr<Bridge::Shared>& shared, int fd) {
  tcp::socket socket(net::make_strand(shared->runtime->impl().io));
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return true;
  }
  auto own = peer_is_own_user(*shared, socket);
  if (!own || !*own) {
    if (own) TORVEX_DEBUG(kTarget, "bridge refused a connection of another user");
    socket.close(ec);
    return own.has_value();
  }
  if (shared->connections.fetch_add(1) >= kMaxConnections) {
    shared->connections.fetch_sub(1);
    socket.close(ec);
    return true;
  }
  auto slot = std::make_shared<ConnectionSlot>(shared);
  std::make_shared<HttpSession>(std::move(socket), shared, std::move(slot))->start();
  return true;
}

void accept_next(std::shared_ptr<Bridge::Shared> shared) {
  // Accepted by hand: accept4 makes the socket close-on-exec at birth, so a
  // program started meanwhile cannot inherit it.
  shared->acceptor->async_wait(tcp::acceptor::wait_read, [shared](beast::error_code ec) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopped) return;
    }
    if (ec == net::error::operation_aborted || !shared->acceptor) return;
    if (ec) return accept_later(shared, ec);
    for (;;) {
      int fd = ::accept4(shared->acceptor->native_handle(), nullptr, nullptr,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return accept_later(shared, beast::error_code(errno, beast::system_category()));
      }
      if (!take_connection(shared, fd)) {
        return accept_later(shared, beast::error_code(EMFILE, beast::system_category()));
      }
      shared->accept_failing = false;
    }
    accept_next(shared);
  });
}

}  // namespace

Bridge::Bridge(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Bridge::~Bridge() { stop(); }

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::start(Runtime& runtime,
                                                                  BridgeOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->runtime = &runtime;
  auto requested = options.port;
  shared->options = std::move(options);
  if (!shared->options.clock) shared->options.clock = platform::clock::default_clock();
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), requested);
  net::any_io_executor strand = net::make_strand(runtime.impl().io);
  tcp::acceptor acceptor(strand);
  auto fail = [&](std::string_view what) {
    return std::unexpected(
        fmt::format("bridge cannot listen on 127.0.0.1:{}: {}: {}", requested, what, ec.message()));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ec.assign(errno, beast::system_category());
    return fail("open");
  }
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("open");
  }
  // No SO_REUSEADDR: a port another process holds must fail here.
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  shared->port = acceptor.local_endpoint().port();
  shared->origin = fmt::format("http://127.0.0.1:{}", shared->port);
  shared->csp = shared->options.csp ? shared->options.csp(shared->origin) : std::string();
  shared->accept_strand = strand;
  shared->acceptor.emplace(std::move(acceptor));
  shared->accept_retry.emplace(strand);
  net::dispatch(strand, [shared] { accept_next(shared); });
  TORVEX_INFO(kTarget, "bridge listening", log::display("port", shared->port));
  return std::unique_ptr<Bridge>(new Bridge(shared));
}

std::uint16_t Bridge::port() const { return shared_->port; }

std::string Bridge::url() const { return shared_->origin + "/"; }

std::string Bridge::launch_url() const { return shared_->origin + std::string(kLaunchPath); }

void Bridge::broadcast(std::string_view event, std::string_view payload_json) {
  auto text = std::make_shared<const std::string>(
      fmt::format(R"({{"event":{},"payload":{}}})", json::write(json::Value(std::string(event))),
                  payload_json));
  // A text frame must be UTF-8: a browser fails the whole socket otherwise.
  if (!json::is_valid_utf8(*text)) {
    TORVEX_WARN(kTarget, "event not sent: its text is not UTF-8",
                log::display("event", std::string(event.substr(0, 64))));
    return;
  }
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto it = shared_->sockets.begin(); it != shared_->sockets.end();) {
      if (auto s = it->lock()) {
        targets.push_back(std::move(s));
        ++it;
      } else {
        it = shared_->sockets.erase(it);
      }
    }
  }
  for (auto& s : targets) s->send(text);
}

std::size_t Bridge::listener_count() const {
  std::lock_guard lock(shared_->mutex);
  std::size_t n = 0;
  for (auto& w : shared_->sockets) n += w.expired() ? 0 : 1;
  return n;
}

std::string Bridge::issue_launch_code() { return issue_code(*shared_); }

void Bridge::add_service(std::string name, Service service) {
  std::lock_guard lock(shared_->mutex);
  shared_->services[std::move(name)] = std::move(service);
}

void Bridge::add_shell_action(std::string name, ShellAction action) {
  std::lock_guard lock(shared_->mutex);
  shared_->actions[std::move(name)] = std::move(action);
}

void Bridge::stop() {
  std::vector<std::shared_ptr<WsSession>> sockets;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    shared_->stopped = true;
    for (auto& w : shared_->sockets) {
      if (auto s = w.lock()) sockets.push_back(std::move(s));
    }
    shared_->sockets.clear();
  }
  auto shared = shared_;
  // The acceptor and its timer belong to their strand; close them there and
  // wait, so they are gone before the runtime is.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  net::post(*shared->accept_strand, [shared, done] {
    beast::error_code ec;
    shared->accept_retry.reset();
    if (shared->acceptor) shared->acceptor->close(ec);
    shared->acceptor.reset();
    done->set_value();
  });
  finished.wait_for(std::chrono::seconds(2));
  for (auto& s : sockets) s->close();
}

}  // namespace torvex::bridge
