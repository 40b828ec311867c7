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
//   torvex-medialab encode --encoder nvenc|mf --storage disk|ram --frames N
//                          --fps F --segment S --out DIR [--codec h264|hevc]
//       sends N simulated 320x180 frames, F a second, through the frame
//       handler and the session encoder into S-second segments of a segment
//       double, writes every segment into DIR (memory segments too), and
//       prints "segment NAME FRAMES" for each and "accepted N" last.
//   torvex-medialab reencode IN OUT --bitrate N [--long L --short S --cap C]
//       re-encodes IN to the bounded upload profile (default bounds 1920 and
//       1080, cap 60) with the moov-first rewrite, prints the delivered
//       frame rate; the error text on standard error and exit 1 on failure.

#include <unistd.h>
#include <cstdint>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/hardware/probe.h"
#include "app/src/adapters/recording/native_encoder/annexb.h"
#include "app/src/adapters/recording/wgc_direct/capture_frame_handler.h"
#include "app/src/adapters/recording/wgc_direct/tests/segment_double.h"
#include "app/src/commands/cloud/share_transcode.h"
#include "core/src/json/codec.h"
#include "platform/clock/clock.h"
#include "platform/d3d11/test_pattern.h"
#include "platform/dxgi/sim.h"
#include "platform/dynlib/sim.h"
#include "platform/runtimes/sim.h"

