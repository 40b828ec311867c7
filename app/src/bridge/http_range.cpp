/*
 * Resolves a Range header to inclusive offsets clamped to the file size; a header it cannot use
 * yields None, and a readable range that covers no byte yields Unsatisfiable.
 */
#include "app/src/bridge/http_range.h"

#include <charconv>

namespace torvex::bridge {
namespace {

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "12x".
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return {};
  auto spec = header.substr(kPrefix.size());
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return {};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  auto a = spec.substr(0, dash);
  auto b = spec.substr(dash + 1);
  if (a.empty()) {
    auto n = number(b);
    if (!n) return {};
    if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable, {}};
    // With 1000 bytes, "-200" gives 800 to 999 and "-5000" the whole file.
    auto len = *n > size ? size : *n;
    return {RangeKind::Satisfiable, {size - len, size - 1}};
  }
  auto first = number(a);
  if (!first) return {};
  // Size 0 is handled apart because size - 1 would wrap; any start then fails the check against
  // size below.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return {};
    if (*l < last) last = *l;
  }
  if (*first >= size) return {RangeKind::Unsatisfiable, {}};
  return {RangeKind::Satisfiable, {*first, last}};
}

}  // namespace torvex::bridge
