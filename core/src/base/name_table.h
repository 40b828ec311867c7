#pragma once
// Lookup of a value by its name in a small constant table of (name, value)
// pairs, as the wire and settings enumerations keep them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/base/text.h"

namespace torvex::base {

template <typename E, std::size_t N>
std::optional<E> find_name(std::string_view key, const std::pair<std::string_view, E> (&table)[N]) {
  for (const auto& [name, value] : table) {
    if (name == key) return value;
  }
  return std::nullopt;
}

/// Ignores surrounding white space and ASCII case of `text`; the table's
/// names are lower case.
template <typename E, std::size_t N>
std::optional<E> find_name_folded(std::string_view text,
                                  const std::pair<std::string_view, E> (&table)[N]) {
  return find_name(ascii_lower(trim_whitespace(text)), table);
}

}  // namespace torvex::base
