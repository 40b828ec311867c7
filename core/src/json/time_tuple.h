#pragma once
// The nine-integer timestamp of the records: year, day of the year, hour,
// minute, second, nanosecond and the three parts of the UTC offset, all of
// one sign. Read only as an array; each part is range-checked.

#include <cstdint>

#include "core/src/json/codec.h"

namespace torvex::json {

struct TimeTuple {
  std::int32_t year = 1970;
  std::uint16_t ordinal = 1;  // 1 = 1 January
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  std::int8_t offset_hours = 0;
  std::int8_t offset_minutes = 0;
  std::int8_t offset_seconds = 0;

  bool operator==(const TimeTuple&) const = default;

  /// The UTC time `unix_ns` nanoseconds after 1970-01-01T00:00:00Z.
  static TimeTuple from_unix_nanos(std::int64_t unix_ns);
  static TimeTuple from_unix_millis(std::int64_t unix_ms) {
    return from_unix_nanos(unix_ms * 1'000'000);
  }
  /// Whole seconds since 1970 of the instant (offset applied).
  std::int64_t unix_seconds() const;
  /// Offset in seconds east of UTC.
  std::int32_t offset_total_seconds() const {
    return offset_hours * 3600 + offset_minutes * 60 + offset_seconds;
  }
  /// Calendar month (1-12) and day of month of the local date.
  void month_day(int& month, int& day) const;
};

bool is_leap_year(std::int32_t year);
/// Days since 1970-01-01 of the given ordinal date.
std::int64_t days_from_ordinal(std::int32_t year, std::uint16_t ordinal);

template <>
struct Codec<TimeTuple> {
  static Result<void> read(Reader& r, TimeTuple& out);
  static void write(Writer& w, const TimeTuple& v);
};

}  // namespace torvex::json
