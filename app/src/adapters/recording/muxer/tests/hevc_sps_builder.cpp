/*
 * Builds an HEVC sequence parameter set bit by bit from an SpsSpec, so tests can feed a parser
 * input with known contents. build_sps appends the fields to one Bits buffer in the order of the
 * H.265 syntax, calling write_vui for the optional VUI part, then packs the bits into bytes and
 * wraps them as a NAL unit. Nothing marks field boundaries, so one missing or misplaced bit shifts
 * everything after it.
 */
#include "app/src/adapters/recording/muxer/tests/hevc_sps_builder.h"

namespace torvex::adapters::recording::muxer::test {
namespace {

// Kept apart from the production bit writer so the two cannot share a mistake.
struct Bits {
  std::vector<bool> v;
  // Writes the low n bits, highest first; higher bits of the value are dropped.
  void u(std::uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) v.push_back((value >> i) & 1);
  }
  void flag(bool b) { v.push_back(b); }
  // Exp-Golomb code: value + 1 in binary, preceded by one zero for each bit after its first. For
  // 4, x is 5 (101), so the output is 00101; for 0 it is a single 1.
  void ue(std::uint64_t value) {
    const std::uint64_t x = value + 1;
    int bits = 0;
    while ((x >> bits) > 1) ++bits;
    u(0, bits);
    u(x, bits + 1);
  }
};

void write_vui(Bits& b, const VuiSpec& vui) {
  b.flag(vui.aspect_ratio_idc.has_value());
  if (vui.aspect_ratio_idc) {
    b.u(*vui.aspect_ratio_idc, 8);
    // 255 means the ratio is written out, here as 4:3 in two 16-bit fields.
    if (*vui.aspect_ratio_idc == 255) {
      b.u(4, 16);
      b.u(3, 16);
    }
  }
  b.flag(vui.overscan_appropriate.has_value());
  if (vui.overscan_appropriate) b.flag(*vui.overscan_appropriate);
  b.flag(vui.signal.has_value());
  if (vui.signal) {
    b.u(vui.signal->video_format, 3);
    b.flag(vui.signal->full_range);
    b.flag(vui.signal->colour.has_value());
    if (vui.signal->colour) {
      for (std::uint8_t c : *vui.signal->colour) b.u(c, 8);
    }
  }
  b.flag(vui.chroma_loc.has_value());
  if (vui.chroma_loc) {
    b.ue(vui.chroma_loc->first);
    b.ue(vui.chroma_loc->second);
  }
  b.flag(false);  // neutral_chroma_indication_flag
  b.flag(vui.field_seq);
  b.flag(false);  // frame_field_info_present_flag
  b.flag(false);  // default_display_window_flag
  b.flag(vui.timing.has_value());
  if (vui.timing) {
    b.u(vui.timing->first, 32);
    b.u(vui.timing->second, 32);
    b.flag(false);  // vui_poc_proportional_to_timing_flag
    b.flag(false);  // vui_hrd_parameters_present_flag
  }
  b.flag(false);  // bitstream_restriction_flag
}

}  // namespace

