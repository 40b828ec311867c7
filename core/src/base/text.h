#pragma once
// Small text helpers shared by the settings repair and the free-text parsers.

#include <string>
#include <string_view>

namespace torvex::base {

/// Removes Unicode White_Space (U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
/// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view trim_whitespace(std::string_view text);

/// Lower-cases the ASCII letters only; other bytes stay as they are.
std::string ascii_lower(std::string_view text);

}  // namespace torvex::base
