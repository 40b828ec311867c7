// Audio at clip save against its peers on the same bytes: AAC of 60 s of
// stereo, a tone and a broadband game-like mix, against ffmpeg's native
// encoder (its own rtime, so process start does not count), with the
// bitrate our encode reached (kbps=, against 160); disk-mode pushes of 900 s of three sources
// against cp of the spill files they make, and a 900 s window read against cat of those files.
// Each the best of three rounds taken in turn. Works in a tmpfs folder so the
// disk does not decide. Run by hand.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/src/adapters/recording/audio/aac_encoder.h"
#include "app/src/adapters/recording/audio/chunk_store.h"
#include "bench/bench_report.h"
#include "bench/bench_rounds.h"
#include "tests/support/game_audio.h"

namespace {

namespace fs = std::filesystem;
namespace audio = torvex::adapters::recording::audio;

constexpr std::int64_t kAacSeconds = 60;
constexpr std::int64_t kSpillSeconds = 900;
constexpr std::size_t kChunkBytes = 1920;  // 10 ms
const char* const kSources[] = {"system:console", "microphone", "target"};

struct Signal {
  const char* suffix;  // of the bench line
  const char* file;
  std::vector<std::uint8_t> pcm;  // kAacSeconds of it
  double kbps = 0;                // of our last encode
};

fs::path g_dir;
std::vector<std::uint8_t> g_pcm;  // kAacSeconds of a tone
std::vector<Signal> g_signals;

fs::path make_dir() {
  char pattern[] = "/dev/shm/torvex-audio-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  return pattern;
}

std::vector<std::uint8_t> tone(std::int64_t frames) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(frames) * 4);
  for (std::int64_t i = 0; i < frames; ++i) {
    auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(
        9000 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000))));
    for (int ch = 0; ch < 2; ++ch) {
      out.push_back(static_cast<std::uint8_t>(s));
      out.push_back(static_cast<std::uint8_t>(s >> 8));
    }
  }
  return out;
}

template <typename F>
void timed(benchmark::State& state, F&& body) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    double seconds = body();
    if (seconds < 0) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetIterationTime(seconds);
  }
}

