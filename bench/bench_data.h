// Deterministic inputs for the benchmarks, so every run and every peer sees the same bytes.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace torvex::bench {

struct Lcg {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 33;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

/// A version-7-shaped UUID text.
inline std::string uuid_text(Lcg& rng) {
  return fmt::format("{:08x}-{:04x}-7{:03x}-{:04x}-{:012x}", rng.next() & 0xffffffff,
                     rng.below(0x10000), rng.below(0x1000), 0x8000 | rng.below(0x4000),
                     (rng.next() << 16 | rng.below(0x10000)) & 0xffffffffffffull);
}

}  // namespace torvex::bench
