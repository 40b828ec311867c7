// The NVENC session on the NVENC stand-in (libx264 behind it) and the
// session encoder's two paths, on 600 frames of 1280x720, each against
// ffmpeg encoding the same frames with the stand-in's preset and the same
// low-latency settings, timed by its own -benchmark rtime. Run by hand.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/adapters/recording/nvenc/nvenc_session.h"
#include "app/src/adapters/recording/wgc_direct/capture_frame.h"
#include "app/src/adapters/recording/wgc_direct/session_encoder.h"
#include "platform/clock/clock.h"
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/test_pattern.h"
#include "platform/dxgi/sim.h"
#include "platform/dynlib/sim.h"
#include "platform/runtimes/sim.h"

namespace {

namespace d3d11 = torvex::platform::d3d11;
namespace nv = torvex::adapters::recording::nvenc;
namespace wgc = torvex::adapters::recording::wgc_direct;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kBitrate = 6'000'000;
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

// Seconds one run of `body` takes, or a negative value when it fails.
double timed(const std::function<bool()>& body) {
  auto start = std::chrono::steady_clock::now();
  if (!body()) {
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
  torvex::platform::sim::dxgi::set_adapters({torvex::platform::sim::dxgi::make_adapter(0x10DE, 1)});
  auto created = d3d11::create_device(std::make_shared<torvex::platform::dxgi::Adapter>(0),
                                      d3d11::DriverType::Unknown, 0, {}, d3d11::kSdkVersion);
  auto device = created->device;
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
  auto texture = [&](int i) { return frames[static_cast<std::size_t>(i % kDistinct)]; };

  const double session = timed([&] {
    nv::NvencSessionSettings settings{dir / "s.h264", kWidth, kHeight, 60, kBitrate, 2, 0, 1};
    auto opened = nv::NvencSession::open(settings, *device);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().display().c_str());
      return false;
    }
    for (int i = 0; i < kFrames; ++i) {
      if (!(*opened)->encode_frame(texture(i))) return false;
    }
    return nv::NvencSession::finish(std::move(*opened)).has_value();
  });

  auto encode_state = [&](wgc::SessionEncoder state) {
    return timed([&] {
      for (int i = 0; i < kFrames; ++i) {
        wgc::CaptureFrame frame;
        frame.capture_time = std::int64_t{i} * 166'667;
        frame.device = device.get();
        frame.context = created->context.get();
        frame.texture = texture(i);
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
  wgc::SegmentWriterSettings settings{dir / "w.h264", kWidth, kHeight, 60, kBitrate, 2, 0, 1};
  auto decision = std::make_shared<torvex::base::PoisonLock<bool>>("decision", false);
  const double nvenc_state = encode_state(wgc::NvencSegmentWriter{settings, decision, {}, {}});
  const double mf_state = encode_state(wgc::MfSegmentWriter{settings, {}, {}, {}, false});

  const std::string log = run(fmt::format(
      "ffmpeg -hide_banner -nostats -benchmark -f rawvideo -pix_fmt bgra -s {}x{} -r 60 -i '{}' "
      "-c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 120 -b:v 6M -f h264 -y /dev/null "
      "2>&1",
      kWidth, kHeight, raw.string()));
  double peer = 0;
  if (auto at = log.find("rtime="); at != std::string::npos) {
    peer = std::strtod(log.c_str() + at + 6, nullptr);
  }
  report("nvenc_session_720p", session, peer);
  report("encode_captured_frame_nvenc_720p", nvenc_state, peer);
  report("encode_captured_frame_mf_720p", mf_state, peer);
  fs::remove_all(dir);
  return 0;
}
