// The HTTP client against the curl program on the same loopback fake:
// 1,000 sequential 16 KiB GETs over one connection, and one 256 MiB
// streamed download to nowhere.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/src/http/client.h"
#include "bench/bench_report.h"
#include "tests/fakes/common/fake_server.h"

namespace {

using torvex::bench::timed;

constexpr int kSmallCount = 1000;
constexpr std::uint64_t kSmallSize = 16 * 1024;
constexpr std::uint64_t kStreamSize = 256ull << 20;

torvex::fakes::FakeServer* g_server = nullptr;
std::filesystem::path g_config;

void small_ours(benchmark::State& state) {
  // Built outside the timed lambda, so setting up the client is not measured, and shared by all
  // requests so that they can reuse one connection.
  torvex::http::Client client;
  timed(state, [&] {
    for (int i = 0; i < kSmallCount; ++i) {
      torvex::http::Request r;
      r.url = g_server->url("/small");
      auto result = client.send(r);
      if (!result || result->body.size() != kSmallSize) state.SkipWithError("a small GET failed");
    }
  });
}

void small_peer(benchmark::State& state) {
  // One curl process takes all 1,000 addresses from the config file, so it can keep its connection
  // open between them as the client does.
  std::string command = fmt::format("curl -s -K '{}'", g_config.string());
  torvex::bench::timed_command(state, command);
}

void stream_ours(benchmark::State& state) {
  torvex::http::Client client;
  timed(state, [&] {
    // Declared inside the lambda so that the count starts at 0 on each timed run; otherwise the
    // size check below would fail from the second run on.
    std::uint64_t received = 0;
    torvex::http::Request r;
    r.url = g_server->url("/stream");
    // 268,435,456 bytes in 300 s allows for a rate as low as about 0.9 MB/s.
    r.deadline = std::chrono::minutes(5);
    // Counts the bytes and drops them, so no disk write enters the time, matching the peer's
    // /dev/null.
    r.sink = [&](std::string_view piece) {
      received += piece.size();
      return true;
    };
    auto result = client.send(r);
    if (!result || received != kStreamSize) state.SkipWithError("the streamed GET failed");
  });
}

void stream_peer(benchmark::State& state) {
  std::string command = fmt::format("curl -s -o /dev/null '{}'", g_server->url("/stream"));
  torvex::bench::timed_command(state, command);
}

}  // namespace

int main(int argc, char** argv) {
  torvex::fakes::FakeServer server;
  g_server = &server;
  torvex::fakes::Answer small;
  small.generated = kSmallSize;
  torvex::fakes::Answer stream;
  stream.generated = kStreamSize;
  server.script(torvex::fakes::Rule{"GET", "/small", {small}, true});
  server.script(torvex::fakes::Rule{"GET", "/stream", {stream}, true});

  g_config =
      std::filesystem::temp_directory_path() / fmt::format("torvex-http-bench-{}.curl", ::getpid());
  {
    // The inner scope closes the stream, which flushes the whole list to disk before curl reads
    // it.
    std::ofstream out(g_config);
    // curl pairs outputs with addresses in order, so each url needs an output line of its own; a
    // body without one would go to standard output.
    for (int i = 0; i < kSmallCount; ++i)
      out << "url = \"" << server.url("/small") << "\"\noutput = \"/dev/null\"\n";
  }
  int rc = torvex::bench::run_pairs(argc, argv, [] {
    benchmark::RegisterBenchmark("http_small/ours", small_ours)->Iterations(3)->UseManualTime();
    benchmark::RegisterBenchmark("http_small/peer", small_peer)->Iterations(3)->UseManualTime();
    benchmark::RegisterBenchmark("http_stream/ours", stream_ours)->Iterations(3)->UseManualTime();
    benchmark::RegisterBenchmark("http_stream/peer", stream_peer)->Iterations(3)->UseManualTime();
  });
  std::filesystem::remove(g_config);
  return rc;
}
