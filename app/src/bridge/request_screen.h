#pragma once
// Private to the bridge's sources (it carries Beast): how a request is read
// and which requests are refused before any route runs. The fuzz target
// drives the same parser set-up and checks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>

namespace torvex::bridge {

/// Header block (and, through the read buffer's bound, the trailer) limit.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

using RequestBody = boost::beast::http::vector_body<std::uint8_t>;
using RequestParser = boost::beast::http::request_parser<RequestBody>;

enum class Route {
  Interface,
  ShellScript,
  Launch,
  LaunchCode,
  AssetToken,
  Asset,
  Events,
  Ipc,
  Shell,
  Service
};

/// What the desktop window is started on: answered with a redirect to the
/// page whose address carries a fresh launch code, so no code is ever on a
/// command line.
inline constexpr std::string_view kLaunchPath = "/__launch";
/// Where the desktop window trades its one-time launch code for the token.
inline constexpr std::string_view kLaunchCodePath = "/__token";
/// Where the page, with the token, asks for the asset token: what media
/// addresses carry instead of the token, good for /asset only.
inline constexpr std::string_view kAssetTokenPath = "/__asset-token";

Route route_of(std::string_view path);
/// Only commands, shell actions and services read a body.
bool takes_body(Route route);

/// A read buffer that never holds more than the header limit: a chunked
/// body's trailer must fit in it whole, so trailers count against the limit.
boost::beast::flat_buffer make_read_buffer();
/// A parser with the bridge's header and body limits.
void limit_parser(RequestParser& parser, std::size_t body_limit);

struct Refusal {
  boost::beast::http::status status;
  std::string_view text;
};

/// The answer to a read that failed (431 for a header or trailer past the
/// limit, 413 for a body past it, 400 otherwise); none for a closed or idle
/// connection, which gets no answer.
std::optional<Refusal> refusal_for(boost::beast::error_code ec);

struct Screening {
  std::uint16_t port = 0;
  std::string_view token;
  std::size_t body_limit = 0;
  /// Whether a token given to /asset is one of the pages' asset tokens;
  /// null: none is.
  std::function<bool(std::string_view given)> is_asset_token;
  /// For raw (application/octet-stream) bodies on /ipc/; 0: body_limit.
  std::uint64_t raw_body_limit = 0;
};

/// The body limit of this request: raw command bodies get their own.
std::uint64_t body_limit_for(const RequestParser& parser, const Screening& rules);

/// Checks a parsed header before any body is read: one Host naming the
/// bridge, no foreign Origin, no doubled framing or credentials, a body only
/// where the route takes one, the token where the route wants it.
std::optional<Refusal> screen_header(const RequestParser& parser, const Screening& rules);

}  // namespace torvex::bridge
