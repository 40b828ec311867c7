// Runs the registered benchmarks and prints one "bench <name> ratio=… ours=… peer=…" line for
// each pair registered as "<name>/ours" and "<name>/peer", from the fastest repetition of each.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace torvex::bench {

/// Each iteration's wall time of `body`, for benchmarks with UseManualTime.
template <typename F>
void timed(benchmark::State& state, F&& body) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    body();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

/// Each iteration's wall time of the shell `command` (a peer program); a
/// failed command fails the run.
inline void timed_command(benchmark::State& state, const std::string& command) {
  timed(state, [&] {
    if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
  });
}

class BestTimes : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      const double ns = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
      auto [it, added] = best.try_emplace(r.run_name.function_name, ns);
      if (!added) it->second = std::min(it->second, ns);
    }
  }
  std::map<std::string, double> best;
};

template <typename Register>
int run_pairs(int argc, char** argv, Register register_all) {
  benchmark::Initialize(&argc, argv);
  register_all();
  BestTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  for (const auto& [name, ours] : times.best) {
    if (!name.ends_with("/ours")) continue;
    const std::string base = name.substr(0, name.size() - 5);
    auto peer = times.best.find(base + "/peer");
    if (peer == times.best.end()) continue;
    std::printf("bench %s ratio=%.2f ours=%.0f peer=%.0f\n", base.c_str(), ours / peer->second,
                ours, peer->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace torvex::bench
