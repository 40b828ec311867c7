/*
 * Decides from the header alone whether a request may reach its route. The buffer and parser
 * limits bound what a read takes in, and a read that fails is turned into an answer or into
 * silence. A header that parses goes through checks in a fixed order: framing, host and origin,
 * route and body, declared size, and last the token. The first check that fails picks the answer,
 * and no state is kept between requests.
 */
#include "app/src/bridge/request_screen.h"

#include <string>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>

#include "app/src/bridge/request_target.h"
#include "app/src/bridge/token.h"

namespace torvex::bridge {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// The total length must match exactly, so nothing can stand between or after the matched pieces.
// With port 8080, "localhost:8080" passes as a Host, while "localhost" alone and "localhost:80801"
// fail.
bool names_bridge(std::string_view value, std::string_view scheme, std::uint16_t port) {
  auto p = std::to_string(port);
  for (std::string_view host : {"127.0.0.1:", "localhost:"}) {
    if (value.size() == scheme.size() + host.size() + p.size() && value.starts_with(scheme) &&
        value.substr(scheme.size(), host.size()) == host && value.ends_with(p)) {
      return true;
    }
  }
  return false;
}

// The bearer credential, else the query's token.
std::optional<std::string> given_token(const http::request_header<>& req, std::string_view query) {
  // A non-empty Bearer credential wins over the query even when it is wrong; with nothing after
  // "Bearer " the query is used.
  auto a = view(req[http::field::authorization]);
  constexpr std::string_view kBearer = "Bearer ";
  if (a.size() > kBearer.size() && beast::iequals(a.substr(0, kBearer.size()), kBearer)) {
    return std::string(a.substr(kBearer.size()));
  }
  return query_param(query, "token");
}

bool token_ok(const http::request_header<>& req, std::string_view token, std::string_view query) {
  auto given = given_token(req, query);
  return given && token_matches(token, *given);
}

}  // namespace

// Compares the path as sent, without percent-decoding. Whatever matches nothing is Interface,
// which needs no token: "/ipc" without its final slash ends there.
Route route_of(std::string_view path) {
  if (path.starts_with("/ipc/")) return Route::Ipc;
  if (path.starts_with("/shell/")) return Route::Shell;
  if (path.starts_with("/service/")) return Route::Service;
  if (path == "/events") return Route::Events;
  if (path == "/asset") return Route::Asset;
  if (path == "/__shell.js") return Route::ShellScript;
  if (path == kLaunchPath) return Route::Launch;
  if (path == kLaunchCodePath) return Route::LaunchCode;
  if (path == kAssetTokenPath) return Route::AssetToken;
  return Route::Interface;
}

bool takes_body(Route route) {
  return route == Route::Ipc || route == Route::Shell || route == Route::Service;
}

beast::flat_buffer make_read_buffer() { return beast::flat_buffer(kHeaderLimit); }

void limit_parser(RequestParser& parser, std::size_t body_limit) {
  parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  parser.body_limit(body_limit);
}

std::optional<Refusal> refusal_for(beast::error_code ec) {
  if (!ec || ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == boost::asio::error::operation_aborted || ec == boost::asio::error::eof ||
      ec == boost::asio::error::connection_reset) {
    return std::nullopt;
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return Refusal{http::status::request_header_fields_too_large, "header too large"};
  }
  if (ec == http::error::body_limit)
    return Refusal{http::status::payload_too_large, "body too large"};
  return Refusal{http::status::bad_request, "malformed request"};
}

std::uint64_t body_limit_for(const RequestParser& parser, const Screening& rules) {
  const auto& req = parser.get();
  auto type = view(req[http::field::content_type]);
  // A prefix test, so parameters after the media type do not lose the raw limit.
  if (rules.raw_body_limit != 0 && route_of(split_target(view(req.target())).path) == Route::Ipc &&
      type.starts_with("application/octet-stream")) {
    return rules.raw_body_limit;
  }
  return rules.body_limit;
}

std::optional<Refusal> screen_header(const RequestParser& parser, const Screening& rules) {
  const auto& req = parser.get();
  // A second copy of a framing or access header is how a request means one
  // thing to us and another to something in between: never guess.
  for (auto f : {http::field::host, http::field::origin, http::field::authorization,
                 http::field::content_length, http::field::transfer_encoding}) {
    if (req.count(f) > 1) return Refusal{http::status::bad_request, "repeated header"};
  }
  // The two headers give different ends for the body, so a request carrying both is refused.
  if (req.count(http::field::content_length) && req.count(http::field::transfer_encoding)) {
    return Refusal{http::status::bad_request, "malformed request"};
  }
  // A missing Host reads as empty and fails here too.
  if (!names_bridge(view(req[http::field::host]), "", rules.port)) {
    return Refusal{http::status::forbidden, "forbidden"};
  }
  // No Origin at all is accepted, as clients other than browsers send none; one that is present
  // must match, so "null" is refused.
  if (auto it = req.find(http::field::origin);
      it != req.end() && !names_bridge(view(it->value()), "http://", rules.port)) {
    return Refusal{http::status::forbidden, "forbidden"};
  }
  auto target = split_target(view(req.target()));
  auto route = route_of(target.path);
  // Right after the header is read, the parser is done only if no body follows. This also catches
  // a chunked body, which declares no length, and lets "Content-Length: 0" through.
  bool has_body = !parser.is_done();
  if (has_body && !takes_body(route)) return Refusal{http::status::bad_request, "no body expected"};
  // A declared body over the limit is refused before any of it is read.
  if (auto len = parser.content_length(); len && *len > body_limit_for(parser, rules)) {
    return Refusal{http::status::payload_too_large, "body too large"};
  }
  // A browser cannot set headers on a WebSocket or a media element's
  // request, so only those two routes take the token from the query.
  bool query_token = route == Route::Events || route == Route::Asset;
  bool wants_token = query_token || takes_body(route) || route == Route::AssetToken;
  // Other routes get an empty query here, so a token in their address counts for nothing.
  if (wants_token && !token_ok(req, rules.token, query_token ? target.query : std::string_view{})) {
    // Media addresses carry the asset token, which opens nothing else.
    bool asset_ok = false;
    // Reached only after the main token failed, so /asset accepts either kind.
    if (route == Route::Asset && rules.is_asset_token) {
      auto given = given_token(req, target.query);
      asset_ok = given && rules.is_asset_token(*given);
    }
    if (!asset_ok) return Refusal{http::status::unauthorized, "unauthorized"};
  }
  return std::nullopt;
}

}  // namespace torvex::bridge
