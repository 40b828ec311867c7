// A 30 s clip saved from a disk-mode ring of 30 one-second 1080p60 H.264
// segment files (~30 MB) against its peers on the same files: cp of the
// segment bytes and ffmpeg's concat demuxer with stream copy into an MP4
// with its index in front (+faststart, as ours writes it). Then, for two
// 30 s sources of tones and of a broadband game-like mix (suffix
// _broadband), the save-time audio against three ffmpeg AAC encodes of the
// same PCM (the mix and each source, run one after another and summed), with
// the lowest bitrate of our tracks (kbps=, against 160), and the whole save
// with that audio against one ffmpeg doing the same work (the concat, three
// AAC tracks, +faststart); and the peak RSS growth of a whole save with the
// tones against 3x the clip's video bytes + 128 MiB. Times are the best of three runs in ns, peer
// processes counted from start to exit. Works in a tmpfs folder so the disk does not decide the
// result. Run by hand.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/src/adapters/recording/audio/audio_chunk.h"
#include "app/src/adapters/recording/audio/chunk_store.h"
#include "app/src/adapters/recording/audio/save_audio.h"
#include "app/src/adapters/recording/segment_codec_info.h"
#include "app/src/adapters/recording/wgc_direct/clip_save.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring_state.h"
#include "bench/bench_report.h"
#include "core/src/log/log.h"
#include "tests/support/game_audio.h"

namespace {

namespace fs = std::filesystem;
namespace rec = torvex::adapters::recording;
namespace audio = torvex::adapters::recording::audio;
namespace wgc = torvex::adapters::recording::wgc_direct;

constexpr int kSegments = 30;
constexpr int kFps = 60;
constexpr std::int64_t kChunkFrames = 480;  // 10 ms, as capture delivers them
constexpr double kRssSlackMiB = 128;

struct Source {
  const char* id;
  const char* label;
  double hz;
  std::uint64_t seed;  // of its broadband mix
  const char* pcm_file;
};
constexpr Source kSources[] = {{"system:console", "System audio", 440.0, 1, "system"},
                               {"microphone", "Microphone", 1000.0, 2, "microphone"}};

/// One kind of sound in both sources: the store the save reads and the
/// same PCM as raw files for ffmpeg (each source, then their sum).
struct ClipAudio {
  std::shared_ptr<audio::AudioChunkStore> store;
  std::vector<fs::path> pcm_files;
  double kbps = 0;  // the lowest of our tracks in the last audio step
};
constexpr const char* kSignals[] = {"", "_broadband"};

struct Fixture {
  fs::path dir;
  fs::path clips;
  std::vector<fs::path> segments;
  std::uint64_t video_bytes = 0;
  wgc::ClipSaveParts parts;
  rec::ClipSaveRequest request;
  rec::ClipSelection selection;  // what the save selects, for the audio step alone
  ClipAudio audio[std::size(kSignals)];
};

Fixture* g = nullptr;

int run(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void point_home_at(const fs::path& root) {
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("APPDATA", (root / "config").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "data").c_str(), 1);
}

std::vector<std::uint8_t> tone(double hz, std::int64_t frames) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(frames) * audio::kBytesPerFrame);
  for (std::int64_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(
        8000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / audio::kSampleRate))));
    for (int ch = 0; ch < 2; ++ch) {
      out.push_back(static_cast<std::uint8_t>(s));
      out.push_back(static_cast<std::uint8_t>(s >> 8));
    }
  }
  return out;
}

