/*
 * Parses release versions and orders them by precedence. parse_version cuts off the build part,
 * then the pre-release, and reads what is left as three numbers; any bad piece rejects the whole
 * text. The comparison relies on the parser having refused leading zeros, since it compares
 * numeric identifiers as text. Versions that differ only in their build part compare equal.
 */
#include "app/src/updater/semver.h"

#include <algorithm>
#include <charconv>

namespace torvex::updater {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" passes but "01" does not. A value beyond 64 bits, such as 18446744073709551616, is refused
  // by from_chars below.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept: "a..b" gives three and an empty text gives one. The callers' checks then
// refuse them, so "1.0.0-" is no version.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // At equal length, digit strings sort as text just as they do as numbers, so nothing is
    // converted.
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // With at least one list empty, equal sizes mean both are empty. Otherwise the side without a
  // pre-release is greater: 1.0.0 is above 1.0.0-rc.1.
  if (pre_release.empty() || other.pre_release.empty()) {
    return other.pre_release.size() == pre_release.size() ? std::strong_ordering::equal
           : pre_release.empty()                          ? std::strong_ordering::greater
                                                          : std::strong_ordering::less;
  }
  const std::size_t n = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) return c;
  }
  // All shared identifiers were equal, so the longer list is greater: rc.1 is below rc.1.1.
  return pre_release.size() <=> other.pre_release.size();
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // Cut first because a build part may contain '-': "1.0.0+a-b" has no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto part : split_dots(build)) {
      if (!is_identifier(part)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; "1.0.0-x-y" has the single identifier "x-y".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(text.substr(dash + 1))) {
      // A numeric pre-release identifier must also pass number(), which keeps out leading zeros;
      // build identifiers may have them.
      if (!is_identifier(part) || (is_digits(part) && !number(part))) return std::nullopt;
      v.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]);
  auto minor = number(core[1]);
  auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace torvex::updater
