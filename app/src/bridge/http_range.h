#pragma once
// The one byte range a "Range" request header asks for, resolved against
// the file size. Multiple ranges are answered as the whole file would be.

#include <cstdint>
#include <optional>
#include <string_view>

namespace torvex::bridge {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

enum class RangeKind { None, Satisfiable, Unsatisfiable };

struct RangeRequest {
  RangeKind kind = RangeKind::None;
  ByteRange range;
};

/// "bytes=a-b", "bytes=a-" and "bytes=-n". A header that does not parse,
/// or asks for several ranges, counts as none (the whole file).
RangeRequest parse_range(std::string_view header, std::uint64_t size);

}  // namespace torvex::bridge
