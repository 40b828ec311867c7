#pragma once
// The encoder description a segment carries. The clip writers read only the
// container label, compared as a whole text; the encoder label and file
// extension serve the recorder's logs and segment file names.

#include <string>
#include <string_view>

namespace torvex::adapters::recording {

inline constexpr std::string_view kH264ElementaryStream = "H.264 elementary stream";
inline constexpr std::string_view kHevcElementaryStream = "HEVC elementary stream";
inline constexpr std::string_view kAv1ElementaryStream = "AV1 elementary stream";
inline constexpr std::string_view kMp4Container = "MP4";

struct SegmentCodecInfo {
  std::string container_label;
  /// The encoder that wrote the segment, for logs ("NVIDIA NVENC H.264 native D3D11").
  std::string encoder_label;
  /// Extension of the segment file, without the dot ("h264", "h265", "av1").
  std::string file_extension;
};

}  // namespace torvex::adapters::recording
