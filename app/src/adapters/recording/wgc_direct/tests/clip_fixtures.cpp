/*
 * Builds test media by running ffmpeg and wraps the results as ring segments or AAC packets, and
 * reads written files back. Each ffmpeg result lands in one temporary folder per process and is
 * remembered by name, so later calls reuse it. The folder's caches share one mutex that is not
 * recursive, so a function that calls ffmpeg_file must not hold it at that moment.
 */
#include "app/src/adapters/recording/wgc_direct/tests/clip_fixtures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "app/src/adapters/recording/segment_codec_info.h"

namespace torvex::adapters::recording::wgc_direct::testing {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in place, so the pattern must end with it and the edited
// string is the path to return.
fs::path make_temp_dir(const char* pattern) {
  std::string templ = (fs::temp_directory_path() / pattern).string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

std::mutex& fixture_mutex() {
  static std::mutex m;
  return m;
}

// The folder is made on the first call. Cleanup finishes construction before dir does, so at exit
// it is destroyed after dir and needs its own copy of the path.
const fs::path& fixture_dir() {
  static const fs::path dir = [] {
    fs::path d = make_temp_dir("torvex-clip-fixtures-XXXXXX");
    // Removed when the test program ends, whatever the tests left.
    static struct Cleanup {
      fs::path path;
      ~Cleanup() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
    } cleanup{d};
    return d;
  }();
  return dir;
}

}  // namespace

// A file that cannot be opened gives an empty result rather than an error.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only the name is the key: a second call with the same name and other args returns the first
// file, so callers put whatever varies into the name. The lock stays held while ffmpeg runs, so
// two threads never make one file twice. A failed run throws before anything is stored. Returned
// references stay valid because map entries are not erased.
const fs::path& ffmpeg_file(std::string_view name, std::string_view args) {
  static std::map<std::string, fs::path, std::less<>> made;
  std::lock_guard lock(fixture_mutex());
  if (auto it = made.find(name); it != made.end()) return it->second;
  const fs::path file = fixture_dir() / name;
  const auto run = run_command(
      fmt::format("ffmpeg -nostdin -y -v error {} {}", args, shell_quote(file.string())));
  if (run.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + run.output);
  return made.emplace(std::string(name), file).first->second;
}

const Bytes& elementary_stream(bool hevc, int index, std::string_view size) {
  static std::map<std::string, Bytes> cache;
  const std::string name =
      fmt::format("seg_{}_{}_{}.{}", hevc ? "hevc" : "h264", index, size, hevc ? "h265" : "h264");
  const fs::path& file = ffmpeg_file(
      name,
      fmt::format("-f lavfi -i testsrc=size={}:rate=30:duration=1 -vf hue=h={} -pix_fmt yuv420p "
                  "{} -f {}",
                  size, index * 40,
                  hevc ? "-c:v libx265 -x265-params log-level=none:keyint=30:bframes=0"
                       : "-c:v libx264 -bf 0 -g 30",
                  hevc ? "hevc" : "h264"));
  // Taken only after ffmpeg_file has returned and released this same mutex.
  std::lock_guard lock(fixture_mutex());
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, read_file(file)).first;
  return it->second;
}

const fs::path& mp4_segment_file(int index, std::string_view size) {
  return ffmpeg_file(
      fmt::format("seg_{}_{}.mp4", index, size),
      fmt::format("-f lavfi -i testsrc=size={}:rate=30:duration=1 -vf hue=h={} -pix_fmt yuv420p "
                  "-c:v libx264 -bf 0 -g 30 -f mp4",
                  size, index * 40));
}

