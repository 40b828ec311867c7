#include "core/src/log/level.h"

#include <array>
#include <cctype>

namespace torvex::log {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) {
  auto index = static_cast<std::size_t>(level);
  // An out-of-range value can only come from a cast; show it as the most
  // severe level rather than reading past the table.
  return index < kNames.size() ? kNames[index] : kNames.back();
}

std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (equal_ignoring_case(text, kNames[i])) return static_cast<Level>(i);
  }
  return std::nullopt;
}

}  // namespace torvex::log
