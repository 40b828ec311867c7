// Feeds arbitrary bytes to the bridge's request reading and screening the
// way a connection does: through the bounded read buffer in reads of a
// varying size, header first, then the body where the route takes one,
// then the next request on the same connection. Nothing may throw.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include <boost/beast/core/read_size.hpp>

#include "app/src/bridge/request_screen.h"
#include "app/src/bridge/request_target.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using torvex::bridge::RequestParser;

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::size_t kBodyLimit = 1 << 20;

// One read from the "socket", sized as Beast sizes its reads.
beast::error_code pull(std::span<const std::uint8_t>& rest, std::size_t step,
                       beast::flat_buffer& buffer) {
  auto room = beast::read_size(buffer, 65536);
  if (room == 0) return http::error::buffer_overflow;
  auto n = std::min({room, step, rest.size()});
  if (n == 0) return http::error::end_of_stream;
  auto space = buffer.prepare(n);
  std::memcpy(space.data(), rest.data(), n);
  buffer.commit(n);
  rest = rest.subspan(n);
  return {};
}

// Parses until `done` holds, as async_read_header / async_read do.
template <typename Done>
beast::error_code read_until(RequestParser& parser, beast::flat_buffer& buffer,
                             std::span<const std::uint8_t>& rest, std::size_t step, Done done) {
  for (;;) {
    if (done()) return {};
    beast::error_code ec;
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (done()) return {};
      if (ec && ec != http::error::need_more) return ec;
    }
    if (auto pulled = pull(rest, step, buffer)) {
      if (pulled == http::error::end_of_stream && parser.got_some()) {
        parser.put_eof(ec);
        return ec ? ec : beast::error_code(http::error::partial_message);
      }
      return pulled;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = 1 + (data[0] % 64) * 1024 + data[0] % 7;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  auto buffer = torvex::bridge::make_read_buffer();
  torvex::bridge::Screening rules{8080, kToken, kBodyLimit};
  for (int requests = 0; requests < 8; ++requests) {
    RequestParser parser;
    torvex::bridge::limit_parser(parser, kBodyLimit);
    auto ec = read_until(parser, buffer, rest, step, [&] { return parser.is_header_done(); });
    if (ec) {
      (void)torvex::bridge::refusal_for(ec);
      return 0;
    }
    if (torvex::bridge::screen_header(parser, rules)) return 0;
    if (!parser.is_done()) {
      ec = read_until(parser, buffer, rest, step, [&] { return parser.is_done(); });
      if (ec) {
        (void)torvex::bridge::refusal_for(ec);
        return 0;
      }
    }
    auto req = parser.release();
    auto target =
        torvex::bridge::split_target(std::string_view(req.target().data(), req.target().size()));
    if (torvex::bridge::route_of(target.path) == torvex::bridge::Route::Asset) {
      (void)torvex::bridge::query_param(target.query, "path");
    }
    if (!req.keep_alive()) return 0;
  }
  return 0;
}
