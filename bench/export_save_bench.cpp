// File mode of `save_exported_clip` for a 256 MiB body through
// store_exported_clip (a flushed temporary file renamed over the target)
// against its peer on the same file system: cp of the same bytes from a
// file, then sync of the copy. Times are the best of three runs in ns, the
// peer processes counted from start to exit. Works beside the build folder,
// on the disk a user's export lands on. Run by hand.

#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/commands/export/export_save.h"
#include "bench/bench_report.h"

namespace {

namespace fs = std::filesystem;
namespace dispatch = torvex::dispatch;

constexpr std::size_t kBodyBytes = 256u * 1024 * 1024;

struct Workspace {
  fs::path dir;
  dispatch::RawBody body;
  torvex::commands::library::LibraryState library;

  Workspace() : dir(fs::temp_directory_path() / fmt::format("export-save-bench-{}", ::getpid())) {
    fs::create_directories(dir);
    // Bytes that no file system can compress or skip.
    body.resize(kBodyBytes);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(body.data() + i, &x, 8);
    }
    std::ofstream(dir / "source.mp4", std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()),
               static_cast<std::streamsize>(body.size()));
    library.library = *torvex::adapters::library::SqliteClipLibrary::open_in_memory();
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_store_exported_clip(benchmark::State& state) {
  auto& w = workspace();
  const fs::path dest = w.dir / "ours.mp4";
  dispatch::Request request{"save_exported_clip",
                            std::move(w.body),
                            {{"x-dest-path", dest.string()}, {"x-into-library", "0"}},
                            dispatch::Reply([](dispatch::Outcome) {})};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto saved = torvex::commands::exporting::store_exported_clip(w.library, request);
    const auto end = std::chrono::steady_clock::now();
    if (!saved) state.SkipWithError(saved.error().c_str());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  w.body = std::move(std::get<dispatch::RawBody>(request.payload));
  fs::remove(dest);
}

void BM_cp_then_sync(benchmark::State& state) {
  auto& w = workspace();
  const fs::path dest = w.dir / "peer.mp4";
  const std::string command = fmt::format(
      "cp '{}' '{}' && sync '{}'", (w.dir / "source.mp4").string(), dest.string(), dest.string());
  for (auto _ : state) {
    fs::remove(dest);
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const auto end = std::chrono::steady_clock::now();
    if (rc != 0) state.SkipWithError("cp or sync failed");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  fs::remove(dest);
}

}  // namespace

int main(int argc, char** argv) {
  return torvex::bench::run_pairs(argc, argv, [] {
    for (auto [name, fn] : {std::pair{"export_save/ours", &BM_store_exported_clip},
                            std::pair{"export_save/peer", &BM_cp_then_sync}}) {
      benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(
          benchmark::kMillisecond);
    }
  });
}
