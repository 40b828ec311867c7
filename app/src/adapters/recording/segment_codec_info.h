#pragma once
// The encoder description a segment carries. The clip writers read only the
// container label, compared as a whole text.

#include <string>
#include <string_view>

namespace torvex::adapters::recording {

inline constexpr std::string_view kH264ElementaryStream = "H.264 elementary stream";
inline constexpr std::string_view kHevcElementaryStream = "HEVC elementary stream";
inline constexpr std::string_view kAv1ElementaryStream = "AV1 elementary stream";
inline constexpr std::string_view kMp4Container = "MP4";

struct SegmentCodecInfo {
  std::string container_label;
};

}  // namespace torvex::adapters::recording
