/*
 * Clamping integer arithmetic for signed 64-bit and unsigned 64- and 32-bit values. The simple
 * operations let the compiler's overflow builtins detect a result that does not fit, then pick the
 * limit on the side where the true result lies. The multiply-and-divide functions work in 128 bits
 * instead, so an intermediate product may exceed 64 bits as long as the quotient fits. No state is
 * kept.
 */
#include "core/src/base/saturating.h"

#include <limits>

namespace torvex::base {
namespace {

template <typename T>
T unsigned_add(T a, T b) {
  T out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

template <typename T>
T unsigned_sub(T a, T b) {
  T out;
  return __builtin_sub_overflow(a, b, &out) ? T{0} : out;
}

template <typename T>
T unsigned_mul(T a, T b) {
  T out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

}  // namespace

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    // A signed sum overflows only when both operands have the same sign, so the sign of b alone
    // gives the direction.
    return b > 0 ? kI64Max : kI64Min;
  }
  return out;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    // A difference overflows only when the signs differ: 0 - INT64_MIN would be 2^63, and b < 0
    // selects the maximum.
    return b < 0 ? kI64Max : kI64Min;
  }
  return out;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? kI64Min : kI64Max;
  }
  return out;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return unsigned_add(a, b); }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return unsigned_sub(a, b); }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return unsigned_mul(a, b); }

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) { return unsigned_add(a, b); }
std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return unsigned_sub(a, b); }
std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) { return unsigned_mul(a, b); }

std::int64_t mul_div_i64(std::int64_t a, std::int64_t b, std::int64_t c) {
  // |a * b| <= 2^126, so the product always fits in 128 bits.
  const __int128 product = static_cast<__int128>(a) * b;
  if (c == 0) {
    return product > 0 ? kI64Max : (product < 0 ? kI64Min : 0);
  }
  const __int128 quotient = product / c;
  if (quotient > kI64Max) {
    return kI64Max;
  }
  // Both bounds are tested before the cast below, which would otherwise drop the high bits.
  if (quotient < kI64Min) {
    return kI64Min;
  }
  return static_cast<std::int64_t>(quotient);
}

std::uint64_t mul_div_u64(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  if (c == 0) {
    return product == 0 ? 0 : kMax;
  }
  const unsigned __int128 quotient = product / c;
  return quotient > kMax ? kMax : static_cast<std::uint64_t>(quotient);
}

}  // namespace torvex::base
