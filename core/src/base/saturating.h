#pragma once
// Integer arithmetic that clamps to the type's range instead of wrapping, for
// counters and time sums that must never turn around on overflow.

#include <cstdint>

namespace torvex::base {

std::int64_t sat_add(std::int64_t a, std::int64_t b);
std::int64_t sat_sub(std::int64_t a, std::int64_t b);
std::int64_t sat_mul(std::int64_t a, std::int64_t b);

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b);
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b);

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b);
std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b);
std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b);

/// a * b / c with a 128-bit product, truncated toward zero and clamped to
/// the int64 range. c == 0 gives the limit in the product's direction (0 for
/// a zero product).
std::int64_t mul_div_i64(std::int64_t a, std::int64_t b, std::int64_t c);

/// a * b / c with a 128-bit product, clamped to the uint64 range. c == 0
/// gives UINT64_MAX (0 for a zero product).
std::uint64_t mul_div_u64(std::uint64_t a, std::uint64_t b, std::uint64_t c);

}  // namespace torvex::base
