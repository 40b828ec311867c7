#pragma once
// Builds HEVC SPS NAL units bit by bit, for syntax real encoders do not emit
// here (no VUI, scaling lists, inter RPS, long-term refs, PCM).

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer::test {

struct VuiSpec {
  std::optional<std::uint8_t> aspect_ratio_idc;  // 255 adds a 32-bit SAR
  std::optional<bool> overscan_appropriate;
  struct Signal {
    std::uint8_t video_format = 5;
    bool full_range = false;
    std::optional<std::array<std::uint8_t, 3>> colour;  // primaries, transfer, matrix
  };
  std::optional<Signal> signal;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> chroma_loc;
  bool field_seq = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> timing;  // units in tick, time scale
};

struct RpsSpec {
  bool inter = false;
  // Inter: sign, abs_delta_rps_minus1, then (used_by_curr_pic, use_delta) per entry.
  bool delta_sign = false;
  std::uint32_t abs_delta_minus1 = 0;
  std::vector<std::pair<bool, bool>> entries;
  // Explicit: (delta_poc_minus1, used) per negative and positive picture.
  std::vector<std::pair<std::uint32_t, bool>> negative;
  std::vector<std::pair<std::uint32_t, bool>> positive;
};

struct SpsSpec {
  unsigned max_sub_layers_minus1 = 0;
  std::uint8_t profile_idc = 1;
  std::uint32_t compatibility = 0x60000000;
  std::uint64_t constraints = 0x900000000000;
  std::uint8_t level_idc = 93;
  unsigned chroma_format_idc = 1;
  unsigned bit_depth_luma_minus8 = 0;
  unsigned bit_depth_chroma_minus8 = 0;
  bool conformance_window = true;
  unsigned log2_poc_lsb_minus4 = 4;
  bool ordering_info_all_layers = true;
  bool scaling_lists = false;
  bool pcm = false;
  std::vector<RpsSpec> rps = {RpsSpec{false, false, 0, {}, {{0, true}}, {}}};
  std::vector<std::uint32_t> long_term_lsbs;
  std::optional<VuiSpec> vui;
};

struct BuiltSps {
  Bytes nal;
  /// RBSP bits before the stop bit.
  std::size_t payload_bits = 0;
};

BuiltSps build_sps(const SpsSpec& spec);

}  // namespace torvex::adapters::recording::muxer::test
