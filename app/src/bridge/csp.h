#pragma once
// The interface's content security policy, mapped to the bridge: the page,
// its asset and command routes all live on the bridge's own origin, so no
// other loopback port and no evaluated code is allowed.

#include <string>
#include <string_view>

namespace torvex::bridge {

/// `origin` is "http://127.0.0.1:PORT"; the cloud service's API and web
/// addresses may connect, and so may `crash_origin` (the crash-report
/// service's "scheme://host[:port]") when it is not empty.
std::string content_security_policy(std::string_view origin, std::string_view api_origin,
                                    std::string_view web_origin,
                                    std::string_view crash_origin = {});

}  // namespace torvex::bridge
