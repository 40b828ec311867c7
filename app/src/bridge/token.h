#pragma once
// The bridge's access token: 32 random bytes in lower-case hex, new each
// start. Never logged.

#include <expected>
#include <string>
#include <string_view>

namespace torvex::bridge {

/// 64 hex digits from the system's random source, or why it failed.
std::expected<std::string, std::string> generate_token();

/// Compares in time independent of where the texts differ.
bool token_matches(std::string_view expected, std::string_view given);

}  // namespace torvex::bridge
