#pragma once
// The codec descriptions of NVENC segments.

#include <cstdint>
#include <string_view>

#include "app/src/adapters/recording/segment_codec_info.h"

namespace torvex::adapters::recording::native_encoder {

/// "H.264", "HEVC/H.265" or "AV1" for the `VideoCodecPreference` value;
/// "Auto" for 0.
std::string_view codec_name(std::uint8_t codec);

/// Codec 0 or 1: H.264 container and "h264"; 2: HEVC and "h265"; anything
/// else AV1 and "av1". The encoder label is "NVIDIA NVENC <name> native D3D11".
SegmentCodecInfo nvenc_segment_codec_info(std::uint8_t codec);

}  // namespace torvex::adapters::recording::native_encoder
