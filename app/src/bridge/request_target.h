#pragma once
// Splitting a request target into its path and query, and reading one
// query parameter ("+" and "%XX" decoded to bytes).

#include <optional>
#include <string>
#include <string_view>

namespace torvex::bridge {

struct Target {
  std::string_view path;
  std::string_view query;  // without "?"
};

Target split_target(std::string_view target);

/// The decoded value of the first `name` parameter, or none.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

/// "%XX" decoded to bytes; a "%" not followed by two hex digits stays.
std::string percent_decode_bytes(std::string_view text);

}  // namespace torvex::bridge
