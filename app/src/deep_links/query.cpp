/*
 * Splits a query at "&" and at the first "=" and decodes the parts only afterwards, so an escaped
 * "%26" or "%3D" stays inside its key or value.
 */
#include "app/src/deep_links/query.h"

#include <algorithm>

#include "app/src/dispatch/headers.h"

namespace torvex::deep_links {

std::string percent_decode_query_value(std::string_view raw) {
  // "+" is a space before decoding, so an escaped "%2B" still gives "+".
  std::string spaced(raw);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return dispatch::percent_decode(spaced);
}

std::vector<std::pair<std::string, std::string>> collect_deep_link_query_pairs(
    std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // Without a further "&", amp is npos and the piece is all that remains.
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Later equals signs belong to the value: "c=x=y" gives "c" and "x=y".
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(percent_decode_query_value(key), percent_decode_query_value(value));
  }
  return pairs;
}

}  // namespace torvex::deep_links