BuiltSps build_sps(const SpsSpec& s) {
  Bits b;
  b.u(0, 4);  // sps_video_parameter_set_id
  b.u(s.max_sub_layers_minus1, 3);
  b.flag(true);  // sps_temporal_id_nesting_flag
  b.u(0, 2);
  b.flag(false);
  b.u(s.profile_idc, 5);
  b.u(s.compatibility, 32);
  b.u(s.constraints, 48);
  b.u(s.level_idc, 8);
  for (unsigned i = 0; i < s.max_sub_layers_minus1; ++i) {
    b.flag(true);  // sub_layer_profile_present_flag
    b.flag(true);  // sub_layer_level_present_flag
  }
  // Pads the flag pairs to eight, so they take 16 bits for any non-zero count: with 2 sub-layers,
  // 2 pairs and 6 fillers.
  if (s.max_sub_layers_minus1 > 0) {
    for (unsigned i = s.max_sub_layers_minus1; i < 8; ++i) b.u(0, 2);
  }
  for (unsigned i = 0; i < s.max_sub_layers_minus1; ++i) {
    b.u(0x5A5A5A5A5A5AULL, 48);  // sub-layer profile (88 bits)
    b.u(0xA5A5A5A5A5ULL, 40);
    b.u(90, 8);  // sub_layer_level_idc
  }
  b.ue(0);  // sps_seq_parameter_set_id
  b.ue(s.chroma_format_idc);
  if (s.chroma_format_idc >= 3) b.flag(false);  // separate_colour_plane_flag
  b.ue(320);
  b.ue(240);
  b.flag(s.conformance_window);
  if (s.conformance_window) {
    // Left, right, top and bottom offsets. They count chroma units, so in 4:2:0 the 4 crops 8 luma
    // rows.
    for (unsigned v : {0u, 0u, 0u, 4u}) b.ue(v);
  }
  b.ue(s.bit_depth_luma_minus8);
  b.ue(s.bit_depth_chroma_minus8);
  b.ue(s.log2_poc_lsb_minus4);
  b.flag(s.ordering_info_all_layers);
  // Without the flag, only the highest sub-layer gets an entry; with it and a value of 2, there
  // are three.
  for (unsigned i = s.ordering_info_all_layers ? 0 : s.max_sub_layers_minus1;
       i <= s.max_sub_layers_minus1; ++i) {
    b.ue(4);
    b.ue(2);
    b.ue(0);
  }
  // Block sizes as logarithms: coding blocks from 8 to 64, transforms from 4 to 32, then both
  // hierarchy depths.
  for (unsigned v : {0u, 3u, 0u, 3u, 4u, 4u}) b.ue(v);
  b.flag(s.scaling_lists);
  if (s.scaling_lists) {
    b.flag(true);  // sps_scaling_list_data_present_flag
    for (unsigned size_id = 0; size_id < 4; ++size_id) {
      // The 32x32 size has just two lists, at matrix 0 and 3.
      for (unsigned matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
        const bool explicit_list = (matrix_id + size_id) % 2 == 1;
        b.flag(explicit_list);
        if (!explicit_list) {
          b.ue(0);
          continue;
        }
        // Gives 16 coefficients for size 0 and 64 for the rest, since larger matrices are sent as
        // an 8x8 list plus a DC value.
        const unsigned coefficients = std::min(64u, 1u << (4 + (size_id << 1)));
        if (size_id > 1) b.ue(3);  // dc, as se(v)
        // The codes 0, 1 and 2 read as the signed deltas 0, 1 and -1.
        for (unsigned i = 0; i < coefficients; ++i) b.ue(i % 3);
      }
    }
  }
  b.flag(false);  // amp_enabled_flag
  b.flag(true);   // sample_adaptive_offset_enabled_flag
  b.flag(s.pcm);
  if (s.pcm) {
    b.u(7, 4);
    b.u(7, 4);
    b.ue(0);
    b.ue(1);
    b.flag(true);
  }
  b.ue(s.rps.size());
  for (std::size_t i = 0; i < s.rps.size(); ++i) {
    const RpsSpec& r = s.rps[i];
    // The first set has no predecessor to predict from, so it gets no flag and its spec must leave
    // inter false.
    if (i != 0) b.flag(r.inter);
    if (r.inter) {
      b.flag(r.delta_sign);
      b.ue(r.abs_delta_minus1);
      // Needs one entry per picture of the set before, plus one for that set itself.
      for (auto [used, use_delta] : r.entries) {
        b.flag(used);
        if (!used) b.flag(use_delta);
      }
    } else {
      b.ue(r.negative.size());
      b.ue(r.positive.size());
      for (auto [delta, used] : r.negative) {
        b.ue(delta);
        b.flag(used);
      }
      for (auto [delta, used] : r.positive) {
        b.ue(delta);
        b.flag(used);
      }
    }
  }
  b.flag(!s.long_term_lsbs.empty());
  if (!s.long_term_lsbs.empty()) {
    b.ue(s.long_term_lsbs.size());
    for (std::uint32_t lsb : s.long_term_lsbs) {
      // The width must match the POC LSB length declared above: a log2_poc_lsb_minus4 of 4 gives 8
      // bits.
      b.u(lsb, static_cast<int>(s.log2_poc_lsb_minus4 + 4));
      b.flag(true);
    }
  }
  b.flag(true);  // sps_temporal_mvp_enabled_flag
  b.flag(true);  // strong_intra_smoothing_enabled_flag
  b.flag(s.vui.has_value());
  if (s.vui) write_vui(b, *s.vui);
  b.flag(false);  // sps_extension_present_flag

  BuiltSps out;
  // Taken before the stop bit and padding; it also leaves out the NAL header and any escape bytes.
  out.payload_bits = b.v.size();
  b.flag(true);  // rbsp_stop_one_bit
  while (b.v.size() % 8 != 0) b.flag(false);
  Bytes rbsp(b.v.size() / 8, 0);
  for (std::size_t i = 0; i < b.v.size(); ++i) {
    if (b.v[i]) rbsp[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  // NAL type 33 (SPS), layer 0, temporal ID 0.
  out.nal = {0x42, 0x01};
  int zeros = 0;
  for (std::uint8_t byte : rbsp) {
    // Escapes byte runs that could look like a start code: 00 00 01 becomes 00 00 03 01. The count
    // restarts after each insertion, so it cannot pass 2.
    if (zeros == 2 && byte <= 3) {
      out.nal.push_back(3);
      zeros = 0;
    }
    out.nal.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace torvex::adapters::recording::muxer::test