void write_file(const fs::path& path, const void* bytes, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

// Both sources (tones, or broadband mixes when `signal` is 1) in a
// disk-mode store in 10 ms chunks over the clip's 30 s, and the same PCM as
// raw files for ffmpeg: each source and their sum.
void add_audio(Fixture& f, const fs::path& session, std::size_t signal) {
  const std::int64_t frames = kSegments * audio::kSampleRate;
  const std::size_t chunk_bytes = kChunkFrames * audio::kBytesPerFrame;
  ClipAudio& clip_audio = f.audio[signal];
  clip_audio.store = std::make_shared<audio::AudioChunkStore>(
      audio::audio_retention_seconds(kSegments, 1, true), std::size(kSources) + 1,
      session / fmt::format("audio{}", kSignals[signal]));
  std::vector<std::int16_t> mixed(static_cast<std::size_t>(frames) * 2, 0);
  for (const Source& source : kSources) {
    const std::vector<std::uint8_t> pcm =
        signal == 0 ? tone(source.hz, frames)
                    : torvex::test_support::game_audio_bytes(frames, source.seed);
    for (std::size_t at = 0; at < pcm.size(); at += chunk_bytes) {
      const auto start =
          audio::frames_to_ticks(static_cast<std::int64_t>(at / audio::kBytesPerFrame));
      audio::push_audio_chunk(
          *clip_audio.store,
          std::vector<std::uint8_t>(pcm.begin() + static_cast<long>(at),
                                    pcm.begin() + static_cast<long>(at + chunk_bytes)),
          start, 0, source.id, source.label);
    }
    for (std::size_t i = 0; i < mixed.size(); ++i) {
      const int sum = mixed[i] + static_cast<std::int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
      mixed[i] = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
    }
    clip_audio.pcm_files.push_back(f.dir /
                                   fmt::format("{}{}.pcm", source.pcm_file, kSignals[signal]));
    write_file(clip_audio.pcm_files.back(), pcm.data(), pcm.size());
  }
  clip_audio.pcm_files.push_back(f.dir / fmt::format("mixed{}.pcm", kSignals[signal]));
  write_file(clip_audio.pcm_files.back(), mixed.data(), mixed.size() * sizeof(std::int16_t));
}

Fixture make_fixture(const fs::path& dir) {
  Fixture f;
  f.dir = dir;
  f.clips = f.dir / "data" / "Torvexd" / "clips";
  const fs::path session = f.clips / "session_1";
  fs::create_directories(session);
  // One encode cut at every keyframe; each piece repeats its parameter sets.
  const std::string encode = fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate={} -frames:v {} "
      "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 8M -maxrate 8M -bufsize 8M -bf 0 "
      "-x264-params keyint={}:min-keyint={}:scenecut=0:repeat-headers=1 -f segment "
      "-segment_time 1 -segment_format h264 {}",
      kFps, kSegments * kFps, kFps, kFps, quoted(session / "segment_%08d.h264"));
  if (run(encode) != 0) std::abort();

  f.parts = wgc::ClipSaveParts::with_defaults();
  f.parts.ring = std::make_shared<wgc::SegmentRingState>();
  f.parts.rotate_requested = std::make_shared<std::atomic<bool>>(false);
  f.parts.source_id = "wgc://monitor/1";
  f.parts.clips_dir = [dir = f.clips] { return dir; };
  const wgc::RingLimits limits{kSegments, 1ULL << 40, std::nullopt};
  for (int i = 0; i < kSegments; ++i) {
    rec::RingSegment s;
    s.path = session / fmt::format("segment_{:08}.h264", i);
    s.codec.container_label = std::string(rec::kH264ElementaryStream);
    s.codec.encoder_label = "libx264";
    s.fps = kFps;
    s.width = 1920;
    s.height = 1080;
    s.finalized = true;
    for (int k = 0; k < kFps; ++k) {
      s.frame_timestamps.push_back((std::int64_t{i} * kFps + k) * wgc::kTicksPerSecond / kFps);
    }
    f.video_bytes += fs::file_size(s.path);
    f.segments.push_back(s.path);
    if (!wgc::push_segment(*f.parts.ring, std::move(s), 1, limits, f.parts.clock->now_steady())) {
      std::abort();
    }
  }
  std::ofstream list(f.dir / "list.txt");
  for (const auto& p : f.segments) list << "file '" << p.string() << "'\n";

  f.request.clip_seconds = kSegments;
  // The press lies inside the newest segment, so the save asks for no rotation.
  f.request.end_at_100ns = kSegments * wgc::kTicksPerSecond - 1;
  f.request.title = "bench";
  auto selection = f.parts.ring->fields.with([&](wgc::SegmentRingFields& fields) {
    return fields.ring.select_range(kSegments, *f.request.end_at_100ns);
  });
  if (!selection || !*selection) std::abort();
  f.selection = std::move(**selection);
  for (std::size_t signal = 0; signal < std::size(kSignals); ++signal)
    add_audio(f, session, signal);
  return f;
}

void clean_outputs() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(g->clips, ec)) {
    if (entry.path().filename() != "session_1") fs::remove_all(entry.path(), ec);
  }
  fs::remove_all(g->dir / "out", ec);
  for (const char* name : {"ffmpeg.mp4", "a0.m4a", "a1.m4a", "a2.m4a"})
    fs::remove(g->dir / name, ec);
}

