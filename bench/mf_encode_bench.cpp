// Converter plus the Media Foundation encoder (hardware simulation on
// libx264) on 600 frames of 1280x720, against ffmpeg encoding the same
// frames with the simulation's preset and the same low-latency settings,
// timed by its own -benchmark rtime. Run by hand.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/src/adapters/recording/native_encoder/mf_d3d11.h"
#include "app/src/adapters/recording/native_encoder/pre_encode_converter.h"
#include "bench/encode_bench_frames.h"
#include "platform/media_foundation/samples.h"

namespace {

namespace d3d11 = torvex::platform::d3d11;
namespace ne = torvex::adapters::recording::native_encoder;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr int kDistinct = 60;
// At 60 frames per second this is ten seconds of video.
constexpr int kFrames = 600;

}  // namespace

int main() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/torvex-mf-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    return 1;
  }
  const fs::path dir = pattern;
  const auto frames = torvex::bench::make_encode_frames(dir, kWidth, kHeight, kDistinct, kFrames);
  const auto& device = frames.device;
  const auto& context = frames.context;

  // The manager has to be given the device, together with the token returned at its creation,
  // before the encoder uses it. It is the same device that the frames and the converter use.
  auto manager = torvex::platform::media_foundation::mf_create_dxgi_device_manager().value();
  (void)manager.manager->reset_device(device, manager.reset_token);
  const ne::MfEncoderConfig config{kWidth,    kHeight, 60,
                                   6'000'000, 2,       torvex::records::VideoCodecPreference::H264};
  // The clock starts before the encoder is created, so our time covers its set-up, the conversion,
  // the encoding and the final drain.
  auto start = std::chrono::steady_clock::now();
  auto encoder = ne::MfHotEncoder::create(manager.manager, config, {1, 0});
  if (!encoder) {
    std::fprintf(stderr, "%s\n", encoder.error().display().c_str());
    return 1;
  }
  // This function keeps its own reference to the sink so that the encoded size can be read after
  // the drain.
  auto sink = std::make_shared<ne::MemorySegmentSink>();
  (*encoder)->set_segment_sink(sink);
  ne::PreEncodeConverter converter(ne::PreEncodeConverter::Mode::Convert, d3d11::kFormatNv12,
                                   kWidth, kHeight, 60);
  for (int i = 0; i < kFrames; ++i) {
    auto nv12 = converter.convert(frames.at(i), kWidth, kHeight, device, context);
    // Timestamps count 100 ns units, so 166'666 is one frame at 60 fps and frame 599 gets
    // 99,832,934. The product is plain int arithmetic: with a 32-bit int it fits up to frame
    // 12,884, so a much longer run needs a wider type.
    if (!nv12 || !(*encoder)->encode_frame(*nv12, i * 166'666)) {
      std::fprintf(stderr, "encode failed at frame %d\n", i);
      return 1;
    }
  }
  // An encoder may still hold frames after the last input. Draining inside the timed span charges
  // for them and puts their bytes in the sink.
  if (auto drained = (*encoder)->drain(); !drained) {
    std::fprintf(stderr, "%s\n", drained.error().display().c_str());
    return 1;
  }
  const double ours =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Runs after our clock has stopped, so the two encoders do not compete for the processor.
  const double peer = torvex::bench::ffmpeg_x264_rtime(frames);
  std::printf("bench mf_encode_720p ratio=%.3f ours=%.3fs ffmpeg_rtime=%.3fs frames=%d bytes=%zu\n",
              peer > 0 ? ours / peer : 0.0, ours, peer, kFrames, sink->bytes().size());
  fs::remove_all(dir);
  return 0;
}
