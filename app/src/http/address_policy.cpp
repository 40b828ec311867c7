/*
 * Parses an address with Boost.URL and either returns its normalized Target or refuses it with a
 * reason. The loopback test is separate, since it decides whether plain http is allowed.
 */
#include "app/src/http/address_policy.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/src/base/text.h"

namespace torvex::http {

std::string Target::origin() const { return fmt::format("{}://{}:{}", scheme, host, port); }

bool is_loopback_host(std::string_view host) {
  if (base::ascii_lower(host) == "localhost") return true;
  // Target::host keeps IPv6 brackets, which the address parser does not accept.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (auto v6 = boost::urls::parse_ipv6_address(host)) return v6->is_loopback();
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return (v4->to_uint() >> 24) == 127;
  return false;
}

// The absolute-URI grammar has no fragment, so an address with "#" in it is refused as malformed.
std::expected<Target, std::string> check_address(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(std::string("malformed address"));
  const boost::urls::url_view& u = *parsed;
  // After an authority the path is empty or starts with "/". The parser of
  // this Boost lets "127.0.0.1.example.com" end its IPv4 host early and
  // calls the rest a path: curl would ask DNS for the whole name.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    return std::unexpected(std::string("malformed address"));
  }
  Target target;
  target.scheme = base::ascii_lower(u.scheme());
  target.host = u.encoded_host_address();
  if (u.host_type() == boost::urls::host_type::ipv6) target.host = "[" + target.host + "]";
  auto refused = [&](std::string_view why) {
    return std::unexpected(fmt::format("address refused ({}): scheme \"{}\" host \"{}\"", why,
                                       target.scheme, target.host));
  };
  if (target.scheme != "https" && target.scheme != "http") return refused("scheme not allowed");
  if (!u.has_authority() || target.host.empty()) return refused("no host");
  target.loopback = is_loopback_host(target.host);
  if (target.scheme == "http" && !target.loopback) return refused("plain http off this machine");
  if (u.has_port()) {
    auto port = u.port_number();
    if (port == 0) return refused("bad port");
    target.port = port;
  } else {
    target.port = target.scheme == "https" ? 443 : 80;
  }
  return target;
}

}  // namespace torvex::http
