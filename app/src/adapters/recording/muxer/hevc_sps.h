#pragma once
// HEVC sequence parameter set: the profile facts the hvcC record repeats, and
// the rewrite that makes a stream signal SDR colour (BT.709 primaries and
// matrix, sRGB transfer, limited range) in its VUI.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/src/adapters/recording/muxer/bitstream.h"

namespace torvex::adapters::recording::muxer {

struct HevcProfileFacts {
  std::uint8_t general_profile_space = 0;
  std::uint8_t general_tier_flag = 0;
  std::uint8_t general_profile_idc = 1;
  std::uint32_t general_profile_compatibility_flags = 0;
  /// Low 48 bits.
  std::uint64_t general_constraint_indicator_flags = 0;
  std::uint8_t general_level_idc = 120;
  std::uint8_t chroma_format_idc = 1;
  std::uint8_t bit_depth_luma_minus8 = 0;
  std::uint8_t bit_depth_chroma_minus8 = 0;
  std::uint8_t num_temporal_layers = 1;
  std::uint8_t temporal_id_nested = 1;

  bool operator==(const HevcProfileFacts&) const = default;
};

/// Reads an SPS RBSP from its start up to bit_depth_chroma_minus8, leaving
/// the reader just after it. None when the data ends first.
std::optional<HevcProfileFacts> parse_hevc_sps_facts(BitReader& reader);

/// The SPS NAL unit (two header bytes included) rewritten to signal SDR
/// colour; the input unchanged when it already does; none when its syntax
/// cannot be followed up to the colour fields.
std::optional<std::vector<std::uint8_t>> signal_sdr_color_in_sps(
    std::span<const std::uint8_t> sps_nal);

}  // namespace torvex::adapters::recording::muxer
