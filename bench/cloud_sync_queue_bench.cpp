// The upload queue file with 10,000 jobs: one persist plus one load
// ("ours") against `jq . queue.json > out` on the same file ("peer", process
// start included). Then starts torvex_desktop on that queue and times
// `cloud_sync_status` over the bridge. Prints
// "bench cloud_sync_queue ratio=… ours=… peer=…" and
// "bench cloud_sync_queue_bridge median_ms=… max_ms=…".

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/src/cloud_sync/queue.h"
#include "bench/bench_data.h"
#include "bench/bench_report.h"
#include "bench/bridge_latency.h"
#include "core/src/log/log.h"

namespace {

namespace fs = std::filesystem;
using torvex::cloud_sync::CloudSyncQueue;
using torvex::records::CloudSyncJob;
using torvex::records::CloudSyncJobReason;
using torvex::records::CloudSyncJobState;

constexpr int kJobs = 10'000;

fs::path g_root;
fs::path g_queue;

// Jobs of every state, about a third with progress and an error text.
CloudSyncQueue sample_queue() {
  torvex::bench::Lcg rng;
  CloudSyncQueue queue;
  for (int i = 0; i < kJobs; ++i) {
    CloudSyncJob job;
    job.clip_id = torvex::bench::uuid_text(rng);
    job.state = static_cast<CloudSyncJobState>(rng.below(3));
    // Manual: the program's worker drops automatic jobs while backup is off.
    job.reason = CloudSyncJobReason::Manual;
    job.attempts = static_cast<std::uint32_t>(rng.below(10));
    job.created_at_ms = 1'765'000'000'000 + static_cast<std::int64_t>(rng.below(1u << 30));
    job.updated_at_ms = job.created_at_ms + 1000;
    if (i % 3 == 0) {
      job.bytes_total = 50'000'000 + rng.below(1u << 20);
      job.bytes_uploaded = *job.bytes_total / 2;
      job.last_error = "Torvexd's servers hit a problem. Try again in a moment.";
    }
    if (job.state != CloudSyncJobState::Uploading)
      job.next_attempt_at_ms = job.updated_at_ms + 30'000;
    queue.jobs.emplace(job.clip_id, job);
  }
  queue.last_error = "cloud upload is not built yet";
  return queue;
}

void BM_ours(benchmark::State& state) {
  const auto queue = sample_queue();
  auto handle = CloudSyncQueue::load(g_queue);
  for (auto _ : state) {
    if (!CloudSyncQueue::persist(*handle, queue)) {
      state.SkipWithError("persist failed");
      return;
    }
    auto loaded = CloudSyncQueue::load(g_queue);
    benchmark::DoNotOptimize(loaded);
  }
}

void BM_peer(benchmark::State& state) {
  const std::string command =
      fmt::format("jq . '{}' > '{}'", g_queue.string(), (g_root / "out.json").string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("jq failed");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/torvex-queue-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  g_root = pattern;
  g_queue = g_root / "config" / "app.torvexd.desktop" / "cloud-sync-queue.json";
  torvex::log::set_stderr_output(false);
  {
    auto handle = CloudSyncQueue::load(g_queue);
    if (!CloudSyncQueue::persist(*handle, sample_queue())) return 1;
  }
  const int rc = torvex::bench::run_pairs(argc, argv, [] {
    benchmark::RegisterBenchmark("cloud_sync_queue/ours", BM_ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("cloud_sync_queue/peer", BM_peer)->Unit(benchmark::kMillisecond);
  });
  // A synchronous command over the whole queue: the interface waits on it.
  torvex::bench::time_bridge_command(argv[0], g_root, "cloud_sync_status",
                                     "cloud_sync_queue_bridge", fmt::format("jobs={}", kJobs));
  fs::remove_all(g_root);
  return rc;
}
