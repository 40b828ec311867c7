/*
 * Converts between Unix time and a tuple of year, day of year, clock time and UTC offset, and
 * reads and writes that tuple as an array of nine integers. Calendar work goes through a day count
 * relative to 1970-01-01, which days_from_civil and civil_from_days translate in both directions.
 * Reading collects the nine parts first, then checks their ranges and aligns the offset signs, and
 * touches the output only on success.
 */
#include "core/src/json/time_tuple.h"

namespace torvex::json {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the month lengths before it regular.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and a year of era of 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, so era is 4, yoe 369,
  // doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, using the same years that start in March.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections remove the leap days before dividing by 365. On the last day of an era,
  // 146096, they give 145999 / 365 = 399, where plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Month index 0 is March, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Reads one array element, turning an early end of the array into the message that names the
// missing part.
template <typename T>
Result<void> element(Reader& r, T& out, const char* missing) {
  auto more = r.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more) return fail(missing);
  return read_integer(r, out);
}

}  // namespace

bool is_leap_year(std::int32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::int64_t days_from_ordinal(std::int32_t year, std::uint16_t ordinal) {
  return days_from_civil(year, 1, 1) + ordinal - 1;
}

TimeTuple TimeTuple::from_unix_nanos(std::int64_t unix_ns) {
  std::int64_t secs = unix_ns / 1'000'000'000;
  std::int64_t nanos = unix_ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow here and again for the
  // days. For -1 the result is 23:59:59.999999999 on day 365 of 1969.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  TimeTuple t;
  t.year = static_cast<std::int32_t>(y);
  t.ordinal = static_cast<std::uint16_t>(days - days_from_civil(y, 1, 1) + 1);
  t.hour = static_cast<std::uint8_t>(sod / 3600);
  t.minute = static_cast<std::uint8_t>(sod / 60 % 60);
  t.second = static_cast<std::uint8_t>(sod % 60);
  t.nanosecond = static_cast<std::uint32_t>(nanos);
  return t;
}

// The stored clock time is local, so the offset is taken away: 01:00 on 1 January 1970 at +1 hour
// gives 0. Nanoseconds are ignored.
std::int64_t TimeTuple::unix_seconds() const {
  return days_from_ordinal(year, ordinal) * 86400 + hour * 3600 + minute * 60 + second -
         offset_total_seconds();
}

// The same ordinal can mean different dates: 60 is 29 February in 2024 but 1 March in 2023.
void TimeTuple::month_day(int& month, int& day) const {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days_from_ordinal(year, ordinal), y, m, d);
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

Result<void> Codec<TimeTuple>::read(Reader& r, TimeTuple& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Array) return invalid_type(r, "an `OffsetDateTime`");
  if (auto res = r.enter_array(); !res) return res;
  TimeTuple t;
  // The chain stops at the first failure and leaves that error in res. Its order fixes the array
  // layout and must match write.
  Result<void> res;
  (res = element(r, t.year, "expected year")) &&
      (res = element(r, t.ordinal, "expected day of year")) &&
      (res = element(r, t.hour, "expected hour")) &&
      (res = element(r, t.minute, "expected minute")) &&
      (res = element(r, t.second, "expected second")) &&
      (res = element(r, t.nanosecond, "expected nanosecond")) &&
      (res = element(r, t.offset_hours, "expected offset hours")) &&
      (res = element(r, t.offset_minutes, "expected offset minutes")) &&
      (res = element(r, t.offset_seconds, "expected offset seconds")) &&
      (res = r.end_fixed_array(9));
  if (!res) return res;

  auto range = [](const char* name) {
    return fail(std::string("invalid ") + name + ", expected an in-range value");
  };
  if (t.year < -9999 || t.year > 9999) return range("year");
  if (t.ordinal < 1 || t.ordinal > (is_leap_year(t.year) ? 366 : 365)) return range("ordinal");
  if (t.hour > 23) return range("hour");
  if (t.minute > 59) return range("minute");
  if (t.second > 59) return range("second");
  if (t.nanosecond > 999'999'999) return range("nanosecond");
  // The three offset parts share the sign of the hours.
  if ((t.offset_hours > 0 && t.offset_minutes < 0) ||
      (t.offset_hours < 0 && t.offset_minutes > 0)) {
    // An offset of -3 hours and 30 minutes becomes -3 and -30. The value -128 has no positive
    // counterpart in this type and stays as it is, so the range check below still refuses it.
    t.offset_minutes = static_cast<std::int8_t>(-t.offset_minutes);
  }
  if ((t.offset_hours > 0 && t.offset_seconds < 0) ||
      (t.offset_hours < 0 && t.offset_seconds > 0) ||
      (t.offset_minutes > 0 && t.offset_seconds < 0) ||
      (t.offset_minutes < 0 && t.offset_seconds > 0)) {
    // With zero hours the minutes decide the sign, so 0, -30, 15 becomes 0, -30, -15. This needs
    // the minutes already corrected above.
    t.offset_seconds = static_cast<std::int8_t>(-t.offset_seconds);
  }
  if (t.offset_hours < -25 || t.offset_hours > 25) return range("offset hour");
  if (t.offset_minutes < -59 || t.offset_minutes > 59) return range("offset minute");
  if (t.offset_seconds < -59 || t.offset_seconds > 59) return range("offset second");
  out = t;
  return {};
}

// Writes the parts as they are, without the range checks that read applies.
void Codec<TimeTuple>::write(Writer& w, const TimeTuple& v) {
  w.begin_array();
  w.int_value(v.year);
  w.uint_value(v.ordinal);
  w.uint_value(v.hour);
  w.uint_value(v.minute);
  w.uint_value(v.second);
  w.uint_value(v.nanosecond);
  w.int_value(v.offset_hours);
  w.int_value(v.offset_minutes);
  w.int_value(v.offset_seconds);
  w.end_array();
}

}  // namespace torvex::json
