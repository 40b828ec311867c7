// The clip list on a 10,000-row catalog: the `list_clips` answer ("ours")
// against the sqlite3 tool's own JSON of the same query on the same file
// ("peer", process start included). Then starts torvex_desktop on that file
// and on a 100,000-row catalog and times `list_clips` over both bridges, in
// turn.
// Prints "bench catalog_list ratio=… ours=… peer=…",
// "bench catalog_list_bridge median_ms=… max_ms=…",
// "bench list_clips_100k_vs_sqlite3 ratio=… ours=… peer=…" (bridge medians
// against sqlite3's, in ms) and "bench list_clips_growth ratio=…" (100k ÷ 10k
// bridge medians; linear growth is 10).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/commands/library/clip_commands.h"
#include "bench/bench_data.h"
#include "bench/bench_report.h"
#include "bench/bridge_latency.h"
#include "core/src/json/codec.h"
#include "core/src/json/value.h"
#include "core/src/log/log.h"

namespace {

namespace fs = std::filesystem;
using torvex::adapters::library::Database;
using torvex::adapters::library::SqliteClipLibrary;
using torvex::bench::Lcg;

constexpr int kRows = 10'000;
constexpr int kLargeRows = 100'000;
constexpr const char* kColumns =
    "id, title, source_name, duration_seconds, size_bytes, width, height, fps, codec, container, "
    "created_at, updated_at, starred, tags, local_path, cloud_state, remote_clip_id, remote_key, "
    "share_url, share_expires_at, view_count, thumb_path, thumb_url, audio_track_labels";

fs::path g_root;
fs::path g_db;
fs::path g_large_root;

std::string stamp(Lcg& rng) {
  auto t = torvex::json::TimeTuple::from_unix_nanos(
      static_cast<std::int64_t>(1'765'000'000 + rng.below(1u << 25)) * 1'000'000'000 +
      static_cast<std::int64_t>(rng.below(10'000'000)) * 100);
  return *torvex::adapters::library::timestamp_db_text(t);
}

// One transaction of bound inserts: the catalog's own upsert would sync each row.
void fill(const fs::path& db_path, int rows) {
  auto lib = SqliteClipLibrary::open(db_path);  // creates the schema
  if (!lib) std::abort();
  lib->reset();
  auto db = Database::open(db_path.string(), SQLITE_OPEN_READWRITE);
  if (!db || !db->exec("BEGIN")) std::abort();
  Lcg rng;
  for (int i = 0; i < rows; ++i) {
    auto stmt =
        db->prepare(fmt::format("INSERT INTO clips ({}) VALUES (?1, ?2, 'Counter-Strike 2', "
                                "?3, ?4, 1920, 1080, 60, 'h264', 'mp4', ?5, ?6, ?7, ?8, ?9, "
                                "'synced', ?10, ?11, NULL, NULL, 0, ?12, NULL, "
                                "'[\"Game\",\"Microphone\"]')",
                                kColumns));
    if (!stmt) std::abort();
    const std::string id = torvex::bench::uuid_text(rng);
    (void)stmt->bind_text(1, id);
    (void)stmt->bind_text(2, fmt::format("Clip {} \"ace\"", i));
    (void)stmt->bind_int64(3, static_cast<std::int64_t>(5 + rng.below(120)));
    (void)stmt->bind_int64(4, static_cast<std::int64_t>(rng.next() << 4));
    (void)stmt->bind_text(5, stamp(rng));
    (void)stmt->bind_text(6, stamp(rng));
    (void)stmt->bind_int64(7, static_cast<std::int64_t>(rng.below(2)));
    (void)stmt->bind_text(8, i % 3 ? "[\"clutch\",\"ranked\"]" : "[]");
    (void)stmt->bind_text(9, fmt::format("/home/player/.local/share/Torvexd/clips/{}.mp4", id));
    (void)stmt->bind_text(10, torvex::bench::uuid_text(rng));
    (void)stmt->bind_text(11, fmt::format("clips/{}.mp4", id));
    (void)stmt->bind_text(12,
                          fmt::format("/home/player/.local/share/Torvexd/clips/thumbs/{}.jpg", id));
    if (!stmt->step()) std::abort();
  }
  if (!db->exec("COMMIT")) std::abort();
}

void BM_ours(benchmark::State& state) {
  auto lib = SqliteClipLibrary::open(g_db);
  if (!lib) {
    state.SkipWithError("open failed");
    return;
  }
  torvex::commands::library::LibraryState state_of_library;
  state_of_library.library = *lib;
  for (auto _ : state) {
    auto text = torvex::commands::library::list_clips(state_of_library);
    benchmark::DoNotOptimize(text);
  }
}

std::string sqlite3_json(const fs::path& db) {
  const std::string command =
      fmt::format("sqlite3 -json '{}' \"SELECT {} FROM clips ORDER BY created_at DESC\"",
                  db.string(), kColumns);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

void BM_peer(benchmark::State& state) {
  for (auto _ : state) {
    auto out = sqlite3_json(g_db);
    benchmark::DoNotOptimize(out);
  }
}

// The median of `runs` runs of sqlite3 on `db`, in ms.
double sqlite3_median_ms(const fs::path& db, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto out = sqlite3_json(db);
    benchmark::DoNotOptimize(out);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/torvex-catalog-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  g_root = pattern;
  g_db = g_root / "config" / "app.torvexd.desktop" / "library.db";
  torvex::log::set_stderr_output(false);
  fill(g_db, kRows);
  const int rc = torvex::bench::run_pairs(argc, argv, [] {
    benchmark::RegisterBenchmark("catalog_list/ours", BM_ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("catalog_list/peer", BM_peer)->Unit(benchmark::kMillisecond);
  });
  // The program on the same catalog and on ten times as many rows:
  // list_clips over the bridge, the two taken in turn (two small calls to a
  // large one) so that the machine's drift falls on both sides of the growth.
  char large_pattern[] = "/tmp/torvex-catalog-bench-XXXXXX";
  const bool large_made = ::mkdtemp(large_pattern) != nullptr;
  fs::path large_db;
  if (large_made) {
    g_large_root = large_pattern;
    large_db = g_large_root / "config" / "app.torvexd.desktop" / "library.db";
    fill(large_db, kLargeRows);
  }
  std::vector<double> small, large;
  {
    torvex::bench::BridgeProgram small_program(argv[0], g_root, "catalog_list_bridge");
    std::optional<torvex::bench::BridgeProgram> large_program;
    if (large_made) large_program.emplace(argv[0], g_large_root, "list_clips_100k_vs_sqlite3");
    const auto take = [](torvex::bench::BridgeProgram& program, std::vector<double>& into) {
      const double ms = program.call("list_clips");
      if (ms >= 0) into.push_back(ms);
    };
    for (int round = 0; small_program.ready() && round < 15; ++round) {
      take(small_program, small);
      take(small_program, small);
      if (large_program && large_program->ready()) take(*large_program, large);
    }
  }
  std::sort(small.begin(), small.end());
  std::sort(large.begin(), large.end());
  if (!small.empty()) {
    std::printf("bench catalog_list_bridge median_ms=%.1f max_ms=%.1f rows=%d\n",
                small[small.size() / 2], small.back(), kRows);
  }
  if (!large.empty()) {
    const double ours = large[large.size() / 2];
    const double peer = sqlite3_median_ms(large_db, 9);
    std::printf("bench list_clips_100k_vs_sqlite3 ratio=%.2f ours=%.1f peer=%.1f\n", ours / peer,
                ours, peer);
    if (!small.empty()) {
      const double ten = small[small.size() / 2];
      std::printf("bench list_clips_growth ratio=%.2f ours=%.1f peer=%.1f\n", ours / ten, ours,
                  ten);
    }
  }
  if (large_made) fs::remove_all(g_large_root);
  fs::remove_all(g_root);
  return rc;
}