template <typename F>
void timed(benchmark::State& state, F&& body) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!body()) return;
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    clean_outputs();
  }
}

bool save(benchmark::State& state, const ClipAudio* with_audio) {
  wgc::ClipSaveParts parts = g->parts;
  if (with_audio != nullptr) parts.audio = with_audio->store;
  auto saved = wgc::save_clip_from_ring(parts, g->request);
  if (!saved) {
    state.SkipWithError(saved.error().display().c_str());
    return false;
  }
  if (g->parts.rotate_requested->load()) {
    state.SkipWithError("the save asked for a rotation and waited");
    return false;
  }
  // A fast save that lost footage would be no result.
  if (saved->duration_seconds != kSegments || saved->size_bytes < g->video_bytes ||
      saved->resolution.width != 1920 || saved->fps != kFps) {
    state.SkipWithError(fmt::format("unexpected clip: {} s, {} bytes, {}x{} at {} fps",
                                    saved->duration_seconds, saved->size_bytes,
                                    saved->resolution.width, saved->resolution.height, saved->fps)
                            .c_str());
    return false;
  }
  return true;
}

bool shell(benchmark::State& state, const std::string& command) {
  if (run(command) == 0) return true;
  state.SkipWithError(command.c_str());
  return false;
}

void BM_save(benchmark::State& state) {
  timed(state, [&] { return save(state, nullptr); });
}

void BM_save_audio(benchmark::State& state, const ClipAudio* clip_audio) {
  timed(state, [&] { return save(state, clip_audio); });
}

void BM_cp(benchmark::State& state) {
  std::string command = fmt::format("mkdir -p {} && cp", quoted(g->dir / "out"));
  for (const auto& p : g->segments) command += " " + quoted(p);
  command += " " + quoted(g->dir / "out") + "/";
  timed(state, [&] { return shell(state, command); });
}

void BM_ffmpeg_concat(benchmark::State& state) {
  const std::string command = fmt::format(
      "ffmpeg -nostdin -v error -y -f concat -safe 0 -i {} -c copy -movflags +faststart {}",
      quoted(g->dir / "list.txt"), quoted(g->dir / "ffmpeg.mp4"));
  timed(state, [&] { return shell(state, command); });
}

// The save's whole work in one ffmpeg: the video copied, the mix and each
// source encoded as AAC tracks, the index in front.
void BM_ffmpeg_concat_audio(benchmark::State& state, const ClipAudio* clip_audio) {
  std::string command = fmt::format("ffmpeg -nostdin -v error -y -f concat -safe 0 -i {}",
                                    quoted(g->dir / "list.txt"));
  // The mix first, as ours orders its tracks.
  const auto& files = clip_audio->pcm_files;
  const std::vector<fs::path> tracks = {files.back(), files[0], files[1]};
  for (const auto& pcm : tracks) command += " -f s16le -ar 48000 -ac 2 -i " + quoted(pcm);
  command += " -map 0:v";
  for (std::size_t i = 0; i < tracks.size(); ++i) command += fmt::format(" -map {}:a", i + 1);
  command += " -c:v copy -c:a aac -b:a 160k -movflags +faststart " + quoted(g->dir / "ffmpeg.mp4");
  timed(state, [&] { return shell(state, command); });
}

double kbps(const std::vector<audio::AacPacket>& packets) {
  std::size_t bytes = 0;
  for (const auto& packet : packets) bytes += packet.bytes->size();
  return static_cast<double>(bytes) * 8 / kSegments / 1000;
}

void BM_audio(benchmark::State& state, ClipAudio* clip_audio) {
  timed(state, [&] {
    auto mixed = audio::mix_clip_audio(*clip_audio->store, g->selection);
    if (mixed && mixed->tracks.size() == std::size(kSources)) {
      clip_audio->kbps = kbps(mixed->mixed);
      for (const auto& track : mixed->tracks) {
        clip_audio->kbps = std::min(clip_audio->kbps, kbps(track.packets));
      }
      return true;
    }
    state.SkipWithError("the audio step did not give the mixed and both source tracks");
    return false;
  });
}

