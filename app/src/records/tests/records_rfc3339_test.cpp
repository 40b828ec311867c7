/*
 * Tests the conversion between time tuples and RFC 3339 text in both directions. Formatting is
 * checked against fixed examples and then against model_text, a second implementation run over a
 * grid of field values. A tuple that the format cannot express is written as whole Unix seconds
 * instead. Parsing returns an empty optional on bad input, and the last test joins both directions
 * through the JSON codec.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/records/rfc3339.h"

namespace torvex::records {
namespace {

using json::TimeTuple;

TEST(RecordsRfc3339, FormatsTimestampText) {
  struct Case {
    TimeTuple time;
    std::string text;
  };
  // Fractions lose trailing zeros, so 759333300 ns becomes .7593333, and a zero fraction has no
  // dot. Offset hours and minutes carry the same sign. In the fallback the offset is subtracted:
  // 06:04:33 UTC on that day is 1797228273, so 30 offset seconds give 1797228243 and 24 offset
  // hours give 1797141873. The 999 ns are dropped.
  const std::vector<Case> cases = {
      {{2026, 147, 16, 16, 36, 759333300, 0, 0, 0}, "2026-05-27T16:16:36.7593333Z"},
      {{2026, 348, 6, 4, 33, 0, 0, 0, 0}, "2026-12-14T06:04:33Z"},
      {{2026, 348, 6, 4, 33, 1, 0, 0, 0}, "2026-12-14T06:04:33.000000001Z"},
      {{2024, 60, 0, 0, 0, 500000000, 5, 30, 0}, "2024-02-29T00:00:00.5+05:30"},
      {{2026, 348, 6, 4, 33, 0, -5, -30, 0}, "2026-12-14T06:04:33-05:30"},
      {{2026, 348, 6, 4, 33, 0, 0, -30, 0}, "2026-12-14T06:04:33-00:30"},
      {{2026, 348, 6, 4, 33, 0, 23, 59, 0}, "2026-12-14T06:04:33+23:59"},
      {{0, 1, 0, 0, 0, 0, 0, 0, 0}, "0000-01-01T00:00:00Z"},
      // Not expressible in RFC 3339: whole seconds since 1970.
      {{10000, 1, 0, 0, 0, 0, 0, 0, 0}, "253402300800"},
      {{2026, 348, 6, 4, 33, 999, 0, 0, 30}, "1797228243"},
      {{2026, 348, 6, 4, 33, 0, 24, 0, 0}, "1797141873"},
      {{-1, 1, 0, 0, 0, 0, 0, 0, 0}, "-62198755200"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp_text(c.time), c.text) << c.text;
}

// The formatter writes digits by hand; this is the same text through fmt.
std::string model_text(const TimeTuple& t) {
  const int offset = t.offset_total_seconds();
  // Offset minutes are deliberately absent from this test, so 127 minutes still produce date text.
  if (t.year < 0 || t.year > 9999 || std::abs(t.offset_hours) > 23 || t.offset_seconds != 0) {
    return fmt::format("{}", t.unix_seconds());
  }
  int month = 0, day = 0;
  t.month_day(month, day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, month, day, t.hour,
                                t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string fraction = fmt::format("{:09}", t.nanosecond);
    // The fraction is not zero here, so a digit to keep is always found. Nine is a minimum width:
    // 10 gives "000000010" and is cut to "00000001", while 1000000000 has ten digits and is cut to
    // "1".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.' + fraction;
  }
  if (offset == 0) return out + 'Z';
  // The sign comes from the total because the hour may be 0, as in -00:30. Excess minutes carry
  // over: 23 hours and 127 minutes are 90420 seconds, which print as +25:07.
  const int magnitude = std::abs(offset);
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                           magnitude / 60 % 60);
}

// Every field at its small, large and out-of-range values, including tuples
// no reader accepts (hour 255, a nanosecond past one second, 127 minutes).
TEST(RecordsRfc3339, FormatsEveryFieldLikeTheGeneralFormatter) {
  const std::int32_t years[] = {0, 7, 99, 2026, 9999};
  const std::uint16_t ordinals[] = {1, 60, 366};
  const std::uint8_t clock[] = {0, 9, 59, 255};
  const std::uint32_t nanos[] = {0, 1, 10, 500'000'000, 999'999'999, 1'000'000'000, 4'294'967'295};
  const std::int8_t hours[] = {0, 1, -1, 23, -23};
  const std::int8_t minutes[] = {0, 30, -30, 59, 127, -128};
  std::size_t checked = 0;
  for (auto year : years)
    for (auto ordinal : ordinals)
      for (auto c : clock)
        for (auto ns : nanos)
          for (auto h : hours)
            for (auto m : minutes) {
              // One value drives three fields: hour and second are c, and the minute is 59 - c %
              // 60, so 255 gives minute 44. The cast is required because braces do not allow
              // narrowing from int.
              const TimeTuple t{year, ordinal, c, static_cast<std::uint8_t>(59 - c % 60), c, ns,
                                h,    m,       0};
              ASSERT_EQ(format_timestamp_text(t), model_text(t))
                  << year << " " << ordinal << " " << int{c} << " " << ns << " " << int{h} << " "
                  << int{m};
              ++checked;
            }
  // The product is 12600 and guards against a loop that silently covers less than the full grid.
  EXPECT_EQ(checked, 5u * 3 * 4 * 7 * 5 * 6);
}

TEST(RecordsRfc3339, ParsesDateTimes) {
  struct Case {
    std::string text;
    std::optional<TimeTuple> time;
  };
  // Lower-case t and z are accepted. Digits after the ninth are cut off, not rounded, so
  // .1234567891 gives 123456789 ns. The rejected texts cover a leap day in a common year, hour and
  // minute limits, a missing offset, a dot without digits, an offset without its colon and a
  // trailing space.
  const std::vector<Case> cases = {
      {"2026-12-14T06:04:33Z", TimeTuple{2026, 348, 6, 4, 33, 0, 0, 0, 0}},
      {"2026-12-14t06:04:33z", TimeTuple{2026, 348, 6, 4, 33, 0, 0, 0, 0}},
      {"2026-12-14T07:04:33.250+01:00", TimeTuple{2026, 348, 7, 4, 33, 250000000, 1, 0, 0}},
      {"2026-12-14T00:34:33.1234567891-05:30",
       TimeTuple{2026, 348, 0, 34, 33, 123456789, -5, -30, 0}},
      {"2024-02-29T23:59:59Z", TimeTuple{2024, 60, 23, 59, 59, 0, 0, 0, 0}},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-14T24:00:00Z", std::nullopt},
      {"2026-12-14T06:60:00Z", std::nullopt},
      {"2026-12-14T06:04:33", std::nullopt},
      {"2026-12-14 06:04:33Z", std::nullopt},
      {"2026-12-14T06:04:33.Z", std::nullopt},
      {"2026-12-14T06:04:33+0100", std::nullopt},
      {"2026-12-14T06:04:33+24:00", std::nullopt},
      {"2026-12-14T06:04:33Z ", std::nullopt},
      {"26-12-14T06:04:33Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
}

TEST(RecordsRfc3339, TextRoundTripsThroughTheCodec) {
  const TimeTuple t{2026, 147, 16, 16, 36, 759333300, -3, 0, 0};
  auto text = json::to_text(Rfc3339Time{t});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "\"2026-05-27T16:16:36.7593333-03:00\"");
  // Reading pads the seven digits back to nine, which restores 759333300 exactly.
  auto back = json::from_text<Rfc3339Time>(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->time, t);
}

}  // namespace
}  // namespace torvex::records
