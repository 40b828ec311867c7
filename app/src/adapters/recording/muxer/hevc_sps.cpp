/*
 * Walks an HEVC SPS bit by bit, either to collect its profile facts or to put new video signal
 * fields in place of the old ones. Both public functions start with read_facts; the rewrite
 * carries on from the same reader position through find_replaced_range, which skips the remaining
 * syntax just to learn where the colour fields begin and end. The SPS is then rebuilt from the
 * bits before that range, the new fields and the bits after it. Every skip must consume exactly
 * the bits of its element, because the next read starts where the last one stopped. Data that ends
 * early or breaks a checked limit yields no result.
 */
#include "app/src/adapters/recording/muxer/hevc_sps.h"

#include <algorithm>
#include <array>

namespace torvex::adapters::recording::muxer {
namespace {

// Bounds the pictures of one set, and with them the loops below, since an inter predicted set
// loops over the size of the set before it.
constexpr std::uint64_t kMaxDeltaPictures = 64;

// Carries the sub-layer count next to the facts because find_replaced_range needs it for the
// ordering info loop.
struct SpsFactsAndLayers {
  HevcProfileFacts facts;
  std::uint64_t max_sub_layers_minus1 = 0;
};

// Expects the RBSP without its two NAL header bytes and with emulation prevention removed. It
// leaves the reader just after the chroma bit depth, where find_replaced_range continues.
std::optional<SpsFactsAndLayers> read_facts(BitReader& r) {
  SpsFactsAndLayers out;
  HevcProfileFacts& f = out.facts;
  if (!r.skip_bits(4)) return std::nullopt;
  auto max_sub_layers_minus1 = r.read_bits(3);
  auto nesting = r.read_bits(1);
  auto space = r.read_bits(2);
  auto tier = r.read_bits(1);
  auto profile = r.read_bits(5);
  auto compat = r.read_bits(32);
  auto constraints = r.read_bits(48);
  auto level = r.read_bits(8);
  // Only the last read is tested, which relies on BitReader failing each read that follows one
  // that ran out of data.
  if (!level) return std::nullopt;
  const unsigned sub_layers = static_cast<unsigned>(*max_sub_layers_minus1);
  std::array<bool, 8> profile_present{};
  std::array<bool, 8> level_present{};
  for (unsigned i = 0; i < sub_layers; ++i) {
    auto p = r.read_flag();
    auto l = r.read_flag();
    if (!l) return std::nullopt;
    profile_present[i] = *p;
    level_present[i] = *l;
  }
  // The flag pairs are padded to eight whenever there is a sub-layer: with 2 sub-layers, 4 flag
  // bits were read and 2 * (8 - 2) = 12 more are skipped.
  if (sub_layers > 0 && !r.skip_bits(2 * (8 - sub_layers))) return std::nullopt;
  for (unsigned i = 0; i < sub_layers; ++i) {
    // A sub-layer profile repeats the general layout without the level: 8 + 32 + 48 = 88 bits.
    if (profile_present[i] && !r.skip_bits(88)) return std::nullopt;
    if (level_present[i] && !r.skip_bits(8)) return std::nullopt;
  }
  if (!r.read_ue()) return std::nullopt;  // sps_seq_parameter_set_id
  auto chroma = r.read_ue();
  if (!chroma) return std::nullopt;
  // Format 3 carries one extra flag. Larger values are stored as 3 so that the field fits its two
  // bits in hvcC.
  if (*chroma >= 3) {
    if (!r.read_flag()) return std::nullopt;  // separate_colour_plane_flag
    chroma = 3;
  }
  if (!r.read_ue() || !r.read_ue()) return std::nullopt;  // picture width, height
  auto conformance = r.read_flag();
  if (!conformance) return std::nullopt;
  if (*conformance) {
    for (int i = 0; i < 4; ++i) {
      if (!r.read_ue()) return std::nullopt;
    }
  }
  auto luma = r.read_ue();
  auto chroma_depth = luma ? r.read_ue() : std::nullopt;
  if (!chroma_depth) return std::nullopt;

  f.general_profile_space = static_cast<std::uint8_t>(*space);
  f.general_tier_flag = static_cast<std::uint8_t>(*tier);
  f.general_profile_idc = static_cast<std::uint8_t>(*profile);
  f.general_profile_compatibility_flags = static_cast<std::uint32_t>(*compat);
  f.general_constraint_indicator_flags = *constraints;
  f.general_level_idc = static_cast<std::uint8_t>(*level);
  f.chroma_format_idc = static_cast<std::uint8_t>(*chroma);
  // Capped at 7 because hvcC holds each depth in three bits; a coded 9 is stored as 7.
  f.bit_depth_luma_minus8 = static_cast<std::uint8_t>(std::min<std::uint64_t>(*luma, 7));
  f.bit_depth_chroma_minus8 = static_cast<std::uint8_t>(std::min<std::uint64_t>(*chroma_depth, 7));
  f.num_temporal_layers = static_cast<std::uint8_t>(sub_layers + 1);
  f.temporal_id_nested = static_cast<std::uint8_t>(*nesting);
  out.max_sub_layers_minus1 = sub_layers;
  return out;
}

// Also serves signed se(v) fields, which have the same code length as ue(v) and differ only in how
// the value is read.
bool skip_ue(BitReader& r, int count) {
  for (int i = 0; i < count; ++i) {
    if (!r.read_ue()) return false;
  }
  return true;
}

bool skip_scaling_list_data(BitReader& r) {
  for (unsigned size_id = 0; size_id < 4; ++size_id) {
    // The largest size has just matrices 0 and 3, the other sizes have all six.
    for (unsigned matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
      auto pred_mode = r.read_flag();
      if (!pred_mode) return false;
      if (!*pred_mode) {
        if (!r.read_ue()) return false;  // scaling_list_pred_matrix_id_delta
        continue;
      }
      // The count is 16 for size 0 and 64 for size 1; size 2 would give 256 and is held at 64.
      const unsigned coefficients = std::min(64u, 1u << (4 + (size_id << 1)));
      if (size_id > 1 && !r.read_ue()) return false;  // scaling_list_dc_coef_minus8, se(v)
      if (!skip_ue(r, static_cast<int>(coefficients))) return false;
    }
  }
  return true;
}

// Follows the short-term reference picture sets; none when the syntax breaks
// a limit or the data ends.
bool skip_short_term_ref_pic_sets(BitReader& r) {
  auto count = r.read_ue();
  if (!count || *count > 64) return false;
  std::vector<std::uint64_t> delta_pictures;
  delta_pictures.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t idx = 0; idx < *count; ++idx) {
    bool inter = false;
    // The first set has no prediction flag, so an inter set always finds an earlier entry in
    // delta_pictures.
    if (idx != 0) {
      auto flag = r.read_flag();
      if (!flag) return false;
      inter = *flag;
    }
    std::uint64_t pictures = 0;
    if (inter) {
      if (!r.read_flag() || !r.read_ue()) return false;  // delta_rps_sign, abs_delta_rps_minus1
      const std::uint64_t previous = delta_pictures.back();
      // There is one entry more than the previous set has pictures. With previous = 3, the flags
      // 1, 0 1, 0 0, 1 describe four entries, of which three count.
      for (std::uint64_t j = 0; j <= previous; ++j) {
        auto used = r.read_flag();
        if (!used) return false;
        bool use_delta = false;
        if (!*used) {
          auto flag = r.read_flag();
          if (!flag) return false;
          use_delta = *flag;
        }
        if (*used || use_delta) ++pictures;
      }
    } else {
      auto negative = r.read_ue();
      auto positive = negative ? r.read_ue() : std::nullopt;
      if (!positive) return false;
      // Comparing against the remainder keeps the sum from overflowing: 40 negative pictures leave
      // room for 24 positive ones, so 25 is refused.
      if (*negative > kMaxDeltaPictures || *positive > kMaxDeltaPictures - *negative) return false;
      pictures = *negative + *positive;
      for (std::uint64_t i = 0; i < pictures; ++i) {
        if (!r.read_ue() || !r.read_flag()) return false;
      }
    }
    // An inter set can outgrow its predecessor by one, so 64 pictures could become 65 here.
    if (pictures > kMaxDeltaPictures) return false;
    delta_pictures.push_back(pictures);
  }
  return true;
}

// The bit range [begin, end) of the SPS that the new video signal fields
// replace, and whether the SPS had a VUI at all.
struct ReplacedRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool had_vui = false;
};

