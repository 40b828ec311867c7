// Microphone capture work against its peer on the same samples: float to
// 16-bit conversion plus the noise gate over 60 s of stereo, against sox
// converting the same raw floats to s16. Also prints the noise suppressor's
// cost per second of audio. Works in a tmpfs folder. Run by hand.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/src/adapters/recording/audio/noise_gate.h"
#include "app/src/adapters/recording/audio/noise_suppressor.h"
#include "app/src/adapters/recording/audio/pcm_convert.h"
#include "bench/bench_report.h"

namespace {

namespace fs = std::filesystem;
namespace audio = torvex::adapters::recording::audio;

constexpr std::size_t kSeconds = 60;
// 480 frames of two 4-byte floats, 3840 bytes.
constexpr std::size_t kPacketBytes = 480 * 8;  // one 10 ms capture packet of floats

fs::path g_dir;
std::vector<std::uint8_t> g_floats;  // kSeconds of stereo float: a tone over noise

// mkdtemp fills in the X's in place, so the pattern is a writable array; the returned path holds
// its own copy.
fs::path make_dir() {
  char pattern[] = "/dev/shm/torvex-capture-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  return pattern;
}

// The noise generator starts from a fixed seed, so each run gets the same samples.
std::vector<std::uint8_t> signal(std::size_t frames) {
  std::vector<float> v(frames * 2);
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    // The top 24 bits give 0 to just under 1, which becomes -0.01 to 0.01. The first frame gets
    // about -0.0053 on the left and, with the sign turned, 0.0053 on the right. With the 0.3 tone
    // the peak stays near 0.31, well inside full scale.
    const float n = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.02f;
    const float tone =
        0.3f *
        static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000));
    v[2 * i] = tone + n;
    v[2 * i + 1] = tone - n;
  }
  std::vector<std::uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

template <typename F>
void timed(benchmark::State& state, F&& body) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void convert_ours(benchmark::State& state) {
  timed(state, [] {
    // A new gate for each iteration, so no state carries over from the last one.
    auto gate = audio::MicNoiseGate::armed(-45);
    std::size_t bytes = 0;
    // 60 s is 23,040,000 bytes, exactly 6000 packets, so subspan never runs past the end.
    for (std::size_t at = 0; at < g_floats.size(); at += kPacketBytes) {
      auto pcm = audio::f32_to_i16_pcm(std::span(g_floats).subspan(at, kPacketBytes));
      gate.process(pcm);
      bytes += pcm.size();
      // Keeps the compiler from dropping work whose result is not otherwise read.
      benchmark::DoNotOptimize(pcm.data());
    }
    // Four-byte floats become two-byte samples, so the output must be half the input.
    if (bytes != g_floats.size() / 2) std::abort();
  });
}

// The time covers starting the shell and sox as well as reading and writing the files in g_dir.
void convert_peer(benchmark::State& state) {
  const std::string command =
      fmt::format("sox -t f32 -r 48000 -c 2 '{0}/in.f32' -t s16 '{0}/out.s16'", g_dir.string());
  timed(state, [&] {
    if (std::system(command.c_str()) != 0) std::abort();
  });
}

// Conversion is done before the clock starts, so only the suppressor counts. Each chunk is 480
// stereo frames of 16-bit samples, 1920 bytes; 600 ms for the 60 s would give 10.
double suppressor_ms_per_second() {
  audio::NoiseSuppressor suppressor(audio::make_speex_network());
  auto pcm = audio::f32_to_i16_pcm(g_floats);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < pcm.size(); at += 1920) {
    suppressor.denoise_chunk(std::span(pcm).subspan(at, 1920));
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return ms / static_cast<double>(kSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = make_dir();
  g_floats = signal(kSeconds * 48'000);
  // The temporary stream closes at the end of this statement, so the samples are in the file
  // before sox opens it.
  std::ofstream(g_dir / "in.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(g_floats.data()),
             static_cast<std::streamsize>(g_floats.size()));
  const int rc = torvex::bench::run_pairs(argc, argv, [] {
    auto reg = [](const char* name, void (*fn)(benchmark::State&)) {
      // run_pairs divides the summed manual times by the iterations, so each side reports the mean
      // of its five. It matches the two by their "/ours" and "/peer" endings.
      benchmark::RegisterBenchmark(name, fn)->Iterations(5)->UseManualTime()->Unit(
          benchmark::kMillisecond);
    };
    reg("capture_convert_gate_60s/ours", convert_ours);
    reg("capture_convert_gate_60s/peer", convert_peer);
  });
  std::printf("bench noise_suppressor ms_per_audio_second=%.2f target<50\n",
              suppressor_ms_per_second());
  fs::remove_all(g_dir);
  return rc;
}
