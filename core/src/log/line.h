#pragma once
// The plain one-line text of an event, as written to standard error:
// "<UTC time> <LEVEL> <spans> <target>: <message> name=value ...\n".

#include <chrono>
#include <string>

#include "core/src/log/log.h"

namespace torvex::log {

/// RFC 3339 UTC with microseconds: "2025-03-07T12:34:56.123456Z".
std::string utc_timestamp(std::chrono::system_clock::time_point time);

/// The whole line of `event`, ending with a line feed. Each enclosing span,
/// outermost first, appears as "name:" or "name{a=1 b=2}:".
std::string plain_line(const Event& event);

}  // namespace torvex::log
