#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/src/records/rfc3339.h"

namespace torvex::records {
namespace {

using json::TimeTuple;

TEST(RecordsRfc3339, FormatsTimestampText) {
  struct Case {
    TimeTuple time;
    std::string text;
  };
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

TEST(RecordsRfc3339, ParsesDateTimes) {
  struct Case {
    std::string text;
    std::optional<TimeTuple> time;
  };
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
  auto back = json::from_text<Rfc3339Time>(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->time, t);
}

}  // namespace
}  // namespace torvex::records
