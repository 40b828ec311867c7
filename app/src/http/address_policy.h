#pragma once
// Which addresses the program's HTTP client may reach, checked before every
// transfer and every redirect hop: https anywhere, plain http only on this
// machine (tokens and private data never travel in the clear).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace torvex::http {

struct Target {
  std::string scheme;  // lower case
  std::string host;    // as written; IPv6 in brackets
  std::uint16_t port = 0;
  bool loopback = false;

  /// "scheme://host:port", the most of an address a log or error may show.
  std::string origin() const;
};

/// The target of `url`, or why it is refused (naming scheme and host only).
std::expected<Target, std::string> check_address(std::string_view url);

/// localhost (any case), 127.0.0.0/8 as a dotted quad, or [::1] / ::1.
bool is_loopback_host(std::string_view host);

}  // namespace torvex::http
