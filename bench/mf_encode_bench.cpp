// Converter plus the Media Foundation encoder (hardware simulation on
// libx264) on 600 frames of 1280x720, against ffmpeg encoding the same
// frames with the simulation's preset and the same low-latency settings,
// timed by its own -benchmark rtime. Run by hand.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/adapters/recording/native_encoder/mf_d3d11.h"
#include "app/src/adapters/recording/native_encoder/pre_encode_converter.h"
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/test_pattern.h"
#include "platform/dxgi/sim.h"
#include "platform/media_foundation/samples.h"

namespace {

namespace d3d11 = torvex::platform::d3d11;
namespace ne = torvex::adapters::recording::native_encoder;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr int kDistinct = 60;
constexpr int kFrames = 600;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t n = 0;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, n);
  }
  if (pipe) {
    pclose(pipe);
  }
  return out;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/torvex-mf-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    return 1;
  }
  const fs::path dir = pattern;
  torvex::platform::sim::dxgi::set_adapters({torvex::platform::sim::dxgi::make_adapter(0x10DE, 1)});
  auto created = d3d11::create_device(std::make_shared<torvex::platform::dxgi::Adapter>(0),
                                      d3d11::DriverType::Unknown, 0, {}, d3d11::kSdkVersion);
  auto device = created->device;
  auto context = created->context;
  std::vector<std::shared_ptr<d3d11::Texture2D>> frames;
  for (int i = 0; i < kDistinct; ++i) {
    d3d11::Texture2DDesc desc;
    desc.width = kWidth;
    desc.height = kHeight;
    desc.format = d3d11::kFormatB8G8R8A8Unorm;
    desc.bind_flags = d3d11::kBindRenderTarget | d3d11::kBindShaderResource;
    frames.push_back(device->create_texture2d(desc).value());
    d3d11::fill_test_pattern(*frames.back(), static_cast<std::uint64_t>(i));
  }
  const fs::path raw = dir / "frames.bgra";
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      const auto& t = *frames[static_cast<std::size_t>(i % kDistinct)];
      for (std::uint32_t row = 0; row < kHeight; ++row) {
        out.write(reinterpret_cast<const char*>(t.storage().data() + std::size_t{row} * t.pitch()),
                  kWidth * 4);
      }
    }
  }

  auto manager = torvex::platform::media_foundation::mf_create_dxgi_device_manager().value();
  (void)manager.manager->reset_device(device, manager.reset_token);
  const ne::MfEncoderConfig config{kWidth,    kHeight, 60,
                                   6'000'000, 2,       torvex::records::VideoCodecPreference::H264};
  auto start = std::chrono::steady_clock::now();
  auto encoder = ne::MfHotEncoder::create(manager.manager, config, {1, 0});
  if (!encoder) {
    std::fprintf(stderr, "%s\n", encoder.error().display().c_str());
    return 1;
  }
  auto sink = std::make_shared<ne::MemorySegmentSink>();
  (*encoder)->set_segment_sink(sink);
  ne::PreEncodeConverter converter(ne::PreEncodeConverter::Mode::Convert, d3d11::kFormatNv12,
                                   kWidth, kHeight, 60);
  for (int i = 0; i < kFrames; ++i) {
    auto nv12 = converter.convert(frames[static_cast<std::size_t>(i % kDistinct)], kWidth, kHeight,
                                  device, context);
    if (!nv12 || !(*encoder)->encode_frame(*nv12, i * 166'666)) {
      std::fprintf(stderr, "encode failed at frame %d\n", i);
      return 1;
    }
  }
  if (auto drained = (*encoder)->drain(); !drained) {
    std::fprintf(stderr, "%s\n", drained.error().display().c_str());
    return 1;
  }
  const double ours =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::string log = run(fmt::format(
      "ffmpeg -hide_banner -nostats -benchmark -f rawvideo -pix_fmt bgra -s {}x{} -r 60 -i '{}' "
      "-c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 120 -b:v 6M -f h264 -y /dev/null "
      "2>&1",
      kWidth, kHeight, raw.string()));
  double peer = 0;
  if (auto at = log.find("rtime="); at != std::string::npos) {
    peer = std::strtod(log.c_str() + at + 6, nullptr);
  }
  std::printf("bench mf_encode_720p ratio=%.3f ours=%.3fs ffmpeg_rtime=%.3fs frames=%d bytes=%zu\n",
              peer > 0 ? ours / peer : 0.0, ours, peer, kFrames, sink->bytes().size());
  fs::remove_all(dir);
  return 0;
}
