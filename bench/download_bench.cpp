// The streamed download of a signed address against the curl program: the
// loopback fake serves 256 MiB it generates as it sends, and both write the
// body to a file in the temporary folder.

#include <unistd.h>

#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "app/src/commands/cloud/download.h"
#include "bench/bench_report.h"
#include "tests/fakes/common/fake_server.h"

namespace {

using torvex::bench::timed;

constexpr std::uint64_t kSize = 256ull << 20;

// Set in main before the benchmarks run. It points at a local of main, so it is valid only until
// main returns.
torvex::fakes::FakeServer* g_server = nullptr;
std::filesystem::path g_ours;
std::filesystem::path g_peer;

std::string file_url() { return g_server->url("/__files/bench.mp4") + "?sig=bench"; }

void download_ours(benchmark::State& state) {
  timed(state, [&] {
    // The callback holds a reference to this local promise, so the wait on the future below has to
    // stay: it keeps the frame alive until the result arrives and puts the whole download inside
    // the timed span. The callback may report once only, as a second set_value throws.
    std::promise<std::expected<void, std::string>> done;
    auto answer = done.get_future();
    torvex::commands::cloud::download_to_file(
        file_url(), g_ours, "cloud clip",
        [&done](std::expected<void, std::string> r) { done.set_value(std::move(r)); });
    auto result = answer.get();
    if (!result) state.SkipWithError(result.error().c_str());
  });
}

void download_peer(benchmark::State& state) {
  // With -f curl exits non-zero on an HTTP error status. The quotes keep a shell from reading the
  // ? of the query as a wildcard.
  torvex::bench::timed_command(state,
                               fmt::format("curl -s -f -o '{}' '{}'", g_peer.string(), file_url()));
}

}  // namespace

int main(int argc, char** argv) {
  torvex::fakes::FakeServer server;
  g_server = &server;
  torvex::fakes::Answer file;
  file.generated = kSize;
  server.script(torvex::fakes::Rule{"GET", "/__files/bench.mp4", {file}, true});
  const auto temp = std::filesystem::temp_directory_path();
  // The process id in both names keeps two runs at the same time from writing to each other's
  // files.
  g_ours = temp / fmt::format("torvex-download-bench-{}-ours.mp4", ::getpid());
  g_peer = temp / fmt::format("torvex-download-bench-{}-peer.mp4", ::getpid());
  int rc = torvex::bench::run_pairs(argc, argv, [] {
    benchmark::RegisterBenchmark("download/ours", download_ours)->Iterations(3)->UseManualTime();
    benchmark::RegisterBenchmark("download/peer", download_peer)->Iterations(3)->UseManualTime();
  });
  std::filesystem::remove(g_ours);
  std::filesystem::remove(g_peer);
  return rc;
}
