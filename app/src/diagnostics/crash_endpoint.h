#pragma once
// The crash-report service's client address,
// "scheme://<32 lower-case hex key>@host[:port]/<numeric project id>", and
// where reports for it are posted.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::diagnostics {

struct CrashEndpoint {
  std::string scheme;  // "https", or "http" for a loopback host
  std::string key;     // 32 lower-case hex digits
  std::string host;    // as written; IPv6 in brackets
  std::optional<std::uint16_t> port;
  std::string project_id;  // digits

  /// "scheme://host[:port]/api/<project id>/report": where reports go. The
  /// key travels in a header, never in the address.
  std::string report_url() const;
};

/// Parses a client address. https is accepted for any host, http only for
/// loopback hosts (localhost, 127.0.0.0/8, [::1]).
std::expected<CrashEndpoint, std::string> parse_crash_endpoint(std::string_view text);

/// The endpoint in force: $TORVEX_CRASH_REPORT_ENDPOINT when it is set
/// (even empty), else the build setting. Empty means crash reporting off.
std::string configured_crash_endpoint();

}  // namespace torvex::diagnostics
