#pragma once
// MP4 inputs for the reading tests: files made with ffmpeg at run time, and
// small synthetic files whose tables a test states exactly.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer::test {

/// An ffmpeg-made file (`args` before the output path), made once per process.
const std::filesystem::path& ffmpeg_mp4(std::string_view name, std::string_view args);

/// 10 s, 30 fps, 320x240, keyframe every 2 s, two B-frames, 48 kHz AAC.
const std::filesystem::path& h264_bframes_mp4();
/// The same picture with x265 and B-frames, sample entry "hvc1".
const std::filesystem::path& hevc_bframes_mp4();
/// The H.264 source as fragments behind an empty moov.
const std::filesystem::path& fragmented_mp4();
/// 1 s of AAC only.
const std::filesystem::path& aac_only_mp4();
/// 2 s H.264 segment `index` (0..2) at a 90 kHz track timescale, no B-frames.
const std::filesystem::path& h264_segment_mp4(int index);

/// One track of a synthetic file; every sample is `sample_size` bytes of
/// `fill`, all in one chunk.
struct SyntheticTrack {
  std::string entry = "avc1";  // "avc1", "hvc1", "hev1", "mp4a"
  std::uint32_t track_id = 1;
  std::uint32_t timescale = 90000;
  std::uint64_t media_duration = 900000;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts = {{300, 3000}};
  std::uint32_t sample_count = 300;
  std::uint32_t sample_size = 16;
  std::uint16_t width = 320;
  std::uint16_t height = 240;
  /// None: no stss box.
  std::optional<std::vector<std::uint32_t>> stss;
  std::vector<std::pair<std::uint32_t, std::int32_t>> ctts;
  /// (segment duration, media time) of a one-entry version-1 elst.
  std::optional<std::pair<std::uint64_t, std::int64_t>> elst;
  /// Entries of a version-0 elst, written instead of `elst` when not empty.
  std::vector<std::pair<std::uint32_t, std::int32_t>> elst_v0;
  /// hvcC payload for HEVC entries.
  Bytes hvcc;
  /// AudioSpecificConfig for mp4a; none: no esds.
  std::optional<std::array<std::uint8_t, 2>> asc = std::array<std::uint8_t, 2>{0x11, 0x90};
  std::uint8_t fill = 0;
};

struct SyntheticFile {
  std::vector<SyntheticTrack> tracks;
  std::uint32_t movie_timescale = 1000;
  std::uint64_t movie_duration = 10000;
  bool mvhd_version1 = false;
  /// Movie box before the media data.
  bool moov_first = false;
};
Bytes synthetic_mp4(const SyntheticFile& file);

/// A valid hvcC payload with one VPS, SPS and PPS.
Bytes sample_hvcc();

}  // namespace torvex::adapters::recording::muxer::test
