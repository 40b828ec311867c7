// The NVENC session on the NVENC stand-in (libx264 behind it) and the
// session encoder's two paths, on 600 frames of 1280x720, each against
// ffmpeg encoding the same frames with the stand-in's preset and the same
// low-latency settings, timed by its own -benchmark rtime. Run by hand.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/src/adapters/recording/nvenc/nvenc_session.h"
#include "app/src/adapters/recording/wgc_direct/capture_frame.h"
#include "app/src/adapters/recording/wgc_direct/session_encoder.h"
#include "bench/encode_bench_frames.h"
#include "platform/dynlib/sim.h"
#include "platform/runtimes/sim.h"

namespace {

namespace nv = torvex::adapters::recording::nvenc;
namespace wgc = torvex::adapters::recording::wgc_direct;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kBitrate = 6'000'000;
constexpr int kDistinct = 60;
// All three of our runs and the peer go through the same 600 frames, so the times can be divided
// directly.
constexpr int kFrames = 600;

// Seconds one run of `body` takes, or a negative value when it fails.
double timed(const std::function<bool()>& body) {
  auto start = std::chrono::steady_clock::now();
  // A failure returns -1 instead of ending the program, so the remaining cases still run and get
  // reported.
  if (!body()) {
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The ratio needs both times to be positive; a failed case therefore prints ratio=0.000 beside
// ours=-1.000s.
void report(const char* name, double ours, double peer) {
  std::printf("bench %s ratio=%.3f ours=%.3fs peer=%.3fs frames=%d\n", name,
              peer > 0 && ours > 0 ? ours / peer : 0.0, ours, peer, kFrames);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/torvex-nvenc-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    return 1;
  }
  const fs::path dir = pattern;
  namespace simrt = torvex::platform::sim::runtimes;
  if (!simrt::install(dir / "runtime", {simrt::Runtime::Nvenc})) {
    return 1;
  }
  torvex::platform::sim::dynlib::set_runtime_folder(dir / "runtime");
  const auto frames = torvex::bench::make_encode_frames(dir, kWidth, kHeight, kDistinct, kFrames);
  const auto& device = frames.device;
  auto texture = [&](int i) { return frames.at(i); };

  const double session = timed([&] {
    // Opening the session happens inside the timed body, so its cost counts along with the frames.
    nv::NvencSessionSettings settings{dir / "s.h264", kWidth, kHeight, 60, kBitrate, 2, 0, 1};
    auto opened = nv::NvencSession::open(settings, *device);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().display().c_str());
      return false;
    }
    for (int i = 0; i < kFrames; ++i) {
      if (!(*opened)->encode_frame(texture(i))) return false;
    }
    // finish takes the session by move, so it cannot be used afterwards. Calling it inside the
    // body makes the closing work part of the measured time.
    return nv::NvencSession::finish(std::move(*opened)).has_value();
  });

  // Takes the state by value, so each call works on its own encoder. The body then changes that
  // one copy through a reference, from the first frame to the finish.
  auto encode_state = [&](wgc::SessionEncoder state) {
    return timed([&] {
      for (int i = 0; i < kFrames; ++i) {
        wgc::CaptureFrame frame;
        // Capture times are in 100 ns units, about 1/60 s apart: frame 2 is at 333,334. Widening
        // `i` first makes the product 64-bit.
        frame.capture_time = std::int64_t{i} * 166'667;
        // The frame gets bare pointers to the device and context; `frames` owns both and outlives
        // every run.
        frame.device = device.get();
        frame.context = frames.context.get();
        frame.texture = texture(i);
        // Read from the texture set on the line above, so the description always matches the frame
        // being passed.
        frame.texture_desc = frame.texture->desc();
        frame.content_width = kWidth;
        frame.content_height = kHeight;
        if (auto encoded = wgc::encode_captured_frame(state, frame); !encoded) {
          std::fprintf(stderr, "%s\n", encoded.error().text.c_str());
          return false;
        }
      }
      return wgc::finish_session_encoder_state(state).has_value();
    });
  };
  // Both writers get these same settings, including the output path, so they must run one after
  // the other, as they do here.
  wgc::SegmentWriterSettings settings{dir / "w.h264", kWidth, kHeight, 60, kBitrate, 2, 0, 1};
  auto decision = std::make_shared<torvex::base::PoisonLock<bool>>("decision", false);
  const double nvenc_state = encode_state(wgc::NvencSegmentWriter{settings, decision, {}, {}});
  const double mf_state = encode_state(wgc::MfSegmentWriter{settings, {}, {}, {}, false});

  // Measured once, after our own runs, and used as the peer in all three reports.
  const double peer = torvex::bench::ffmpeg_x264_rtime(frames);
  report("nvenc_session_720p", session, peer);
  report("encode_captured_frame_nvenc_720p", nvenc_state, peer);
  report("encode_captured_frame_mf_720p", mf_state, peer);
  fs::remove_all(dir);
  return 0;
}
