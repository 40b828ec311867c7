/*
 * Table tests for the clamping arithmetic. Each row gives operands and the exact expected result,
 * with rows on both sides of the limits, so that clamping too early fails as surely as wrapping.
 * The signed, unsigned and multiply-divide functions have separate tables because their limits and
 * their results for a zero divisor differ.
 */
#include "core/src/base/saturating.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace torvex::base {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

TEST(Saturating, SignedOperationsClampInBothDirections) {
  struct Case {
    char op;
    std::int64_t a, b, expected;
  };
  // Two subtraction rows sit at the edge: 0 - INT64_MIN is 2^63 and must clamp, while -1 -
  // INT64_MIN is exactly 2^63 - 1 and fits. Both expect the same value for different reasons.
  const std::vector<Case> cases = {
      {'+', 2, 3, 5},
      {'+', kInt64Max, 1, kInt64Max},
      {'+', kMin, -1, kMin},
      {'+', kInt64Max, kMin, -1},
      {'-', 5, 7, -2},
      {'-', kMin, 1, kMin},
      {'-', kInt64Max, -1, kInt64Max},
      {'-', 0, kMin, kInt64Max},
      {'-', -1, kMin, kInt64Max},
      {'*', -4, 5, -20},
      {'*', kInt64Max, 2, kInt64Max},
      {'*', kMin, 2, kMin},
      {'*', kInt64Max, -2, kMin},
      {'*', kMin, -1, kInt64Max},
      {'*', kMin, 0, 0},
  };
  for (const Case& c : cases) {
    std::int64_t got = c.op == '+'   ? sat_add(c.a, c.b)
                       : c.op == '-' ? sat_sub(c.a, c.b)
                                     : sat_mul(c.a, c.b);
    EXPECT_EQ(got, c.expected) << c.a << ' ' << c.op << ' ' << c.b;
  }
}

TEST(Saturating, UnsignedOperationsClampAtZeroAndMax) {
  struct Case {
    char op;
    std::uint64_t a, b, expected;
  };
  const std::vector<Case> cases = {
      {'+', 1, 2, 3},
      {'+', kU64Max, 1, kU64Max},
      {'+', kU32Max, 1, std::uint64_t{kU32Max} + 1},
      {'-', 3, 5, 0},
      {'-', 5, 3, 2},
      {'*', std::uint64_t{1} << 32, std::uint64_t{1} << 32, kU64Max},
      {'*', 70'000, 70'000, 4'900'000'000},
  };
  for (const Case& c : cases) {
    // The operands are 64-bit fields, so this picks the uint64 overloads even for small values.
    // The uint32 overloads need the explicitly typed calls after the loop.
    std::uint64_t got = c.op == '+'   ? sat_add(c.a, c.b)
                        : c.op == '-' ? sat_sub(c.a, c.b)
                                      : sat_mul(c.a, c.b);
    EXPECT_EQ(got, c.expected) << c.a << ' ' << c.op << ' ' << c.b;
  }
  // u32 overloads with their own operands.
  EXPECT_EQ(sat_add(kU32Max, std::uint32_t{1}), kU32Max);
  EXPECT_EQ(sat_add(std::uint32_t{1}, std::uint32_t{2}), 3u);
  EXPECT_EQ(sat_sub(std::uint32_t{3}, std::uint32_t{5}), 0u);
  EXPECT_EQ(sat_mul(std::uint32_t{70'000}, std::uint32_t{70'000}), kU32Max);
  // 65,535 * 65,537 is exactly 2^32 - 1, so the maximum here is the true product, not a clamp.
  EXPECT_EQ(sat_mul(std::uint32_t{65'535}, std::uint32_t{65'537}), kU32Max);
  EXPECT_EQ(sat_mul(std::uint32_t{65'536}, std::uint32_t{65'535}), 4'294'901'760u);
}

TEST(Saturating, MulDivUses128BitProductAndClamps) {
  struct Case {
    std::int64_t a, b, c, expected;
  };
  // INT64_MIN * -1 is 2^63, one above the maximum, so both the row with -1 as factor and the one
  // with -1 as divisor must clamp.
  const std::vector<Case> cases = {
      {9'000'000'000'000'000'000, 10'000'000, 1'000'000'000, 90'000'000'000'000'000},
      {kInt64Max, 10'000'000, 1, kInt64Max},
      {kInt64Max, kInt64Max, kInt64Max, kInt64Max},
      {kMin, 10, 1, kMin},
      {kMin, -1, 1, kInt64Max},
      {kMin, 1, -1, kInt64Max},
      {-7, 1, 2, -3},  // truncated toward zero
      {7, 1, -2, -3},
      {5, 5, 0, kInt64Max},
      {-5, 5, 0, kMin},
      {0, 5, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mul_div_i64(c.a, c.b, c.c), c.expected) << c.a << " * " << c.b << " / " << c.c;
  }

  struct UCase {
    std::uint64_t a, b, c, expected;
  };
  // UINT64_MAX * 3 / 4 needs the wide product but has a quotient that fits: it ends in 711.25 and
  // is truncated to 711.
  const std::vector<UCase> ucases = {
      {kU64Max, kU64Max, kU64Max, kU64Max},
      {kU64Max, 3, 4, 13'835'058'055'282'163'711u},
      {kU64Max, 2, 1, kU64Max},
      {10, 3, 4, 7},
      {1, 1, 0, kU64Max},
      {0, 1, 0, 0},
  };
  for (const UCase& c : ucases) {
    EXPECT_EQ(mul_div_u64(c.a, c.b, c.c), c.expected) << c.a << " * " << c.b << " / " << c.c;
  }
}

}  // namespace
}  // namespace torvex::base
