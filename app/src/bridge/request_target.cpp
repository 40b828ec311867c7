/*
 * Splits a request target at its first question mark and picks single parameters out of the query,
 * decoding only the value asked for.
 */
#include "app/src/bridge/request_target.h"

#include "app/src/dispatch/headers.h"

namespace torvex::bridge {

Target split_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::string percent_decode_bytes(std::string_view text) {
  return dispatch::percent_decode_bytes(text);
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = pair.substr(0, eq);
    // Names are compared undecoded and the first match wins: "a=1&a=2" gives "1", and a bare "a"
    // gives an empty value, not none.
    if (key != name) continue;
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Done before percent-decoding so that an encoded plus survives: "x+y%2Bz" becomes "x y+z".
    for (auto& c : value) {
      if (c == '+') c = ' ';
    }
    return percent_decode_bytes(value);
  }
  return std::nullopt;
}

}  // namespace torvex::bridge
