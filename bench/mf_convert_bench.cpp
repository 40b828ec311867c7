// The pre-encode converter against a direct sws_scale of the same frames
// (BGRA full range to NV12 BT.709 limited range): 1920x1080 at equal size,
// and 1920x1200 into 1280x720 (scaled to the fitted 1152x720). Ours is the
// whole converter call (margins, the processor, the output texture). Run by
// hand.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/src/adapters/recording/native_encoder/pre_encode_converter.h"
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/test_pattern.h"
#include "platform/dxgi/sim.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

namespace d3d11 = torvex::platform::d3d11;
using torvex::adapters::recording::native_encoder::PreEncodeConverter;

// Each timed iteration walks all 30 frames, so a recorded time is the cost of 30 conversions, not
// of one.
constexpr int kFrames = 30;

// `name` picks the frames in the fixture and, behind the prefix `ours_` or `sws_`, the best time;
// `bench` is only printed. The fit size is the area the picture covers inside the output with its
// aspect kept: 1920x1200 into 1280x720 scales by 720/1200 = 0.6, giving 1152x720.
struct Shape {
  const char* name;
  const char* bench;
  std::uint32_t in_w, in_h, out_w, out_h, fit_w, fit_h;
};
// The benchmarks' Arg is an index into this table. A new shape also needs its own Arg on both
// registrations below, or main prints zeros for it.
constexpr Shape kShapes[] = {
    {"1080p_equal", "bgra_nv12_1080p_vs_swscale", 1920, 1080, 1920, 1080, 1920, 1080},
    {"1200p_to_720p", "bgra_nv12_1200p_to_720p_vs_swscale", 1920, 1200, 1280, 720, 1152, 720}};

struct Fixture {
  std::shared_ptr<d3d11::Device> device;
  std::shared_ptr<d3d11::DeviceContext> context;
  std::map<std::string, std::vector<std::shared_ptr<d3d11::Texture2D>>> frames;
};
// Points at a local of main, which must set it before the benchmarks run and keep the fixture
// alive until they end.
Fixture* g_fixture = nullptr;
std::map<std::string, double> g_best;

Fixture make_fixture() {
  torvex::platform::sim::dxgi::set_adapters({torvex::platform::sim::dxgi::make_adapter(0x10DE, 1)});
  auto created = d3d11::create_device(std::make_shared<torvex::platform::dxgi::Adapter>(0),
                                      d3d11::DriverType::Unknown, 0, {}, d3d11::kSdkVersion);
  Fixture f{created->device, created->context, {}};
  for (const auto& shape : kShapes) {
    for (int i = 0; i < kFrames; ++i) {
      d3d11::Texture2DDesc desc;
      desc.width = shape.in_w;
      desc.height = shape.in_h;
      desc.format = d3d11::kFormatB8G8R8A8Unorm;
      desc.bind_flags = d3d11::kBindRenderTarget | d3d11::kBindShaderResource;
      auto t = f.device->create_texture2d(desc).value();
      d3d11::fill_test_pattern(*t, static_cast<std::uint64_t>(i));
      f.frames[shape.name].push_back(t);
    }
  }
  return f;
}

// emplace leaves an existing entry alone and reports it through `inserted`, so later times only
// lower the stored one: 0.050, 0.047, 0.052 leaves 0.047.
void record(const std::string& key, double seconds) {
  auto [it, inserted] = g_best.emplace(key, seconds);
  if (!inserted) {
    it->second = std::min(it->second, seconds);
  }
}

void BM_Converter(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  // Built once, outside the loop, so its construction is not timed. Any work it puts off until the
  // first call lands in the first iteration, which the minimum can discard.
  PreEncodeConverter converter(PreEncodeConverter::Mode::Convert, d3d11::kFormatNv12, shape.out_w,
                               shape.out_h, 60);
  const auto& frames = g_fixture->frames[shape.name];
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& frame : frames) {
      auto out =
          converter.convert(frame, shape.in_w, shape.in_h, g_fixture->device, g_fixture->context);
      benchmark::DoNotOptimize(out);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    record(std::string("ours_") + shape.name, s);
  }
}

void BM_DirectSws(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  // NV12 needs a full luma plane and a half-size chroma plane: 1280 * 720 * 3 / 2 = 1,382,400
  // bytes. The peer scales into the fitted area only and does not paint the margins.
  std::vector<std::uint8_t> out(std::size_t{shape.out_w} * shape.out_h * 3 / 2);
  SwsContext* sws =
      sws_getContext(static_cast<int>(shape.in_w), static_cast<int>(shape.in_h), AV_PIX_FMT_BGRA,
                     static_cast<int>(shape.fit_w), static_cast<int>(shape.fit_h), AV_PIX_FMT_NV12,
                     SWS_BILINEAR, nullptr, nullptr, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // The 1 marks the source as full range and the 0 the output as limited range. Brightness stays
  // at 0, and 1 << 16 is 1.0 in 16.16 fixed point for contrast and saturation.
  sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const auto& frames = g_fixture->frames[shape.name];
  // For the scaled shape this is (1280 - 1152) / 2 = 64 bytes. It has to be even, because the same
  // offset is used in the interleaved chroma plane, where an odd one would swap U and V. Both
  // shapes fill the full height, so there is no top offset.
  const std::size_t left = (shape.out_w - shape.fit_w) / 2;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& frame : frames) {
      const std::uint8_t* src[4] = {frame->storage().data(), nullptr, nullptr, nullptr};
      const int src_stride[4] = {static_cast<int>(frame->pitch()), 0, 0, 0};
      // The chroma plane starts after out_w * out_h luma bytes, at 921,600 for 1280x720. Its rows
      // hold half as many samples but two bytes for each, so both planes share one stride.
      std::uint8_t* dst[4] = {out.data() + left,
                              out.data() + std::size_t{shape.out_w} * shape.out_h + left, nullptr,
                              nullptr};
      const int dst_stride[4] = {static_cast<int>(shape.out_w), static_cast<int>(shape.out_w), 0,
                                 0};
      sws_scale(sws, src, src_stride, 0, static_cast<int>(shape.in_h), dst, dst_stride);
      benchmark::DoNotOptimize(out.data());
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    record(std::string("sws_") + shape.name, s);
  }
  sws_freeContext(sws);
}

// Manual timing makes the library use the value given to SetIterationTime, so each pass of the
// loop has to set it.
BENCHMARK(BM_Converter)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectSws)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture fixture = make_fixture();
  g_fixture = &fixture;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& shape : kShapes) {
    // A benchmark left out by a command-line filter has no entry; operator[] then adds 0 and the
    // ratio prints as 0.000. A ratio below 1 means the converter was faster.
    const double ours = g_best[std::string("ours_") + shape.name];
    const double peer = g_best[std::string("sws_") + shape.name];
    std::printf("bench %s ratio=%.3f ours=%.4fs peer=%.4fs frames=%d\n", shape.bench,
                peer > 0 ? ours / peer : 0.0, ours, peer, kFrames);
  }
  return 0;
}
