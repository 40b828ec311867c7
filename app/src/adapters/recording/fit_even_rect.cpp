#include "app/src/adapters/recording/fit_even_rect.h"

#include <algorithm>

namespace torvex::adapters::recording {

namespace {

std::uint64_t even_at_least_two(std::uint64_t value) {
  value &= ~std::uint64_t{1};
  return value < 3 ? 2 : value;
}

}  // namespace

OutputRect fit_even_rect(std::uint32_t source_width, std::uint32_t source_height,
                         std::uint32_t output_width, std::uint32_t output_height) {
  // 64-bit throughout: the cross products of two 32-bit sizes overflow 32 bits.
  const std::uint64_t sw = source_width;
  const std::uint64_t sh = source_height;
  const std::uint64_t ow = output_width;
  const std::uint64_t oh = output_height;
  std::uint64_t fw = 0;
  std::uint64_t fh = 0;
  if (sw * oh > sh * ow) {
    fw = ow;
    fh = sh * ow / std::max<std::uint64_t>(sw, 1);
  } else {
    fw = sw * oh / std::max<std::uint64_t>(sh, 1);
    fh = oh;
  }
  fw = std::min(even_at_least_two(fw), ow);
  fh = std::min(even_at_least_two(fh), oh);
  // Half the margin rounded down to even: odd margins leave the extra
  // pixels at the right and bottom.
  const std::uint64_t left = ((ow - fw) / 4) * 2;
  const std::uint64_t top = ((oh - fh) / 4) * 2;
  return OutputRect{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                    static_cast<std::uint32_t>(left + fw), static_cast<std::uint32_t>(top + fh)};
}

}  // namespace torvex::adapters::recording
