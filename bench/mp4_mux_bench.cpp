// Clip mux throughput against its peers on the same bytes: ~256 MiB of
// H.264 (one x264 segment repeated, timestamps shifted) muxed into a
// moov-first MP4, against ffmpeg's stream copy with faststart and a plain cp,
// each the best of three rounds taken in turn.
// Works in a tmpfs folder so the disk does not decide the result. Run by hand.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/src/adapters/recording/clip_selection.h"
#include "app/src/adapters/recording/muxer/elementary_mux.h"
#include "bench/bench_rounds.h"

namespace {

namespace fs = std::filesystem;
using torvex::adapters::recording::ClipSelection;
using torvex::adapters::recording::kH264ElementaryStream;
using torvex::adapters::recording::RingSegment;

constexpr std::uint64_t kTargetBytes = 256ull << 20;
constexpr int kSegmentFrames = 60;
// One frame at 30 fps in 100 ns units, rounded down.
constexpr std::int64_t kFrameTicks = 333333;

// The same bytes in two forms: `all` is the repeated segment written out as one file for ffmpeg
// and cp, while `selection` names the single `segment` file once per copy for our mux. `bytes` is
// the size of `all`.
struct Fixture {
  fs::path dir;
  fs::path segment;
  fs::path all;
  ClipSelection selection;
  std::uint64_t bytes = 0;
};

Fixture* g_fixture = nullptr;
std::map<std::string, double> g_best_seconds;

int run(const std::string& command) { return std::system(command.c_str()); }

Fixture make_fixture() {
  Fixture f;
  char pattern[] = "/dev/shm/torvex-mux-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  f.dir = pattern;
  f.segment = f.dir / "segment.h264";
  f.all = f.dir / "all.h264";
  // With no B-frames, frames are stored in display order, so a timestamp can be worked out from
  // the frame's index. Every copy begins with a keyframe, and raw H.264 has no container header,
  // so copies can be joined by appending their bytes.
  const std::string encode = fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v {} "
      "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 0 -g {} -qp 12 -f h264 '{}'",
      kSegmentFrames, kSegmentFrames, f.segment.string());
  if (run(encode) != 0) std::abort();
  const std::uint64_t segment_bytes = fs::file_size(f.segment);
  // Rounds up so that the total reaches the target. A segment of 10,000,000 bytes gives 27 copies,
  // or 270,000,000 bytes. The segment must not be empty, as its size is the divisor.
  const std::uint64_t copies = (kTargetBytes + segment_bytes - 1) / segment_bytes;

  std::ifstream in(f.segment, std::ios::binary);
  std::vector<char> bytes(segment_bytes);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::ofstream all(f.all, std::ios::binary);
  for (std::uint64_t i = 0; i < copies; ++i) {
    all.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    RingSegment s;
    s.path = f.segment;
    s.codec.container_label = std::string(kH264ElementaryStream);
    s.fps = 30;
    s.width = 1280;
    s.height = 720;
    s.finalized = true;
    // Every copy continues the clock of the one before it: frame 5 of copy 2 is frame 125 overall,
    // at 125 * 333,333 = 41,666,625. Without the shift all copies would claim the same two
    // seconds.
    for (int k = 0; k < kSegmentFrames; ++k) {
      s.frame_timestamps.push_back((static_cast<std::int64_t>(i) * kSegmentFrames + k) *
                                   kFrameTicks);
    }
    f.selection.segments.push_back(std::move(s));
  }
  // Two seconds per copy plus one to spare, so the requested length is longer than the material:
  // 27 copies give 55.
  f.selection.output_seconds = static_cast<std::uint32_t>(copies * kSegmentFrames / 30 + 1);
  f.bytes = copies * segment_bytes;
  return f;
}

// Keeps the fastest time for each name; emplace does not overwrite, so a repeat goes through
// std::min.
void record(const std::string& name, double seconds) {
  auto [it, inserted] = g_best_seconds.emplace(name, seconds);
  if (!inserted) it->second = std::min(it->second, seconds);
}

// Times one call of `body` per iteration and hands the same figure to the library and to the table
// that main prints from. It reads the fixture for the byte count, so g_fixture must already be
// set.
template <typename F>
void timed(benchmark::State& state, const std::string& name, F&& body) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    record(name, seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_fixture->bytes));
}

void BM_TorvexMux(benchmark::State& state) {
  const fs::path out = g_fixture->dir / "ours.mp4";
  // The name is the key main looks up later; the two strings must match, or the ratio there prints
  // as 0.
  timed(state, "ours", [&] {
    auto muxed =
        torvex::adapters::recording::muxer::mux_elementary_segments(g_fixture->selection, out);
    if (!muxed) state.SkipWithError(muxed.error().display().c_str());
  });
}

void BM_FfmpegCopyFaststart(benchmark::State& state) {
  // A raw stream carries no container timestamps, so the frame rate has to be given. With
  // faststart, ffmpeg moves the index to the front in a second pass, which matches our moov-first
  // layout. The timed run includes starting the shell and ffmpeg.
  const std::string command = fmt::format(
      "ffmpeg -nostdin -v error -y -f h264 -framerate 30 -i '{}' -c copy -movflags +faststart '{}'",
      g_fixture->all.string(), (g_fixture->dir / "ffmpeg.mp4").string());
  timed(state, "ffmpeg", [&] {
    if (run(command) != 0) state.SkipWithError("ffmpeg failed");
  });
}

// A bare copy is the yardstick for reading and writing these bytes once, with no parsing.
void BM_Cp(benchmark::State& state) {
  const std::string command =
      fmt::format("cp '{}' '{}'", g_fixture->all.string(), (g_fixture->dir / "copy.h264").string());
  timed(state, "cp", [&] {
    if (run(command) != 0) state.SkipWithError("cp failed");
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture fixture = make_fixture();
  g_fixture = &fixture;
  // The benchmarks are registered here and not by macro, so that the rounds helper can take them
  // in turn.
  torvex::bench::register_rounds({{"BM_TorvexMux", BM_TorvexMux},
                                  {"BM_FfmpegCopyFaststart", BM_FfmpegCopyFaststart},
                                  {"BM_Cp", BM_Cp}});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double ours = g_best_seconds["ours"];
  for (const char* peer : {"ffmpeg", "cp"}) {
    const double theirs = g_best_seconds[peer];
    std::printf("bench mp4_mux_vs_%s ratio=%.3f ours=%.3fs peer=%.3fs bytes=%llu\n", peer,
                theirs > 0 ? ours / theirs : 0.0, ours, theirs,
                static_cast<unsigned long long>(fixture.bytes));
  }
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB, hence the division. RUSAGE_SELF leaves out child processes, so
  // the memory of ffmpeg and cp is not counted.
  std::printf("bench mp4_mux peak_rss_mib=%.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::error_code ec;
  // The error_code form keeps a failed clean-up from throwing once the results are printed.
  fs::remove_all(fixture.dir, ec);
  return 0;
}
