/*
 * Maps a codec number to its display name and to the labels and file extension of an NVENC
 * segment.
 */
#include "app/src/adapters/recording/native_encoder/codec_info.h"

#include <fmt/format.h>

namespace torvex::adapters::recording::native_encoder {

std::string_view codec_name(std::uint8_t codec) {
  switch (codec) {
    case 0:
      return "Auto";
    case 1:
      return "H.264";
    case 2:
      return "HEVC/H.265";
    default:
      return "AV1";
  }
}

SegmentCodecInfo nvenc_segment_codec_info(std::uint8_t codec) {
  SegmentCodecInfo info;
  // Codec 0 shares the H.264 container and extension, but its encoder label still uses its own
  // name: "NVIDIA NVENC Auto native D3D11".
  if (codec == 0 || codec == 1) {
    info.container_label = kH264ElementaryStream;
    info.file_extension = "h264";
  } else if (codec == 2) {
    info.container_label = kHevcElementaryStream;
    info.file_extension = "h265";
  } else {
    info.container_label = kAv1ElementaryStream;
    info.file_extension = "av1";
  }
  info.encoder_label = fmt::format("NVIDIA NVENC {} native D3D11", codec_name(codec));
  return info;
}

}  // namespace torvex::adapters::recording::native_encoder