namespace {

namespace native = torvex::adapters::recording::native_encoder;
namespace hardware = torvex::adapters::recording::hardware;
namespace simdxgi = torvex::platform::sim::dxgi;

// Also returned for read and setup errors, which keeps them apart from 1, the code for a stream
// that fails its check or a run that breaks off.
constexpr int kUsage = 2;

int usage() {
  std::fputs(
      "usage: torvex-medialab streamcheck --codec h264|hevc FILE\n"
      "       torvex-medialab probe [--runtime-dir DIR] [--adapter nvidia|amd|intel]...\n"
      "       torvex-medialab encode --encoder nvenc|mf --storage disk|ram --frames N --fps F\n"
      "                              --segment S --out DIR [--codec h264|hevc]\n"
      "       torvex-medialab reencode IN OUT --bitrate N [--long L --short S --cap C]\n",
      stderr);
  return kUsage;
}

// Options and the file may come in either order. A second file, an unknown option or a `--codec`
// with nothing after it ends in the usage text, because the last branch takes whatever the first
// two refuse.
int streamcheck(const std::vector<std::string_view>& args) {
  std::optional<std::uint8_t> codec;
  std::optional<std::string> file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--codec" && i + 1 < args.size()) {
      std::string_view name = args[++i];
      if (name == "h264") {
        // 1 is H.264 and 2 is HEVC here and in EncodeOptions; check_segment_starts_with_idr gets
        // the number as it is.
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
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a vector.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  auto checked = native::check_segment_starts_with_idr(*codec, bytes);
  std::puts(checked ? "ok" : checked.error().c_str());
  return checked ? 0 : 1;
}

// Arguments only describe the simulated machine; the probe runs after the last one is parsed. With
// no `--adapter` the list is set empty, which stands for a machine without graphics adapters.
int probe(const std::vector<std::string_view>& args) {
  std::vector<simdxgi::Adapter> adapters;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--runtime-dir" && i + 1 < args.size()) {
      torvex::platform::sim::dynlib::set_runtime_folder(std::string(args[++i]));
    } else if (args[i] == "--adapter" && i + 1 < args.size()) {
      std::string_view vendor = args[++i];
      // PCI vendor ids; 0 marks a name that is not in the list and leads to the usage text.
      std::uint32_t id = vendor == "nvidia"  ? 0x10DE
                         : vendor == "amd"   ? 0x1002
                         : vendor == "intel" ? 0x8086
                                             : 0;
      if (id == 0) {
        return usage();
      }
      // The second argument grows with the list, so repeated vendors still differ: the first
      // adapter gets 0x1000, the second 0x1001.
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

namespace wgc = torvex::adapters::recording::wgc_direct;
namespace clock = torvex::platform::clock;
namespace d3d11 = torvex::platform::d3d11;

// Decimal digits only: no sign, no spaces, and empty text is refused. The value is checked before
// each multiplication, so it cannot overflow: at most 100,000,000 goes on to another digit, which
// makes 1,000,000,009 the largest result, well inside 32 bits.
std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9' || value > 100'000'000) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// The zero defaults are never used for a run, since encode_options insists on those options being
// given; only `codec` may keep its default, H.264.
struct EncodeOptions {
  bool nvenc = false;
  bool disk = false;
  std::uint8_t codec = 1;
  std::uint32_t frames = 0;
  std::uint32_t fps = 0;
  std::uint32_t segment = 0;
  std::filesystem::path out;
};

// Reads strict key and value pairs. The flags record which required options were seen, because a
// value alone cannot tell: `--frames 0` and `--fps 0` are accepted and equal the defaults. A
// repeated option overrides the earlier one.
std::optional<EncodeOptions> encode_options(const std::vector<std::string_view>& args) {
  EncodeOptions o;
  bool encoder = false, storage = false, frames = false, fps = false, segment = false;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    std::string_view key = args[i];
    std::string_view value = args[i + 1];
    if (key == "--encoder" && (value == "nvenc" || value == "mf")) {
      o.nvenc = value == "nvenc";
      encoder = true;
    } else if (key == "--storage" && (value == "disk" || value == "ram")) {
      o.disk = value == "disk";
      storage = true;
    } else if (key == "--codec" && (value == "h264" || value == "hevc")) {
      o.codec = value == "h264" ? 1 : 2;
    } else if (key == "--frames" && number(value)) {
      o.frames = *number(value);
      frames = true;
    } else if (key == "--fps" && number(value)) {
      o.fps = *number(value);
      // Zero passes here, while `--segment` must be positive; encode raises a zero rate to 1
      // before it divides by it.
      fps = true;
    } else if (key == "--segment" && number(value) && *number(value) > 0) {
      o.segment = *number(value);
      segment = true;
    } else if (key == "--out") {
      o.out = std::string(value);
    } else {
      return std::nullopt;
    }
  }
  // The loop steps by two and never looks at a lone last argument, so the odd count is refused
  // here.
  if (args.size() % 2 != 0 || !encoder || !storage || !frames || !fps || !segment ||
      o.out.empty()) {
    return std::nullopt;
  }
  return o;
}

// Builds a simulated NVIDIA machine, then plays the capture side itself: it draws each frame,
// hands it to the frame handler and moves the clock by hand. No real time is waited for between
// frames, so the pacing depends on the simulated times alone.
int encode(const std::vector<std::string_view>& args) {
  auto options = encode_options(args);
  if (!options) {
    return usage();
  }
  constexpr std::uint32_t kWidth = 320;
  constexpr std::uint32_t kHeight = 180;
  std::error_code ec;
  std::filesystem::create_directories(options->out, ec);
  // The NVENC stand-in and its script live beside the segments, out of DIR.
  auto runtime = std::filesystem::temp_directory_path() /
                 ("torvex-medialab-runtime-" + std::to_string(getpid()));
  // A folder that could not be created skips the install and shares its error exit. The process id
  // in the runtime folder's name keeps simultaneous runs apart.
  if (ec || !torvex::platform::sim::runtimes::install(
                runtime, {torvex::platform::sim::runtimes::Runtime::Nvenc})) {
    std::fprintf(stderr, "cannot prepare %s\n", options->out.c_str());
    return kUsage;
  }
  torvex::platform::sim::dynlib::set_runtime_folder(runtime);
  simdxgi::set_adapters({simdxgi::make_adapter(0x10DE, 0x1000)});
  // Direct3D 11 wants the driver type Unknown whenever an explicit adapter is passed.
  auto created = d3d11::create_device(std::make_shared<torvex::platform::dxgi::Adapter>(0),
                                      d3d11::DriverType::Unknown, d3d11::kCreateDeviceBgraSupport,
                                      {}, d3d11::kSdkVersion);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().text().c_str());
    return kUsage;
  }