void aac_ours(benchmark::State& state, Signal* signal) {
  const std::vector<std::uint8_t>& pcm = signal->pcm;
  timed(state, [&] {
    auto enc = audio::AacEncoder::create();
    if (!enc) std::abort();
    for (std::size_t at = 0; at < pcm.size(); at += 192'000) {
      (*enc)->encode_pcm(std::span(pcm).subspan(at, 192'000), 0);
    }
    auto rest = (*enc)->finish();
    if (!rest) std::abort();
    std::size_t bytes = 0;
    for (const auto* packets : {&(*enc)->packets(), &*rest}) {
      for (const auto& packet : *packets) bytes += packet.bytes->size();
    }
    signal->kbps = static_cast<double>(bytes) * 8 / kAacSeconds / 1000;
    return -1.0;
  });
}

void aac_peer(benchmark::State& state, Signal* signal) {
  const std::string command = fmt::format(
      "ffmpeg -nostdin -benchmark -f s16le -ar 48000 -ac 2 -i '{}' -c:a aac -b:a 160k -f adts "
      "-y /dev/null 2>&1",
      (g_dir / signal->file).string());
  timed(state, [&] {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    ::pclose(pipe);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(rtime=([0-9.]+)s)"))) std::abort();
    return std::stod(m[1]);
  });
}

/// 900 s of three sources pushed into a fresh disk-mode store.
std::unique_ptr<audio::AudioChunkStore> fill_store(const fs::path& dir) {
  auto store = std::make_unique<audio::AudioChunkStore>(kSpillSeconds + 10, 3, dir);
  const std::vector<std::uint8_t> chunk(g_pcm.begin(), g_pcm.begin() + kChunkBytes);
  for (std::int64_t t = 0; t < kSpillSeconds * 10'000'000; t += 100'000) {
    for (const char* source : kSources) {
      store->push(chunk, t, 0, source, source);
    }
  }
  return store;
}

void push_ours(benchmark::State& state) {
  timed(state, [&] {
    auto store = fill_store(g_dir / "push" / "audio");
    store.reset();  // the last buffer reaches the file
    return -1.0;
  });
}

void push_peer(benchmark::State& state) {
  const std::string command =
      fmt::format("rm -rf '{0}/copy' && cp -r '{0}/push/audio' '{0}/copy'", g_dir.string());
  timed(state, [&] {
    if (std::system(command.c_str()) != 0) std::abort();
    return -1.0;
  });
}

audio::AudioChunkStore* g_read_store = nullptr;

void read_ours(benchmark::State& state) {
  timed(state, [&] {
    auto chunks = g_read_store->read_window(0, kSpillSeconds * 10'000'000);
    if (chunks.size() != 3 * kSpillSeconds * 100) std::abort();
    return -1.0;
  });
}

void read_peer(benchmark::State& state) {
  const std::string command =
      fmt::format("cat '{}'/*.pcmlog > /dev/null", (g_dir / "read").string());
  timed(state, [&] {
    if (std::system(command.c_str()) != 0) std::abort();
    return -1.0;
  });
}

void print_pair(const torvex::bench::BestTimes& times, const std::string& name,
                const std::string& extra = "") {
  const auto ours = times.best.find(name + "/ours");
  const auto peer = times.best.find(name + "/peer");
  if (ours == times.best.end() && peer == times.best.end()) return;  // filtered out
  if (ours == times.best.end() || peer == times.best.end()) {
    std::printf("bench %s failed\n", name.c_str());
    return;
  }
  std::printf("bench %s ratio=%.2f ours=%.0f peer=%.0f%s\n", name.c_str(),
              ours->second / peer->second, ours->second, peer->second, extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = make_dir();
  g_pcm = tone(kAacSeconds * 48'000);
  g_signals.push_back({"", "in.pcm", g_pcm});
  g_signals.push_back({"_broadband", "broadband.pcm",
                       torvex::test_support::game_audio_bytes(kAacSeconds * 48'000)});
  for (const Signal& signal : g_signals) {
    std::ofstream(g_dir / signal.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(signal.pcm.data()),
               static_cast<std::streamsize>(signal.pcm.size()));
  }
  auto read_store = fill_store(g_dir / "read");
  g_read_store = read_store.get();
  // Push once so the peer has the files to copy.
  fill_store(g_dir / "push" / "audio").reset();
  benchmark::Initialize(&argc, argv);
  // The pairs are taken in rounds, so that a slow spell falls on both sides.
  std::vector<torvex::bench::NamedBenchmark> bodies;
  for (Signal& signal : g_signals) {
    const std::string name = std::string("aac_encode_60s") + signal.suffix;
    bodies.emplace_back(name + "/ours",
                        [&signal](benchmark::State& state) { aac_ours(state, &signal); });
    bodies.emplace_back(name + "/peer",
                        [&signal](benchmark::State& state) { aac_peer(state, &signal); });
  }
  bodies.emplace_back("spill_push_900s/ours", push_ours);
  bodies.emplace_back("spill_push_900s/peer", push_peer);
  bodies.emplace_back("window_read_900s/ours", read_ours);
  bodies.emplace_back("window_read_900s/peer", read_peer);
  torvex::bench::register_rounds(bodies);
  torvex::bench::BestTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();
  for (const Signal& signal : g_signals) {
    print_pair(times, std::string("aac_encode_60s") + signal.suffix,
               fmt::format(" kbps={:.1f}", signal.kbps));
  }
  print_pair(times, "spill_push_900s");
  print_pair(times, "window_read_900s");
  read_store.reset();
  fs::remove_all(g_dir);
  return 0;
}
