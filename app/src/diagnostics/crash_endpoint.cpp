/*
 * Reads the crash-report address from the environment or the build setting and parses it from left
 * to right: scheme, key, host, port, project id. The first part that fails ends the parse with a
 * fixed reason that repeats none of the input, so the key does not reach an error message. The
 * loopback rule for http comes last because it needs the parsed host.
 */
#include "app/src/diagnostics/crash_endpoint.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "app/src/http/address_policy.h"

#ifndef TORVEX_CRASH_REPORT_ENDPOINT_BUILD
#define TORVEX_CRASH_REPORT_ENDPOINT_BUILD ""
#endif

namespace torvex::diagnostics {

namespace {

bool all_of(std::string_view text, bool (*pred)(char)) {
  // std::all_of is true for an empty range, so the extra test is what refuses an empty host, empty
  // brackets or an empty project id.
  return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_host_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}
bool is_ipv6_char(char c) {
  return is_lower_hex(c) || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected(fmt::format("invalid crash-report endpoint: {}", why));
}

}  // namespace

std::string CrashEndpoint::report_url() const {
  std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  return fmt::format("{}://{}/api/{}/report", scheme, authority, project_id);
}

std::expected<CrashEndpoint, std::string> parse_crash_endpoint(std::string_view text) {
  CrashEndpoint endpoint;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return invalid("no scheme");
  endpoint.scheme = std::string(text.substr(0, sep));
  // http passes here for now; whether the host allows it is decided at the end.
  if (endpoint.scheme != "https" && endpoint.scheme != "http") {
    return invalid("the scheme must be https");
  }
  std::string_view rest = text.substr(sep + 3);

  auto at = rest.find('@');
  if (at == std::string_view::npos) return invalid("no key");
  std::string_view key = rest.substr(0, at);
  if (key.size() != 32 || !all_of(key, is_lower_hex)) {
    return invalid("the key must be 32 lower-case hexadecimal digits");
  }
  endpoint.key = std::string(key);
  rest.remove_prefix(at + 1);

  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return invalid("no project id");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);

  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8080" gives close 4, host "[::1]" and port "8080".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || !all_of(authority.substr(1, close - 1), is_ipv6_char)) {
      return invalid("bad host");
    }
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid("bad host");
      port = after.substr(1);
      if (port.empty()) return invalid("bad port");
    }
  } else {
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      // Refused here because further down an empty port means that none was given.
      if (port.empty()) return invalid("bad port");
    }
    if (!all_of(host, is_host_char)) return invalid("bad host");
  }
  endpoint.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // A number too large for unsigned sets ec, and 70000 parses but fails the range test, so the
    // cast below loses nothing. Port 0 is refused too.
    if (!all_of(port, is_digit) || ec != std::errc() || end != port.data() + port.size() ||
        value == 0 || value > 65535) {
      return invalid("bad port");
    }
    endpoint.port = static_cast<std::uint16_t>(value);
  }

  if (!all_of(path, is_digit)) return invalid("the path must be the numeric project id");
  // Kept as text, so leading zeros and ids of any length survive.
  endpoint.project_id = std::string(path);

  // Reports carry log text: outside this machine they travel encrypted only.
  if (endpoint.scheme == "http" && !http::is_loopback_host(endpoint.host)) {
    return invalid("http is accepted only for loopback hosts");
  }
  return endpoint;
}

std::string configured_crash_endpoint() {
  // A variable that is set but empty is not null, so it still overrides the build setting.
  if (const char* value = std::getenv("TORVEX_CRASH_REPORT_ENDPOINT")) return value;
  return TORVEX_CRASH_REPORT_ENDPOINT_BUILD;
}

}  // namespace torvex::diagnostics
