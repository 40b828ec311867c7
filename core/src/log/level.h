#pragma once
// Event levels in rising severity, with their names as the log line shows
// them and as filter directives spell them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace torvex::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

/// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

/// The level named by `text` in any letter case ("debug", "WARN"), if any.
std::optional<Level> parse_level(std::string_view text);

}  // namespace torvex::log
