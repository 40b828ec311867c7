// Trim and join throughput against their peers on the same bytes: a ~256 MiB
// H.264+AAC MP4 (one x264 segment repeated) trimmed to its middle 80%, and 8
// MP4 segments joined, against ffmpeg's stream copy with faststart and a
// plain cp of the source, each the best of three rounds taken in turn. Works
// in a tmpfs folder so the disk does not decide the result. Run by hand.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/src/adapters/recording/clip_selection.h"
#include "app/src/adapters/recording/muxer/byte_source.h"
#include "app/src/adapters/recording/muxer/mp4_concat.h"
#include "app/src/adapters/recording/muxer/mp4_reader.h"
#include "app/src/adapters/recording/muxer/mp4_trim.h"
#include "app/src/adapters/recording/muxer/segment_input.h"
#include "app/src/adapters/recording/muxer/source_tracks.h"
#include "bench/bench_rounds.h"

namespace {

namespace fs = std::filesystem;
namespace muxer = torvex::adapters::recording::muxer;
using torvex::adapters::recording::ClipSelection;
using torvex::adapters::recording::kMp4Container;
using torvex::adapters::recording::RingSegment;

// The size aimed at for the whole source; each of the eight parts gets an eighth, 32 MiB.
constexpr std::uint64_t kTargetBytes = 256ull << 20;
constexpr int kJoinSegments = 8;

// `source` feeds both trims and cp. The join has its input twice: `part_list` is the text list
// ffmpeg reads, and `join` names the same parts, in the same order, for our code. `bytes` is the
// size of `source`, and it serves as the throughput figure for every case.
struct Fixture {
  fs::path dir;
  fs::path source;
  double seconds = 0;
  std::vector<fs::path> parts;
  fs::path part_list;
  ClipSelection join;
  std::uint64_t bytes = 0;
};

Fixture* g_fixture = nullptr;
std::map<std::string, double> g_best_seconds;

int run(const std::string& command) { return std::system(command.c_str()); }

// Writes the list format of ffmpeg's concat demuxer, one quoted path per line. Quotes inside a
// path are not escaped, which is enough for the names built in this fixture.
void write_list(const fs::path& list, const std::vector<fs::path>& files) {
  std::ofstream out(list);
  for (const fs::path& f : files) out << "file '" << f.string() << "'\n";
}

Fixture make_fixture() {
  Fixture f;
  char pattern[] = "/dev/shm/torvex-tools-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  f.dir = pattern;
  // One 2 s segment with its audio, repeated: to a part of 1/8 of the target,
  // and the parts to the source.
  const fs::path unit = f.dir / "unit.mp4";
  // Two seconds at 30 fps are 60 frames, and the keyframe interval is 60 too, so every repeat
  // starts on a keyframe. A timescale of 90000 makes each frame exactly 3000 ticks.
  if (run(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 "
                      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -pix_fmt yuv420p "
                      "-c:v libx264 -preset ultrafast -bf 0 -g 60 -qp 12 -c:a aac "
                      "-video_track_timescale 90000 '{}'",
                      unit.string())) != 0) {
    std::abort();
  }
  const std::uint64_t unit_bytes = fs::file_size(unit);
  // Rounds up to whole units. A part needs 33,554,432 bytes, so a unit of 10,000,000 bytes is
  // repeated 4 times. The outer max keeps at least one unit per part.
  const std::uint64_t per_part =
      std::max<std::uint64_t>(1, (kTargetBytes / kJoinSegments + unit_bytes - 1) / unit_bytes);
  const fs::path unit_list = f.dir / "unit.txt";
  // The list holds the same path per_part times, which makes ffmpeg append the unit to itself.
  write_list(unit_list, std::vector<fs::path>(per_part, unit));
  for (int i = 0; i < kJoinSegments; ++i) {
    const fs::path part = f.dir / fmt::format("part{}.mp4", i);
    // The list holds absolute paths, which the concat demuxer refuses unless `-safe 0` is given.
    // Stream copy keeps the encoded frames as they are.
    if (run(fmt::format("ffmpeg -nostdin -v error -y -f concat -safe 0 -i '{}' -c copy '{}'",
                        unit_list.string(), part.string())) != 0) {
      std::abort();
    }
    f.parts.push_back(part);
  }
  f.part_list = f.dir / "parts.txt";
  write_list(f.part_list, f.parts);
  f.source = f.dir / "source.mp4";
  if (run(fmt::format("ffmpeg -nostdin -v error -y -f concat -safe 0 -i '{}' -c copy '{}'",
                      f.part_list.string(), f.source.string())) != 0) {
    std::abort();
  }
  f.bytes = fs::file_size(f.source);
  // The nominal length, from the unit's two seconds and not measured from the file: 4 units in
  // each of 8 parts give 64 seconds. The trim points are derived from it.
  f.seconds = 2.0 * static_cast<double>(per_part * kJoinSegments);