void BM_ffmpeg_aac(benchmark::State& state, const ClipAudio* clip_audio) {
  std::string command;
  const auto& files = clip_audio->pcm_files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    command += fmt::format(
        "{}ffmpeg -nostdin -v error -y -f s16le -ar 48000 -ac 2 -i {} -c:a aac -b:a 160k {}",
        i == 0 ? "" : " && ", quoted(files[i]), quoted(g->dir / fmt::format("a{}.m4a", i)));
  }
  timed(state, [&] { return shell(state, command); });
}

std::optional<double> status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(std::string_view(key).size())) / 1024;
  }
  return std::nullopt;
}

// Peak RSS growth of one save with audio, in MiB: the high-water mark is
// reset to the current RSS first. Runs before any timed save, so no heap
// grown by an earlier save hides the growth.
std::optional<double> save_rss_growth_mib() {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    if (!reset) return std::nullopt;
  }
  const auto before = status_mib("VmRSS:");
  wgc::ClipSaveParts parts = g->parts;
  parts.audio = g->audio[0].store;
  auto saved = wgc::save_clip_from_ring(parts, g->request);
  const auto peak = status_mib("VmHWM:");
  clean_outputs();
  if (!saved || saved->audio_track_labels.size() != std::size(kSources) || !before || !peak) {
    return std::nullopt;
  }
  return *peak - *before;
}

void print_pair(const torvex::bench::BestTimes& times, const std::string& name,
                const std::string& ours, const std::string& peer, const std::string& extra = "") {
  const auto o = times.best.find(ours);
  const auto p = times.best.find(peer);
  if (o == times.best.end() || p == times.best.end()) {
    std::printf("bench %s failed\n", name.c_str());
    return;
  }
  std::printf("bench %s ratio=%.2f ours=%.0f peer=%.0f%s\n", name.c_str(), o->second / p->second,
              o->second, p->second, extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/dev/shm/torvex-clip-save-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  point_home_at(root);
  torvex::log::set_stderr_output(false);
  benchmark::Initialize(&argc, argv);
  Fixture fixture = make_fixture(root);
  g = &fixture;

  const std::optional<double> growth = save_rss_growth_mib();
  const auto register_best_of_3 = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  register_best_of_3("clip_save/ours", BM_save);
  register_best_of_3("clip_save/cp", BM_cp);
  register_best_of_3("clip_save/ffmpeg_concat", BM_ffmpeg_concat);
  for (std::size_t signal = 0; signal < std::size(kSignals); ++signal) {
    ClipAudio* clip_audio = &fixture.audio[signal];
    const std::string suffix = kSignals[signal];
    register_best_of_3("clip_save_with_audio" + suffix + "/ours",
                       [clip_audio](benchmark::State& s) { BM_save_audio(s, clip_audio); });
    register_best_of_3(
        "clip_save_with_audio" + suffix + "/ffmpeg",
        [clip_audio](benchmark::State& s) { BM_ffmpeg_concat_audio(s, clip_audio); });
    register_best_of_3("clip_save_audio" + suffix + "/ours",
                       [clip_audio](benchmark::State& s) { BM_audio(s, clip_audio); });
    register_best_of_3("clip_save_audio" + suffix + "/peer",
                       [clip_audio](benchmark::State& s) { BM_ffmpeg_aac(s, clip_audio); });
  }
  torvex::bench::BestTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();

  print_pair(times, "clip_save_vs_cp", "clip_save/ours", "clip_save/cp");
  print_pair(times, "clip_save_vs_ffmpeg_concat", "clip_save/ours", "clip_save/ffmpeg_concat");
  for (std::size_t signal = 0; signal < std::size(kSignals); ++signal) {
    const std::string suffix = kSignals[signal];
    print_pair(times, "clip_save_audio" + suffix, "clip_save_audio" + suffix + "/ours",
               "clip_save_audio" + suffix + "/peer",
               fmt::format(" kbps={:.1f}", fixture.audio[signal].kbps));
    print_pair(times, "clip_save_audio_vs_ffmpeg" + suffix,
               "clip_save_with_audio" + suffix + "/ours",
               "clip_save_with_audio" + suffix + "/ffmpeg");
  }
  const double bound = 3.0 * static_cast<double>(fixture.video_bytes) / (1 << 20) + kRssSlackMiB;
  if (growth) {
    std::printf("bench clip_save_rss ratio=%.2f ours=%.1f peer=%.1f\n", *growth / bound, *growth,
                bound);
  } else {
    std::printf("bench clip_save_rss failed\n");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
