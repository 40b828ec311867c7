// The upload to a signed address against the curl program: one 256 MiB
// file PUT to the loopback fake's upload host, which hashes and drops the
// body as it comes.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "app/src/commands/cloud/upload_protocol.h"
#include "bench/bench_report.h"
#include "tests/fakes/common/fake_server.h"

namespace {

using torvex::bench::timed;

constexpr std::uint64_t kSize = 256ull << 20;

// Borrowed from main's stack, so it is valid only while main runs. It must be set before
// upload_url is called.
torvex::fakes::FakeServer* g_server = nullptr;
std::filesystem::path g_file;

std::string upload_url() { return g_server->url("/__uploads/bench.mp4") + "?sig=bench"; }

void upload_ours(benchmark::State& state) {
  torvex::records::UploadIntentResponse intent;
  intent.key = "bench.mp4";
  intent.upload_url = upload_url();
  timed(state, [&] {
    // The promise turns the callback into a blocking wait, so the timed span runs until the
    // upload's result arrives. The callback holds it by reference, and get() keeps this frame
    // alive until the value is set. It must be called exactly once: a second set_value would
    // throw, and no call at all would leave get() waiting forever.
    std::promise<std::expected<void, std::string>> done;
    auto answer = done.get_future();
    torvex::commands::cloud::direct_upload_put(
        g_file, intent, kSize, {},
        [&done](std::expected<void, std::string> r) { done.set_value(std::move(r)); });
    auto result = answer.get();
    if (!result) state.SkipWithError(result.error().c_str());
  });
}

void upload_peer(benchmark::State& state) {
  // No "Expect: 100-continue", which the client does not send either.
  std::string command = fmt::format("curl -s -f -o /dev/null -H 'Expect:' -T '{}' '{}'",
                                    g_file.string(), upload_url());
  // -T sends the file with PUT, the method scripted in main, and -f makes curl exit nonzero on an
  // HTTP error status.
  torvex::bench::timed_command(state, command);
}

}  // namespace

int main(int argc, char** argv) {
  torvex::fakes::FakeServer server;
  g_server = &server;
  server.discard_bodies("/__uploads/");
  torvex::fakes::Answer stored;
  server.script(torvex::fakes::Rule{"PUT", "/__uploads/bench.mp4", {stored}, true});

  g_file = std::filesystem::temp_directory_path() /
           fmt::format("torvex-upload-bench-{}.mp4", ::getpid());
  {
    // Closed at the end of this block, so the whole file is written before either side uploads it.
    // The loop writes 256 pieces of 1 MiB.
    std::ofstream out(g_file, std::ios::binary);
    std::vector<char> piece(1 << 20);
    for (std::uint64_t at = 0; at < kSize; at += piece.size()) {
      torvex::fakes::pattern_fill(at, piece);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  int rc = torvex::bench::run_pairs(argc, argv, [] {
    // With manual time the library takes each iteration's duration from the benchmark itself,
    // which is why both functions go through the timed helpers.
    benchmark::RegisterBenchmark("upload/ours", upload_ours)->Iterations(3)->UseManualTime();
    benchmark::RegisterBenchmark("upload/peer", upload_peer)->Iterations(3)->UseManualTime();
  });
  std::filesystem::remove(g_file);
  return rc;
}