  // The join's audio: the source's AAC frames as the clip's mixed packets,
  // each read on its own so the fixture holds no copy of the source (the
  // peak memory printed is the tools').
  auto file = muxer::FileSource::open(f.source);
  if (!file) std::abort();
  // The reader is given the file's size as well, so f.bytes has to be filled in before this call.
  auto reader =
      muxer::Mp4Reader::open(std::make_shared<muxer::FileSource>(std::move(*file)), f.bytes);
  if (!reader) std::abort();
  auto track = muxer::read_mp4_tracks(*reader, f.source);
  // The join needs audio packets, so a source without an audio track ends the run here.
  if (!track || track->audio_tracks.empty()) std::abort();
  const auto& audio = track->audio_tracks.front();
  auto samples = muxer::read_track_samples(*reader, audio.track_id);
  if (!samples) std::abort();
  for (const auto& s : *samples) {
    torvex::adapters::recording::audio::AacPacket p;
    p.bytes = std::make_shared<const std::vector<std::uint8_t>>(s.data.bytes().begin(),
                                                                s.data.bytes().end());
    // Converts track ticks to 100 ns units, rounding down: tick 1024 at 48,000 Hz becomes 213,333.
    // Working from the absolute decode time keeps rounding from adding up: tick 3072 gives
    // 640,000, while three summed durations would give 639,999.
    p.start_time = static_cast<std::int64_t>(s.decode_time * 10'000'000 / audio.timescale);
    // The duration is widened before the multiplication, since 1024 * 10,000,000 does not fit in
    // 32 bits.
    p.duration =
        static_cast<std::int64_t>(std::uint64_t{s.duration} * 10'000'000 / audio.timescale);
    // This relies on the audio track's timescale being its sample rate, which is how ffmpeg writes
    // AAC into MP4; here both are 48,000.
    p.sample_rate = audio.timescale;
    p.channel_count = audio.channel_count;
    f.join.mixed_audio.push_back(std::move(p));
  }
  for (const fs::path& part : f.parts) {
    RingSegment s;
    s.path = part;
    s.codec.container_label = std::string(kMp4Container);
    s.finalized = true;
    f.join.segments.push_back(std::move(s));
  }
  // One second more than the nominal length, so the limit does not cut the join short: 64 becomes
  // 65.
  f.join.output_seconds = static_cast<std::uint32_t>(f.seconds) + 1;
  return f;
}

// Only the fastest time per name survives; the printed ratios are built from these and not from
// the library's averages.
void record(const std::string& name, double seconds) {
  auto [it, inserted] = g_best_seconds.emplace(name, seconds);
  if (!inserted) it->second = std::min(it->second, seconds);
}

// Runs `body` once per iteration under a steady clock. The throughput is based on the whole
// source, so for the trims it counts the bytes offered, not the roughly 80% that are kept.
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

// A function and not a constant, because the length is known only once the fixture exists. For a
// 64 second source the trim runs from 6.4 to 57.6 seconds.
double trim_start() { return g_fixture->seconds * 0.1; }
double trim_end() { return g_fixture->seconds * 0.9; }

