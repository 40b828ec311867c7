// The frames of the encode benchmarks: distinct BGRA test-pattern textures
// on a simulated NVIDIA device, the same frames as one raw file, and
// ffmpeg's own -benchmark time for encoding that file with libx264 at the
// encoder stand-ins' preset and the recorder's low-latency settings.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_data.h"
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/test_pattern.h"
#include "platform/dxgi/sim.h"

namespace torvex::bench {

struct EncodeFrames {
  std::shared_ptr<platform::d3d11::Device> device;
  std::shared_ptr<platform::d3d11::DeviceContext> context;
  std::vector<std::shared_ptr<platform::d3d11::Texture2D>> textures;
  std::filesystem::path raw;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  const std::shared_ptr<platform::d3d11::Texture2D>& at(int frame) const {
    return textures[static_cast<std::size_t>(frame) % textures.size()];
  }
};

/// Noise of up to `grain` either way on the colour bytes of a BGRA texture.
inline void add_grain(platform::d3d11::Texture2D& texture, int grain, Lcg& rng) {
  const auto span = static_cast<std::uint64_t>(2 * grain + 1);
  for (std::uint32_t row = 0; row < texture.desc().height; ++row) {
    std::uint8_t* line = texture.storage().data() + std::size_t{row} * texture.pitch();
    for (std::uint32_t x = 0; x < texture.desc().width; ++x) {
      // Blue, green and red; alpha stays opaque.
      for (int c = 0; c < 3; ++c) {
        const int value = line[x * 4 + c] + static_cast<int>(rng.below(span)) - grain;
        line[x * 4 + c] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
      }
    }
  }
}

/// `distinct` textures on a new device, written `count` times round into
/// `dir`/frames.bgra. A `grain` above 0 adds noise of up to that much to every
/// colour byte, so the encoder spends its bitrate as on detailed footage
/// instead of skipping the flat pattern.
inline EncodeFrames make_encode_frames(const std::filesystem::path& dir, std::uint32_t width,
                                       std::uint32_t height, int distinct, int count,
                                       int grain = 0) {
  namespace d3d11 = platform::d3d11;
  platform::sim::dxgi::set_adapters({platform::sim::dxgi::make_adapter(0x10DE, 1)});
  auto created = d3d11::create_device(std::make_shared<platform::dxgi::Adapter>(0),
                                      d3d11::DriverType::Unknown, 0, {}, d3d11::kSdkVersion);
  EncodeFrames frames;
  Lcg rng;
  frames.device = created->device;
  frames.context = created->context;
  frames.width = width;
  frames.height = height;
  for (int i = 0; i < distinct; ++i) {
    d3d11::Texture2DDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = d3d11::kFormatB8G8R8A8Unorm;
    desc.bind_flags = d3d11::kBindRenderTarget | d3d11::kBindShaderResource;
    frames.textures.push_back(frames.device->create_texture2d(desc).value());
    d3d11::fill_test_pattern(*frames.textures.back(), static_cast<std::uint64_t>(i));
    if (grain > 0) {
      add_grain(*frames.textures.back(), grain, rng);
    }
  }
  frames.raw = dir / "frames.bgra";
  std::ofstream out(frames.raw, std::ios::binary);
  for (int i = 0; i < count; ++i) {
    const auto& t = *frames.at(i);
    for (std::uint32_t row = 0; row < height; ++row) {
      out.write(reinterpret_cast<const char*>(t.storage().data() + std::size_t{row} * t.pitch()),
                width * 4);
    }
  }
  return frames;
}

/// ffmpeg's rtime in seconds for the raw frames at 60 fps; 0 when it fails.
inline double ffmpeg_x264_rtime(const EncodeFrames& frames) {
  const std::string command = fmt::format(
      "ffmpeg -hide_banner -nostats -benchmark -f rawvideo -pix_fmt bgra -s {}x{} -r 60 -i '{}' "
      "-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 120 -b:v 6M -f h264 -y /dev/null "
      "2>&1",
      frames.width, frames.height, frames.raw.string());
  std::string log;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t n = 0;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    log.append(buffer, n);
  }
  if (pipe) {
    pclose(pipe);
  }
  auto at = log.find("rtime=");
  return at == std::string::npos ? 0 : std::strtod(log.c_str() + at + 6, nullptr);
}

}  // namespace torvex::bench
