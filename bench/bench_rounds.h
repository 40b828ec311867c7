// Registers benchmarks in rounds: one iteration of each in turn, three times,
// so that the machine's drift over a run falls on every side of a ratio
// alike (each side then reports its best round).
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace torvex::bench {

using NamedBenchmark = std::pair<std::string, std::function<void(benchmark::State&)>>;

inline void register_rounds(const std::vector<NamedBenchmark>& bodies, int rounds = 3) {
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [name, body] : bodies) {
      benchmark::RegisterBenchmark(name.c_str(), body)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace torvex::bench