void BM_TorvexTrim(benchmark::State& state) {
  timed(state, "trim", [&] {
    auto trimmed =
        muxer::trim_mp4(g_fixture->source, g_fixture->dir / "trim.mp4", trim_start(), trim_end());
    if (!trimmed) state.SkipWithError(trimmed.error().display().c_str());
  });
}

void BM_FfmpegTrim(benchmark::State& state) {
  // Both times stand before `-i`, so they are positions in the source. `-map 0` keeps the audio as
  // well as the video. A stream copy cannot start decoding between keyframes, which are two
  // seconds apart here.
  const std::string command = fmt::format(
      "ffmpeg -nostdin -v error -y -ss {} -to {} -i '{}' -map 0 -c copy -movflags +faststart '{}'",
      trim_start(), trim_end(), g_fixture->source.string(),
      (g_fixture->dir / "ffmpeg_trim.mp4").string());
  timed(state, "ffmpeg_trim", [&] {
    if (run(command) != 0) state.SkipWithError("ffmpeg failed");
  });
}

// Our join gets its sound from the packets prepared in `mixed_audio`, while the ffmpeg join copies
// the audio stored in the parts.
void BM_TorvexJoin(benchmark::State& state) {
  timed(state, "join", [&] {
    auto joined = muxer::concat_mp4_segments(g_fixture->join, g_fixture->dir / "join.mp4");
    if (!joined) state.SkipWithError(joined.error().display().c_str());
  });
}

void BM_FfmpegJoin(benchmark::State& state) {
  const std::string command = fmt::format(
      "ffmpeg -nostdin -v error -y -f concat -safe 0 -i '{}' -c copy -movflags +faststart '{}'",
      g_fixture->part_list.string(), (g_fixture->dir / "ffmpeg_join.mp4").string());
  timed(state, "ffmpeg_join", [&] {
    if (run(command) != 0) state.SkipWithError("ffmpeg failed");
  });
}

// Copies the joined source once; this single figure is the peer for both the trim and the join.
void BM_Cp(benchmark::State& state) {
  const std::string command = fmt::format("cp '{}' '{}'", g_fixture->source.string(),
                                          (g_fixture->dir / "copy.mp4").string());
  timed(state, "cp", [&] {
    if (run(command) != 0) state.SkipWithError("cp failed");
  });
}

// `ours` and `peer` are keys given to timed() earlier, and `name` is only the printed label. A key
// with no recorded time reads as 0, and a zero peer prints a ratio of 0 instead of dividing by it.
void print_ratio(const char* name, const char* ours, const char* peer) {
  const double a = g_best_seconds[ours], b = g_best_seconds[peer];
  std::printf("bench %s ratio=%.3f ours=%.3fs peer=%.3fs bytes=%llu\n", name, b > 0 ? a / b : 0.0,
              a, b, static_cast<unsigned long long>(g_fixture->bytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Building the fixture starts ffmpeg many times, so it is done once, before any benchmark and
  // outside all timing.
  Fixture fixture = make_fixture();
  g_fixture = &fixture;
  torvex::bench::register_rounds({{"BM_TorvexTrim", BM_TorvexTrim},
                                  {"BM_FfmpegTrim", BM_FfmpegTrim},
                                  {"BM_TorvexJoin", BM_TorvexJoin},
                                  {"BM_FfmpegJoin", BM_FfmpegJoin},
                                  {"BM_Cp", BM_Cp}});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  print_ratio("mp4_trim_vs_ffmpeg", "trim", "ffmpeg_trim");
  print_ratio("mp4_join_vs_ffmpeg", "join", "ffmpeg_join");
  print_ratio("mp4_trim_vs_cp", "trim", "cp");
  print_ratio("mp4_join_vs_cp", "join", "cp");
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in KiB on Linux. It is the peak of this process alone, from its start and so with
  // the fixture included, without the ffmpeg and cp children.
  std::printf("bench mp4_tools peak_rss_mib=%.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::error_code ec;
  fs::remove_all(fixture.dir, ec);
  return 0;
}
