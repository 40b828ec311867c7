// The bounded re-encode of a 10 s 2560x1440 60 fps clip against ffmpeg's
// scale and libx264 at the stand-in encoder's preset with the same rates and
// faststart, in one run. Prints "bench reencode ratio=…". Run by hand.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/src/commands/cloud/share_transcode.h"
#include "bench/bench_report.h"

namespace {

namespace fs = std::filesystem;

// Main sets this before any benchmark runs. Both functions read the same in.mp4 from it and write
// their own output there, so neither overwrites the other's result.
fs::path g_dir;

void reencode_ours(benchmark::State& state) {
  torvex::commands::cloud::share_transcode::TranscodeRequest request;
  request.input = g_dir / "in.mp4";
  request.output = g_dir / "ours.mp4";
  request.bitrate = 8'000'000;
  for (auto _ : state) {
    // SkipWithError only marks the run as failed and does not leave the function, so the return is
    // what ends the loop.
    if (!torvex::commands::cloud::run_share_compression(request)) {
      state.SkipWithError("re-encode failed");
      return;
    }
  }
}

void reencode_peer(benchmark::State& state) {
  // Built once outside the timed loop. The rate of 8M equals the 8'000'000 given to the other
  // side, and -y lets the second repetition overwrite peer.mp4 without a prompt.
  const std::string command =
      "ffmpeg -nostdin -v error -y -i '" + (g_dir / "in.mp4").string() +
      "' -vf scale=1920:1080 -c:v libx264 -preset veryfast -profile:v high -b:v 8M -maxrate 12M "
      "-bufsize 16M -c:a aac -b:a 160k -movflags +faststart '" +
      (g_dir / "peer.mp4").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/dev/shm/torvex-reencode-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so the pattern must be a writable array and is
  // copied to g_dir only afterwards.
  if (::mkdtemp(pattern) == nullptr) return 1;
  g_dir = pattern;
  const std::string make =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=2560x1440:rate=60:duration=10 -f "
      "lavfi -i sine=frequency=1000:sample_rate=48000:duration=10 -c:v libx264 -preset ultrafast "
      "-c:a aac -ac 2 '" +
      (g_dir / "in.mp4").string() + "'";
  if (std::system(make.c_str()) != 0) return 1;
  // One iteration with two repetitions means each side encodes the whole clip twice.
  const int rc = torvex::bench::run_pairs(argc, argv, [] {
    benchmark::RegisterBenchmark("reencode/ours", reencode_ours)
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->Repetitions(2);
    benchmark::RegisterBenchmark("reencode/peer", reencode_peer)
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->Repetitions(2);
  });
  fs::remove_all(g_dir);
  return rc;
}