// Cuts an ADTS stream into frames and drops their headers. Four spare frames are encoded so the
// count is reached: 60 packets ask for 64 * 1024 / 48000 = 1.3653 seconds.
std::vector<audio::AacPacket> aac_packets(int count, std::int64_t start) {
  const double seconds = (count + 4) * 1024.0 / 48000.0;
  const Bytes adts = read_file(ffmpeg_file(
      fmt::format("aac_{}.aac", count),
      fmt::format("-f lavfi -i sine=frequency=440:sample_rate=48000 -t {:.4f} -ac 2 -ar 48000 "
                  "-c:a aac -b:a 160k -f adts",
                  seconds)));
  // 1024 samples at 48 kHz in 100 ns ticks, cut down from 213333.33.
  constexpr std::int64_t kFrameTicks = 213333;
  std::vector<audio::AacPacket> packets;
  std::size_t at = 0;
  while (at + 7 <= adts.size() && static_cast<int>(packets.size()) < count) {
    // A clear lowest bit means a two-byte CRC follows the seven-byte header. The 13-bit length
    // covers the header too and spans three bytes: low bits 0, then 0x2E and 0x7F, give 368 + 3 =
    // 371.
    const bool has_crc = (adts[at + 1] & 0x01) == 0;
    const std::size_t header = has_crc ? 9 : 7;
    const std::size_t length =
        ((adts[at + 3] & 0x03) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5);
    // A length below the header size would reverse the copied range, and zero would keep the loop
    // in place.
    if (adts[at] != 0xFF || length < header || at + length > adts.size()) {
      throw std::runtime_error("bad ADTS frame");
    }
    audio::AacPacket p;
    p.bytes =
        std::make_shared<const Bytes>(adts.begin() + static_cast<std::ptrdiff_t>(at + header),
                                      adts.begin() + static_cast<std::ptrdiff_t>(at + length));
    p.start_time = start + static_cast<std::int64_t>(packets.size()) * kFrameTicks;
    p.duration = kFrameTicks;
    p.sample_rate = 48000;
    p.channel_count = 2;
    packets.push_back(std::move(p));
    at += length;
  }
  if (static_cast<int>(packets.size()) < count) throw std::runtime_error("too few AAC frames");
  return packets;
}

// From start 0 the last two stamps are 9333334 and 9666667; adding their step of 333333 to the
// last gives 10000000.
std::vector<std::int64_t> second_of_stamps(std::int64_t start) {
  std::vector<std::int64_t> stamps;
  // Rounded up, so the last frame step ends the span on the next whole second.
  for (int i = 0; i < 30; ++i) stamps.push_back(start + (i * 10'000'000LL + 29) / 30);
  return stamps;
}

namespace {

// The size is fixed at 320x240 whatever the stream holds, so callers with other pictures set width
// and height themselves. MP4 segments get no frame times.
RingSegment described(std::string_view label, std::int64_t start) {
  RingSegment s;
  s.frame_timestamps =
      label == kMp4Container ? std::vector<std::int64_t>{} : second_of_stamps(start);
  s.codec.container_label = std::string(label);
  s.codec.encoder_label = "libx264 test encoder";
  s.fps = 30;
  s.width = 320;
  s.height = 240;
  s.finalized = true;
  return s;
}

}  // namespace

RingSegment segment_of(const Bytes& bytes, std::string_view label, std::int64_t start) {
  RingSegment s = described(label, start);
  s.path = "memory-segment";
  s.memory = std::make_shared<const Bytes>(bytes);
  return s;
}

// Leaves memory unset, so the file must exist for as long as the segment is read.
RingSegment file_segment(const fs::path& file, std::string_view label, std::int64_t start) {
  RingSegment s = described(label, start);
  s.path = file;
  return s;
}

std::vector<std::string> top_level_boxes(const fs::path& path) {
  const Bytes bytes = read_file(path);
  std::vector<std::string> types;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = (std::uint64_t{bytes[at]} << 24) | (std::uint64_t{bytes[at + 1]} << 16) |
                         (std::uint64_t{bytes[at + 2]} << 8) | bytes[at + 3];
    types.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    // Size 1 means a 64-bit size follows the type, and 0 means the box runs to the end of the
    // file. Anything still below 8 ends the walk, since it could not move past the box's own
    // header.
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | bytes[at + 8 + i];
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    if (size < 8) break;
    at += size;
  }
  return types;
}

}  // namespace torvex::adapters::recording::wgc_direct::testing
