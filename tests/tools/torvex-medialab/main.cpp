// torvex-medialab: a test harness that runs the recorder's media checks on
// files and simulated machines from the command line, for checks made with
// outside tools (ffmpeg-made streams, other processes' environments).
//
//   torvex-medialab streamcheck --codec h264|hevc FILE
//       prints "ok" or the reason the stream cannot start a segment;
//       exit 0 when ok, 1 when not, 2 on usage or read errors.
//   torvex-medialab probe [--runtime-dir DIR] [--adapter nvidia|amd|intel]...
//       runs the encoder runtime probe on a simulated machine with those
//       adapters and prints the entries as JSON (after any line the probe
//       itself prints).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/hardware/probe.h"
#include "app/src/adapters/recording/native_encoder/annexb.h"
#include "core/src/json/codec.h"
#include "platform/dxgi/sim.h"
#include "platform/dynlib/sim.h"

namespace {

namespace native = torvex::adapters::recording::native_encoder;
namespace hardware = torvex::adapters::recording::hardware;
namespace simdxgi = torvex::platform::sim::dxgi;

constexpr int kUsage = 2;

int usage() {
  std::fputs(
      "usage: torvex-medialab streamcheck --codec h264|hevc FILE\n"
      "       torvex-medialab probe [--runtime-dir DIR] [--adapter nvidia|amd|intel]...\n",
      stderr);
  return kUsage;
}

int streamcheck(const std::vector<std::string_view>& args) {
  std::optional<std::uint8_t> codec;
  std::optional<std::string> file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--codec" && i + 1 < args.size()) {
      std::string_view name = args[++i];
      if (name == "h264") {
        codec = 1;
      } else if (name == "hevc") {
        codec = 2;
      } else {
        return usage();
      }
    } else if (!file && !args[i].starts_with("--")) {
      file = std::string(args[i]);
    } else {
      return usage();
    }
  }
  if (!codec || !file) {
    return usage();
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file->c_str());
    return kUsage;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  auto checked = native::check_segment_starts_with_idr(*codec, bytes);
  std::puts(checked ? "ok" : checked.error().c_str());
  return checked ? 0 : 1;
}

int probe(const std::vector<std::string_view>& args) {
  std::vector<simdxgi::Adapter> adapters;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--runtime-dir" && i + 1 < args.size()) {
      torvex::platform::sim::dynlib::set_runtime_folder(std::string(args[++i]));
    } else if (args[i] == "--adapter" && i + 1 < args.size()) {
      std::string_view vendor = args[++i];
      std::uint32_t id = vendor == "nvidia"  ? 0x10DE
                         : vendor == "amd"   ? 0x1002
                         : vendor == "intel" ? 0x8086
                                             : 0;
      if (id == 0) {
        return usage();
      }
      adapters.push_back(
          simdxgi::make_adapter(id, static_cast<std::uint32_t>(0x1000 + adapters.size())));
    } else {
      return usage();
    }
  }
  simdxgi::set_adapters(std::move(adapters));
  auto entries = hardware::probe_hardware_encoders();
  auto text = torvex::json::to_text_pretty(entries);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().c_str());
    return kUsage;
  }
  std::fflush(stdout);
  std::puts(text->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  std::string_view command = argv[1];
  std::vector<std::string_view> args(argv + 2, argv + argc);
  if (command == "streamcheck") {
    return streamcheck(args);
  }
  if (command == "probe") {
    return probe(args);
  }
  return usage();
}