  auto context = wgc::CaptureHandlerContext::with_fresh_shared_state();
  context.segments_folder = options->out;
  context.encoder_label = options->nvenc ? "NVIDIA NVENC native D3D11" : "Media Foundation";
  context.source_id = "wgc://monitor/1";
  context.segment_seconds = static_cast<std::uint32_t>(options->segment);
  context.output_width = kWidth;
  context.output_height = kHeight;
  context.bitrate = 2'000'000;
  context.target_fps = options->fps;
  context.backend = options->nvenc ? torvex::records::EncoderBackend::Nvenc
                                   : torvex::records::EncoderBackend::MediaFoundation;
  context.storage_mode = options->disk ? torvex::records::RecordingStorageMode::Disk
                                       : torvex::records::RecordingStorageMode::Ram;
  // The cast relies on the enum using the same numbers as the option parser, 1 for H.264 and 2 for
  // HEVC.
  context.requested_codec = static_cast<torvex::records::VideoCodecPreference>(options->codec);

  // Simulated time: the segment clock moves one frame interval per frame,
  // and the encoder's bounded waits pass at once.
  auto segment_clock = std::make_shared<clock::ManualClock>();
  // A clock of its own for the encoder: the sleeper moves this one when the encoder waits, so
  // waiting does not shift the segment times.
  auto encoder_clock = std::make_shared<clock::ManualClock>();
  auto segments = std::make_shared<wgc::testing::SegmentDouble>();
  wgc::CaptureFrameHandlerOptions handler_options;
  handler_options.clock = segment_clock;
  handler_options.encoder_timing = {encoder_clock,
                                    std::make_shared<clock::AdvancingSleeper>(encoder_clock)};
  // The context is moved from here, so everything it needs must be set above.
  auto handler = wgc::CaptureFrameHandler::create(std::move(context), segments, handler_options);
  if (!handler) {
    std::fprintf(stderr, "%s\n", handler.error().c_str());
    return 1;
  }
  d3d11::Texture2DDesc desc;
  desc.width = kWidth;
  desc.height = kHeight;
  desc.format = d3d11::kFormatB8G8R8A8Unorm;
  desc.bind_flags = d3d11::kBindRenderTarget | d3d11::kBindShaderResource;
  wgc::CaptureControl control;
  // Guards the two divisions below against `--fps 0`; the handler's target_fps still gets the
  // number as given.
  const std::uint32_t fps = std::max<std::uint32_t>(options->fps, 1);
  // A frame is accepted exactly when it moves the paced due time.
  std::uint64_t accepted = 0;
  // A raised halt flag ends the feeding early, but the session is still finished and its segments
  // are listed.
  for (std::uint32_t i = 0; i < options->frames && !control.halt.load(); ++i) {
    auto texture = created->device->create_texture2d(desc);
    if (!texture) return 1;
    d3d11::fill_test_pattern(**texture, i);
    wgc::CaptureFrame frame;
    // Capture times count 100 ns units, 10,000,000 a second. Multiplying before dividing keeps
    // rounding from piling up: at 60 fps frame 1 is at 166,666 and frame 60 at exactly 10,000,000.
    // The 64-bit cast matters, as the product leaves 32 bits from frame 430 on.
    frame.capture_time = static_cast<std::int64_t>(i) * 10'000'000 / fps;
    frame.device = created->device.get();
    frame.context = created->context.get();
    frame.texture = *texture;
    frame.texture_desc = desc;
    frame.content_width = kWidth;
    frame.content_height = kHeight;
    // Has to be read before the handler sees the frame; the comparison after the call is what
    // counts the frame as accepted.
    auto due = (*handler)->due_time();
    if (auto handled = (*handler)->on_captured_frame(frame, control); !handled) {
      std::fprintf(stderr, "%s\n", handled.error().text.c_str());
      return 1;
    }
    accepted += (*handler)->due_time() != due ? 1 : 0;
    // Truncated to whole nanoseconds: 16,666,666 at 60 fps, so this clock falls 40 ns behind the
    // capture times in each simulated second.
    segment_clock->advance(std::chrono::nanoseconds(1'000'000'000 / fps));
  }
  // Comes before the loop below so that the list of finished segments is complete, the last and
  // possibly shorter one included.
  if (auto finished = segments->finish_session_encoder(**handler); !finished) {
    std::fprintf(stderr, "%s\n", finished.error().c_str());
    return 1;
  }
  for (const auto& segment : segments->finished) {
    // Only segments kept in memory need writing here; one without a memory buffer already has its
    // file at `path`.
    if (segment.memory) {
      std::ofstream out(segment.path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(segment.memory->data()),
                static_cast<std::streamsize>(segment.memory->size()));
      if (!out) return 1;
    }
    std::printf("segment %s %zu\n", segment.path.filename().c_str(), segment.frame_times.size());
  }
  // The cast matches %llu on platforms where std::uint64_t is a different type.
  std::printf("accepted %llu\n", static_cast<unsigned long long>(accepted));
  std::fflush(stdout);
  // The handler goes before the runtime folder is deleted, because its encoder may still be using
  // the library installed there. The error code overload keeps a failed removal from throwing or
  // changing the exit status.
  handler->reset();
  std::filesystem::remove_all(runtime, ec);
  return 0;
}

// Takes the two paths and the options in any order; the first path is the input and the second the
// output. Bounds that are not given keep the defaults of TranscodeRequest.
int reencode(const std::vector<std::string_view>& args) {
  torvex::commands::cloud::share_transcode::TranscodeRequest request;
  std::vector<std::string_view> paths;
  bool have_bitrate = false;
  // Hides the 32-bit parser above on purpose of range: a bitrate such as 4294967296 has to get
  // through, so that the transcode refuses it with its own message and exit 1 instead of the usage
  // text.
  auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    // Parsed ahead for every argument, but used only when the current one is an option that takes
    // a number.
    auto value = has_value ? number(args[i + 1]) : std::nullopt;
    // Stores the value and steps over it, or returns false with nothing changed. The range check
    // stops the narrowing from wrapping, where 4294967296 would turn into 0.
    auto bound = [&](std::uint32_t& into) {
      if (!value || *value > 0xFFFFFFFFull) return false;
      into = static_cast<std::uint32_t>(*value);
      ++i;
      return true;
    };
    // Without a valid number this branch is passed over, and `--bitrate` ends in the usage text
    // through the last one.
    if (args[i] == "--bitrate" && value) {
      request.bitrate = *value;
      have_bitrate = true;
      ++i;
    } else if (args[i] == "--long") {
      if (!bound(request.long_bound)) return usage();
    } else if (args[i] == "--short") {
      if (!bound(request.short_bound)) return usage();
    } else if (args[i] == "--cap") {
      if (!bound(request.fps_cap)) return usage();
    } else if (!args[i].starts_with("--")) {
      paths.push_back(args[i]);
    } else {
      return usage();
    }
  }
  if (paths.size() != 2 || !have_bitrate) return usage();
  request.input = std::string(paths[0]);
  request.output = std::string(paths[1]);
  auto delivered = torvex::commands::cloud::run_share_compression(request);
  if (!delivered) {
    std::fprintf(stderr, "%s\n", delivered.error().c_str());
    return 1;
  }
  // Standard output carries nothing from this function but the frame rate, so a caller can read it
  // as a plain number.
  std::printf("%u\n", *delivered);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  std::string_view command = argv[1];
  // The argc check above makes this range valid: with a command and nothing else, both ends are
  // argv + 2 and the list is empty.
  std::vector<std::string_view> args(argv + 2, argv + argc);
  if (command == "streamcheck") {
    return streamcheck(args);
  }
  if (command == "probe") {
    return probe(args);
  }
  if (command == "encode") {
    return encode(args);
  }
  if (command == "reencode") {
    return reencode(args);
  }
  return usage();
}
