#pragma once
// Log lines the web interface sends: target "webview", field `context`.

#include <optional>
#include <string>
#include <string_view>

#include "core/src/log/level.h"

namespace torvex::system {

/// "error", "warn", "debug" (exact case) map to their levels; anything else is info.
log::Level frontend_log_level(std::string_view level);

void write_frontend_log(std::string_view level, std::string_view message,
                        const std::optional<std::string>& context);

}  // namespace torvex::system
