/*
 * Tests version 7 UUIDs: their text form, the fixed version and variant digits, and the leading
 * millisecond timestamp. Ids are made from the system time, from a given time and from a manual
 * clock installed as the default, and the timestamp is read back out of the text for comparison.
 */
#include "core/src/base/uuid.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"

namespace torvex::base {
namespace {

std::uint64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Joins the first 8 and the next 4 hex digits, skipping the hyphen at index 8, into the 48-bit
// millisecond count.
std::uint64_t time_field(const std::string& text) {
  std::string hex = text.substr(0, 8) + text.substr(9, 4);
  return std::stoull(hex, nullptr, 16);
}

TEST(UuidV7, ManyIdsAreDistinctWellFormedAndStampedWithNow) {
  const std::uint64_t before = unix_ms_now();
  std::set<std::string> seen;
  for (int i = 0; i < 10'000; ++i) {
    const std::string text = uuid_v7().to_string();
    ASSERT_EQ(text.size(), 36u) << text;
    for (std::size_t pos : {8u, 13u, 18u, 23u}) {
      ASSERT_EQ(text[pos], '-') << text;
    }
    ASSERT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    ASSERT_EQ(text[14], '7') << text;
    // The variant's top two bits are binary 10, which leaves 8, 9, a or b for this digit.
    ASSERT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  const std::uint64_t after = unix_ms_now();
  EXPECT_EQ(seen.size(), 10'000u);
  // Fixed-width lower-case hex sorts like the number it spells, so the first and last ids carry
  // the smallest and largest times and bound all the others.
  for (const std::string& text : {*seen.begin(), *seen.rbegin()}) {
    EXPECT_GE(time_field(text), before) << text;
    EXPECT_LE(time_field(text), after) << text;
  }
}

TEST(UuidV7, TimeFieldIsBigEndianMillisecondsAndFollowsTheDefaultClock) {
  const Uuid fixed = uuid_v7_at(0x0123'4567'89abULL);
  EXPECT_EQ(fixed.to_string().substr(0, 13), "01234567-89ab");
  EXPECT_EQ(uuid_v7_at(0).to_string().substr(0, 15), "00000000-0000-7");

  auto clock = std::make_shared<platform::clock::ManualClock>(
      platform::clock::SystemTime{std::chrono::milliseconds(1'736'000'000'123)});
  platform::clock::set_default_clock(clock);
  const std::string text = uuid_v7().to_string();
  platform::clock::set_default_clock(nullptr);
  EXPECT_EQ(time_field(text), 1'736'000'000'123u);
}

TEST(Uuid, TextIsLowerCaseHexWithHyphens) {
  Uuid id;
  for (int i = 0; i < 16; ++i) {
    // Multiplying by 17 repeats the digit: 10 * 17 = 170 = 0xaa.
    id.bytes[i] = static_cast<std::uint8_t>(i * 17);
  }
  EXPECT_EQ(id.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
}

}  // namespace
}  // namespace torvex::base