// AlreadySdr and Unreadable leave the range incomplete; only Rewrite makes it usable.
enum class ColourState { Rewrite, AlreadySdr, Unreadable };

ColourState find_replaced_range(BitReader& r, ReplacedRange& range) {
  auto layers = read_facts(r);
  if (!layers) return ColourState::Unreadable;
  auto poc_lsb_minus4 = r.read_ue();
  if (!poc_lsb_minus4 || *poc_lsb_minus4 > 12) return ColourState::Unreadable;
  auto ordering_info = r.read_flag();
  if (!ordering_info) return ColourState::Unreadable;
  const std::uint64_t m = layers->max_sub_layers_minus1;
  // Without the flag only the highest sub-layer is coded. For m = 2 that is one triple instead of
  // three.
  for (std::uint64_t i = *ordering_info ? 0 : m; i <= m; ++i) {
    if (!skip_ue(r, 3)) return ColourState::Unreadable;
  }
  if (!skip_ue(r, 6)) return ColourState::Unreadable;
  auto scaling = r.read_flag();
  if (!scaling) return ColourState::Unreadable;
  if (*scaling) {
    auto present = r.read_flag();
    if (!present) return ColourState::Unreadable;
    if (*present && !skip_scaling_list_data(r)) return ColourState::Unreadable;
  }
  if (!r.skip_bits(2)) return ColourState::Unreadable;  // amp, sample adaptive offset
  auto pcm = r.read_flag();
  if (!pcm) return ColourState::Unreadable;
  if (*pcm && (!r.skip_bits(8) || !skip_ue(r, 2) || !r.skip_bits(1))) {
    return ColourState::Unreadable;
  }
  if (!skip_short_term_ref_pic_sets(r)) return ColourState::Unreadable;
  auto long_term = r.read_flag();
  if (!long_term) return ColourState::Unreadable;
  if (*long_term) {
    auto count = r.read_ue();
    if (!count || *count > 32) return ColourState::Unreadable;
    for (std::uint64_t i = 0; i < *count; ++i) {
      // Each entry is a picture order count of poc_lsb_minus4 + 4 bits and one flag, so a value of
      // 4 skips 9 bits.
      if (!r.skip_bits(*poc_lsb_minus4 + 4 + 1)) return ColourState::Unreadable;
    }
  }
  if (!r.skip_bits(2)) return ColourState::Unreadable;  // temporal mvp, strong intra smoothing

  // Starts at the VUI flag itself, so that an SPS without a VUI has exactly this one bit replaced.
  range.begin = r.position();
  auto vui = r.read_flag();
  if (!vui) return ColourState::Unreadable;
  range.had_vui = *vui;
  if (!*vui) {
    range.end = r.position();
    return ColourState::Rewrite;
  }
  auto aspect = r.read_flag();
  if (!aspect) return ColourState::Unreadable;
  if (*aspect) {
    auto idc = r.read_bits(8);
    if (!idc || (*idc == 255 && !r.skip_bits(32))) return ColourState::Unreadable;
  }
  auto overscan = r.read_flag();
  if (!overscan || (*overscan && !r.skip_bits(1))) return ColourState::Unreadable;
  // With a VUI the range starts later, which keeps the existing aspect ratio and overscan fields.
  range.begin = r.position();
  auto signal = r.read_flag();
  if (!signal) return ColourState::Unreadable;
  if (*signal) {
    if (!r.skip_bits(3)) return ColourState::Unreadable;  // video_format
    auto full_range = r.read_flag();
    auto description = full_range ? r.read_flag() : std::nullopt;
    if (!description) return ColourState::Unreadable;
    if (*description) {
      auto primaries = r.read_bits(8);
      auto transfer = r.read_bits(8);
      auto matrix = r.read_bits(8);
      if (!matrix) return ColourState::Unreadable;
      if (*primaries == 1 && *transfer == 13 && *matrix == 1 && !*full_range) {
        return ColourState::AlreadySdr;
      }
    }
  }
  // A full set of old fields spans 1 + 3 + 1 + 1 + 24 = 30 bits, as many as the new one. If the
  // signal flag was clear, the range is that single bit and the SPS grows.
  range.end = r.position();
  return ColourState::Rewrite;
}

}  // namespace

