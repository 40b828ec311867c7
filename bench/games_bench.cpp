// Game detection's file work against plain tools on the same files: the
// installed-games index over 2,000 Steam application manifests against grep
// pulling their "name" and "installdir" lines (goal: ratio at most 3), and
// building the game database from an 11,114-row table against awk loading
// it into a map (goal: at most 0.5). Prints one line per case:
// "bench games_<case> ratio=<ours/peer> ours=<ns> peer=<ns>".

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/adapters/recording/game_detection/game_tables.h"
#include "app/src/adapters/recording/game_detection/installed_games.h"
#include "bench/bench_data.h"
#include "bench/bench_report.h"

namespace {

namespace fs = std::filesystem;
namespace detection = torvex::adapters::recording::game_detection;

constexpr std::size_t kManifests = 2'000;
constexpr std::size_t kDatabaseRows = 11'114;

fs::path g_dir;
std::string g_database;

fs::path steamapps() { return g_dir / "drives/c/Program Files (x86)/Steam/steamapps"; }

void write_manifests() {
  fs::create_directories(steamapps());
  for (std::size_t i = 0; i < kManifests; ++i) {
    std::ofstream(steamapps() / fmt::format("appmanifest_{}.acf", 10 + i * 10), std::ios::binary)
        << fmt::format(
               "\"AppState\"\n{{\n\t\"appid\"\t\t\"{0}\"\n\t\"Universe\"\t\t\"1\"\n"
               "\t\"name\"\t\t\"Game Number {0}\"\n\t\"StateFlags\"\t\t\"4\"\n"
               "\t\"installdir\"\t\t\"Game{0}\"\n\t\"SizeOnDisk\"\t\t\"{1}\"\n}}\n",
               10 + i * 10, 1'000'000 + i);
  }
}

// Byte-sorted keys of one to three path pieces, as the shipped table.
std::string database_text() {
  torvex::bench::Lcg rng;
  std::vector<std::string> rows;
  rows.reserve(kDatabaseRows);
  for (std::size_t i = 0; i < kDatabaseRows; ++i) {
    const std::string exe = fmt::format("game{:05}_{}.exe", i, rng.below(1000));
    std::string key = exe;
    if (i % 3 == 1) key = fmt::format("studio{}/{}", rng.below(500), exe);
    if (i % 3 == 2) key = fmt::format("studio{}/bin/{}", rng.below(500), exe);
    rows.push_back(fmt::format("{}\tGame Title {}", key, i));
  }
  std::sort(rows.begin(), rows.end());
  std::string text;
  for (const auto& row : rows) text += row + "\n";
  return text;
}

void index_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto entries = detection::build_installed_games_index();
    if (entries.size() != kManifests) state.SkipWithError("the index missed manifests");
    benchmark::DoNotOptimize(entries);
  }
}

void index_peer(benchmark::State& state) {
  const std::string command =
      fmt::format("grep -h '\"name\"\\|\"installdir\"' '{}'/appmanifest_*.acf >/dev/null",
                  steamapps().string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("grep failed");
  }
}

void database_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto database = detection::build_game_database(g_database);
    if (database.by_path.size() != kDatabaseRows) state.SkipWithError("rows went missing");
    benchmark::DoNotOptimize(database);
  }
}

void database_peer(benchmark::State& state) {
  const std::string command =
      fmt::format("awk -F'\\t' '{{m[$1]=$2}}' '{}'", (g_dir / "database.tsv").string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("awk failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = fs::temp_directory_path() / fmt::format("torvex-games-bench-{}", ::getpid());
  write_manifests();
  g_database = database_text();
  std::ofstream(g_dir / "database.tsv", std::ios::binary) << g_database;
  ::setenv("TORVEX_SIM_DRIVES", (g_dir / "drives").c_str(), 1);
  ::setenv("ProgramFiles(x86)", "C:\\Program Files (x86)", 1);
  ::setenv("PROGRAMDATA", "C:\\ProgramData", 1);
  ::unsetenv("ProgramFiles");
  const int rc = torvex::bench::run_pairs(argc, argv, [] {
    // In rounds, each side once a round, so that a slow spell falls on both.
    for (int round = 0; round < 3; ++round) {
      benchmark::RegisterBenchmark("games_index/ours", index_ours)->Iterations(5);
      benchmark::RegisterBenchmark("games_index/peer", index_peer)->Iterations(5);
      benchmark::RegisterBenchmark("games_database/ours", database_ours)->Iterations(20);
      benchmark::RegisterBenchmark("games_database/peer", database_peer)->Iterations(20);
    }
  });
  fs::remove_all(g_dir);
  return rc;
}
