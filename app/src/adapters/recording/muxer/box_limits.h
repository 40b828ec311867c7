#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace torvex::adapters::recording::muxer {

/// The largest value a 32-bit box field holds.
inline constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
/// The write buffer of the writers that stream a whole file.
inline constexpr std::size_t kWriteBuffer = 1 << 20;

}  // namespace torvex::adapters::recording::muxer
