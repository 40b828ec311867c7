#pragma once
// Shared pieces of the clip file and clip save tests: a temporary home,
// segments made with ffmpeg at run time (once per process), and readers of
// what a save wrote.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/audio/aac_packet.h"
#include "app/src/adapters/recording/ring_segment.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_home.h"

namespace torvex::adapters::recording::wgc_direct::testing {

using Bytes = std::vector<std::uint8_t>;

/// A temporary folder; HOME, XDG_* and LOCALAPPDATA point into it while it lives.
class TempHome {
 public:
  TempHome() : home_("torvex-clip-home", true) {}
  const std::filesystem::path& root() const { return home_.root(); }
  std::filesystem::path path(std::string_view name) const { return home_.root() / name; }

 private:
  test_support::ScopedTempHome home_;
};

using test_support::CommandResult;
using test_support::run_command;
using test_support::shell_quote;
Bytes read_file(const std::filesystem::path& path);

/// A file made by `ffmpeg -y -v error <args> <file>` in the process's
/// fixture folder, made once per name.
const std::filesystem::path& ffmpeg_file(std::string_view name, std::string_view args);

/// One second (30 frames, 320x240 unless given) of x264 or x265 Annex-B,
/// an IDR with its parameter sets first; `index` varies the picture.
const Bytes& elementary_stream(bool hevc, int index, std::string_view size = "320x240");
/// One second of H.264 in an MP4 file with its movie box last.
const std::filesystem::path& mp4_segment_file(int index, std::string_view size = "320x240");
/// Raw AAC LC frames (48 kHz stereo) laid end to end from `start`.
std::vector<audio::AacPacket> aac_packets(int count, std::int64_t start = 0);

/// 30 frame times a thirtieth of a second apart from `start`, spanning
/// exactly one second.
std::vector<std::int64_t> second_of_stamps(std::int64_t start);
/// A segment held in memory, or (with `file`) as that file only.
RingSegment segment_of(const Bytes& bytes, std::string_view label, std::int64_t start);
RingSegment file_segment(const std::filesystem::path& file, std::string_view label,
                         std::int64_t start);

/// The top-level box types of an MP4 file, in order.
std::vector<std::string> top_level_boxes(const std::filesystem::path& path);

}  // namespace torvex::adapters::recording::wgc_direct::testing