std::optional<HevcProfileFacts> parse_hevc_sps_facts(BitReader& reader) {
  auto out = read_facts(reader);
  if (!out) return std::nullopt;
  return out->facts;
}

std::optional<std::vector<std::uint8_t>> signal_sdr_color_in_sps(
    std::span<const std::uint8_t> sps_nal) {
  if (sps_nal.size() < 3) return std::nullopt;
  // Positions are counted in unescaped data, since inserted emulation prevention bytes would shift
  // the fields.
  const std::vector<std::uint8_t> rbsp = unescape_rbsp(sps_nal.subspan(2));
  BitReader reader(rbsp);
  ReplacedRange range;
  switch (find_replaced_range(reader, range)) {
    case ColourState::Unreadable:
      return std::nullopt;
    case ColourState::AlreadySdr:
      return std::vector<std::uint8_t>(sps_nal.begin(), sps_nal.end());
    case ColourState::Rewrite:
      break;
  }

  // rbsp_stop_one_bit: the lowest set bit of the last non-zero byte.
  auto last = std::find_if(rbsp.rbegin(), rbsp.rend(), [](std::uint8_t b) { return b != 0; });
  if (last == rbsp.rend()) return std::nullopt;
  const std::size_t last_index = static_cast<std::size_t>(rbsp.rend() - last) - 1;
  // For a last byte 0x28 at index 10, ctz gives 3 and the stop bit is 10 * 8 + 4 = 84.
  const std::uint64_t stop_bit = static_cast<std::uint64_t>(last_index) * 8 +
                                 (7 - static_cast<unsigned>(__builtin_ctz(*last)));
  // The range may end right at the stop bit but not beyond it, or the copy below would lose the
  // stop bit.
  if (range.end > stop_bit) return std::nullopt;

  BitWriter writer;
  for (std::uint64_t i = 0; i < range.begin; ++i) writer.write_bit(reader.bit_at(i));
  if (!range.had_vui) writer.write_bits(0b100, 3);  // VUI present, no aspect ratio, no overscan
  writer.write_bit(true);                           // video_signal_type_present_flag
  writer.write_bits(5, 3);                          // video_format: unspecified
  writer.write_bit(false);                          // video_full_range_flag: limited
  writer.write_bit(true);                           // colour_description_present_flag
  writer.write_bits(1, 8);                          // colour_primaries: BT.709
  writer.write_bits(13, 8);                         // transfer_characteristics: sRGB
  writer.write_bits(1, 8);                          // matrix_coeffs: BT.709
  // A new VUI needs these seven zero flags, otherwise a parser would take the SPS bits that follow
  // for VUI fields.
  if (!range.had_vui) writer.write_bits(0, 7);      // the VUI's remaining presence flags
  // Copies through the stop bit and drops the old zero padding, because the byte alignment may
  // have changed.
  for (std::uint64_t i = range.end; i <= stop_bit; ++i) writer.write_bit(reader.bit_at(i));

  std::vector<std::uint8_t> out(sps_nal.begin(), sps_nal.begin() + 2);
  // Shifted bits can form new start code patterns, so the payload is escaped afresh; the two
  // header bytes stay outside that.
  const std::vector<std::uint8_t> escaped = escape_rbsp(writer.bytes());
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

}  // namespace torvex::adapters::recording::muxer
