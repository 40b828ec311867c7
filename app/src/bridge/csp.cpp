#include "app/src/bridge/csp.h"

#include <fmt/format.h>

namespace torvex::bridge {

std::string content_security_policy(std::string_view origin, std::string_view api_origin,
                                    std::string_view web_origin, std::string_view crash_origin) {
  // The events socket is named explicitly: older engines do not let 'self'
  // cover ws: on the page's own host.
  std::string ws = std::string(origin);
  if (ws.starts_with("http://")) ws.replace(0, 4, "ws");
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' blob: data: https:; media-src 'self' blob: data: https:; "
      "connect-src 'self' {0} {1} {2} {3}{4}{5}; font-src 'self' data:; object-src 'none'; "
      "base-uri 'self'; frame-ancestors 'none'",
      origin, ws, api_origin, web_origin, crash_origin.empty() ? "" : " ", crash_origin);
}

}  // namespace torvex::bridge
