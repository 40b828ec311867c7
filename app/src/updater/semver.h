#pragma once
// Release version numbers: MAJOR.MINOR.PATCH with an optional pre-release
// ("-rc.1") and build part ("+abc"), ordered by semantic-versioning
// precedence (the build part does not count).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers between the dots
  std::string build;

  /// Precedence: a pre-release sorts before its release; numeric
  /// identifiers compare as numbers and below alphanumeric ones.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

/// The version `text` names exactly (no leading "v", no leading zeros in
/// numbers, nothing around it), or nullopt.
std::optional<Version> parse_version(std::string_view text);

}  // namespace torvex::updater
