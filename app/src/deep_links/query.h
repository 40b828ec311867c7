#pragma once
// Query texts of deep links: split into pairs and percent-decoded, never
// failing (malformed escapes stay as text, invalid UTF-8 becomes U+FFFD).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvex::deep_links {

/// Decodes "%XX" escapes and "+" as a space.
std::string percent_decode_query_value(std::string_view raw);

/// The decoded (key, value) pairs of `query` in order; empty pieces skipped,
/// a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> collect_deep_link_query_pairs(
    std::string_view query);

}  // namespace torvex::deep_links
