#pragma once
// Test support: ECMAScript regular expressions behind plain functions.
// <regex> costs several seconds of compile time in every source that uses
// it, so only regex.cpp includes it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::test_support {

/// The whole text matches the pattern.
bool regex_match(std::string_view text, std::string_view pattern);

/// The groups of a whole-text match (index 0 is the text itself), or nothing.
std::optional<std::vector<std::string>> regex_groups(std::string_view text,
                                                     std::string_view pattern);

/// The groups of the first match anywhere in the text, or nothing.
std::optional<std::vector<std::string>> regex_search_groups(std::string_view text,
                                                            std::string_view pattern);

/// Every match of the pattern replaced (ECMAScript format: `$1` and so on).
std::string regex_replace(std::string_view text, std::string_view pattern,
                          std::string_view replacement);

}  // namespace torvex::test_support
