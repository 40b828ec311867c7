/*
 * Converts between RFC 3339 text and time tuples, and wraps both directions in a JSON codec. The
 * parser moves one position through the text with small helpers that advance only on success,
 * checks the ranges, then turns month and day into a day of the year. The formatter goes the other
 * way into a fixed buffer, or falls back to whole seconds for a time the format cannot hold.
 */
#include "app/src/records/rfc3339.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace torvex::records {
namespace {

// Used in both of the codec's own messages: for a value that is not a string and for text that
// does not parse.
constexpr std::string_view kExpected = "an RFC3339-formatted `OffsetDateTime`";

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  // The length is checked before any character is read. On failure pos and out keep their values.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Steps over one character equal to a, or to b if one is given. A mismatch leaves pos alone, so
// the caller can try another form at the same place.
bool literal(std::string_view s, std::size_t& pos, char a, char b = '\0') {
  if (pos >= s.size() || (s[pos] != a && (b == '\0' || s[pos] != b))) return false;
  ++pos;
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && json::is_leap_year(year)) return 29;
  // Needs a month from 1 to 12, since it indexes the table.
  return kDays[month - 1];
}

// Counts from 1: 2024-03-01 gives 1 + 31 + 29 = 61.
int ordinal_of(int year, int month, int day) {
  int ordinal = day;
  for (int m = 1; m < month; ++m) ordinal += days_in_month(year, m);
  return ordinal;
}

// Writes `v` in decimal, zero-padded to at least `width` digits.
char* put_padded(char* p, std::uint32_t v, int width) {
  // Ten characters fit the largest 32-bit value, 4294967295.
  char digits[10];
  char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  for (auto n = end - digits; n < width; ++n) *p++ = '0';
  return std::copy(digits, end, p);
}

}  // namespace

std::optional<json::TimeTuple> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  // Stops at the first mismatch, so the six numbers are read further down only when all of them
  // have been set.
  if (!digits(s, pos, 4, year) || !literal(s, pos, '-') || !digits(s, pos, 2, month) ||
      !literal(s, pos, '-') || !digits(s, pos, 2, day) || !literal(s, pos, 'T', 't') ||
      !digits(s, pos, 2, hour) || !literal(s, pos, ':') || !digits(s, pos, 2, minute) ||
      !literal(s, pos, ':') || !digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  // The month is tested before days_in_month uses it as an index. 2024-02-29 passes and 2023-02-29
  // does not.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // A leap second, written as 60, is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    // Worth of the first digit in nanoseconds: ".25" adds 200,000,000 and 50,000,000. After nine
    // digits the division leaves 0, so further digits add nothing.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are below a nanosecond and dropped.
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == first) return std::nullopt;
  }

  int offset_h = 0, offset_m = 0;
  // The call itself steps past the letter and the offset is already zero, so the branch has
  // nothing to do.
  if (literal(s, pos, 'Z', 'z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    if (!digits(s, pos, 2, offset_h) || !literal(s, pos, ':') || !digits(s, pos, 2, offset_m)) {
      return std::nullopt;
    }
    if (offset_h > 23 || offset_m > 59) return std::nullopt;
    // Both parts take the sign: "-05:30" becomes -5 and -30, and "-00:30" stays negative although
    // its hours are zero.
    if (negative) {
      offset_h = -offset_h;
      offset_m = -offset_m;
    }
  } else {
    return std::nullopt;
  }
  // Anything after the offset, even a space, makes the text invalid.
  if (pos != s.size()) return std::nullopt;

  json::TimeTuple t;
  t.year = year;
  t.ordinal = static_cast<std::uint16_t>(ordinal_of(year, month, day));
  t.hour = static_cast<std::uint8_t>(hour);
  t.minute = static_cast<std::uint8_t>(minute);
  t.second = static_cast<std::uint8_t>(second);
  t.nanosecond = nanos;
  t.offset_hours = static_cast<std::int8_t>(offset_h);
  t.offset_minutes = static_cast<std::int8_t>(offset_m);
  return t;
}

std::string format_timestamp_text(const json::TimeTuple& t) {
  const int offset = t.offset_total_seconds();
  // Also keeps the year non-negative and within four digits for the code below.
  if (t.year < 0 || t.year > 9999 || std::abs(t.offset_hours) > 23 || t.offset_seconds != 0) {
    return fmt::format("{}", t.unix_seconds());
  }
  int month = 0, day = 0;
  t.month_day(month, day);
  // Written by hand: a catalog listing formats two of these per clip, and
  // the general formatter costs more than the rest of the row.
  char buf[64];
  // With fields in range the longest text has 35 characters, as in
  // 9999-12-31T23:59:59.123456789+23:59.
  char* p = buf;
  p = put_padded(p, static_cast<std::uint32_t>(t.year), 4);
  *p++ = '-';
  p = put_padded(p, static_cast<std::uint32_t>(month), 2);
  *p++ = '-';
  p = put_padded(p, static_cast<std::uint32_t>(day), 2);
  *p++ = 'T';
  p = put_padded(p, t.hour, 2);
  *p++ = ':';
  p = put_padded(p, t.minute, 2);
  *p++ = ':';
  p = put_padded(p, t.second, 2);
  if (t.nanosecond != 0) {
    *p++ = '.';
    // Pad first, then strip: 5,000,000 becomes "005000000" and then ".005". The loop stops at a
    // digit because the value is not zero.
    p = put_padded(p, t.nanosecond, 9);
    while (p[-1] == '0') --p;
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    const int magnitude = std::abs(offset);
    *p++ = offset < 0 ? '-' : '+';
    // An offset of -19800 seconds gives 19800 / 3600 = 5 and 330 % 60 = 30, written as "-05:30".
    p = put_padded(p, static_cast<std::uint32_t>(magnitude / 3600), 2);
    *p++ = ':';
    p = put_padded(p, static_cast<std::uint32_t>(magnitude / 60 % 60), 2);
  }
  return std::string(buf, p);
}

}  // namespace torvex::records

namespace torvex::json {

Result<void> Codec<records::Rfc3339Time>::read(Reader& r, records::Rfc3339Time& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::String) return invalid_type(r, records::kExpected);
  auto text = r.read_string();
  if (!text) return std::unexpected(text.error());
  auto time = records::parse_rfc3339(*text);
  if (!time) {
    return fail(fmt::format("invalid value: string {}, expected {}", quoted_for_message(*text),
                            records::kExpected));
  }
  // Reached only after a successful parse, so a failed read leaves out unchanged.
  out.time = *time;
  return {};
}

void Codec<records::Rfc3339Time>::write(Writer& w, const records::Rfc3339Time& v) {
  w.string_value(records::format_timestamp_text(v.time));
}

}  // namespace torvex::json
