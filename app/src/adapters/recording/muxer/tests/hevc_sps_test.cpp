/*
 * Tests signal_sdr_color_in_sps and parse_hevc_sps_facts against SPS units assembled by build_sps.
 * The main rewrite test crosses the syntax variants with the VUI states, builds the input and,
 * through sdr_form, the expected output from one spec, and compares the bytes, so a parser that
 * loses its place in optional syntax shows up as a mismatch. Other tests cover input that must
 * stay as it is, re-escaping, and input that must be refused. The facts test hands the parser an
 * unescaped payload without the two-byte NAL header.
 */
#include "app/src/adapters/recording/muxer/hevc_sps.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/tests/hevc_sps_builder.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::build_sps;
using test::hex_of;
using test::RpsSpec;
using test::SpsSpec;
using test::VuiSpec;

// H.273 code points: BT.709 primaries, sRGB transfer, BT.709 matrix.
const std::array<std::uint8_t, 3> kSdr = {1, 13, 1};

// The SPS the rewrite must produce: the same syntax with the video signal
// fields set to SDR, and a minimal VUI where there was none.
SpsSpec sdr_form(SpsSpec spec) {
  // Just the signal is replaced, so aspect ratio, overscan, chroma location and timing must
  // survive the rewrite. video_format becomes 5 (unspecified) even where the input had 2.
  if (!spec.vui) spec.vui = VuiSpec{};
  spec.vui->signal = VuiSpec::Signal{5, false, kSdr};
  return spec;
}

struct Syntax {
  const char* name;
  SpsSpec spec;
};

std::vector<Syntax> syntax_variants() {
  std::vector<Syntax> out;
  out.push_back({"plain", SpsSpec{}});
  SpsSpec layers;
  layers.max_sub_layers_minus1 = 2;
  // With the flag off the SPS carries one set of ordering values, with it on one per sub-layer,
  // here three. Reading the wrong number would misalign the fields after them.
  layers.ordering_info_all_layers = false;
  out.push_back({"three sub-layers, ordering info for the top only", layers});
  SpsSpec layers_all = layers;
  layers_all.ordering_info_all_layers = true;
  out.push_back({"three sub-layers with ordering info each", layers_all});
  SpsSpec scaling;
  scaling.scaling_lists = true;
  out.push_back({"scaling lists", scaling});
  SpsSpec pcm;
  pcm.pcm = true;
  out.push_back({"PCM", pcm});
  // A predicted set codes one entry more than its reference set holds pictures. Set 1's (false,
  // false) entry drops out, leaving 2 pictures, so set 2 again has 2 + 1 = 3 entries. A parser
  // that carried 3 forward would read 4 and misread what follows.
  SpsSpec inter;
  // Set 0: two pictures; set 1 predicts from it over 3 entries, two in use;
  // set 2 predicts from set 1 over 3 entries.
  inter.rps = {RpsSpec{false, false, 0, {}, {{0, true}, {1, false}}, {}},
               RpsSpec{true, false, 0, {{true, false}, {false, true}, {false, false}}, {}, {}},
               RpsSpec{true, true, 2, {{false, false}, {true, false}, {false, true}}, {}, {}}};
  out.push_back({"inter-predicted reference picture sets", inter});
  SpsSpec long_term;
  // log2_poc_lsb_minus4 defaults to 4, so each value is coded in 8 bits, which 200 still fits.
  long_term.long_term_lsbs = {3, 200, 17};
  out.push_back({"long-term reference pictures", long_term});
  SpsSpec high;
  high.chroma_format_idc = 3;
  high.bit_depth_luma_minus8 = 2;
  high.bit_depth_chroma_minus8 = 2;
  high.profile_idc = 4;
  high.conformance_window = false;
  out.push_back({"4:4:4 10-bit", high});
  return out;
}

struct VuiState {
  const char* name;
  std::optional<VuiSpec> vui;
};

std::vector<VuiState> vui_states() {
  std::vector<VuiState> out;
  out.push_back({"no VUI", std::nullopt});
  VuiSpec bare;
  out.push_back({"VUI without video signal", bare});
  VuiSpec sar;
  sar.aspect_ratio_idc = 255;
  sar.overscan_appropriate = true;
  out.push_back({"SAR and overscan before the signal", sar});
  VuiSpec no_colour;
  no_colour.signal = VuiSpec::Signal{2, true, std::nullopt};
  no_colour.chroma_loc = {{1, 2}};
  out.push_back({"signal without colour description", no_colour});
  VuiSpec bt709;
  bt709.signal = VuiSpec::Signal{5, false, std::array<std::uint8_t, 3>{1, 1, 1}};
  bt709.chroma_loc = {{0, 1}};
  bt709.field_seq = true;
  bt709.timing = {{1, 60}};
  out.push_back({"1/1/1 with chroma location and timing after it", bt709});
  VuiSpec full;
  // The colour codes already match; the range flag alone makes the rewrite necessary.
  full.signal = VuiSpec::Signal{5, true, kSdr};
  out.push_back({"1/13/1 at full range", full});
  return out;
}

TEST(SignalSdrColor, RewritesEverySyntaxToOneThirteenOne) {
  for (const auto& syntax : syntax_variants()) {
    for (const auto& state : vui_states()) {
      SpsSpec input = syntax.spec;
      input.vui = state.vui;
      const auto in = build_sps(input);
      const auto expected = build_sps(sdr_form(input));
      auto out = signal_sdr_color_in_sps(in.nal);
      ASSERT_TRUE(out.has_value()) << syntax.name << " / " << state.name;
      EXPECT_EQ(hex_of(*out), hex_of(expected.nal)) << syntax.name << " / " << state.name;
      // The presence flag exists in the input as 0, so it adds no bits. The new VUI costs two
      // absent-field flags, 1 + 3 + 1 + 1 + 24 bits of signal, and seven more zero flags: 2 + 30 +
      // 7 = 39.
      if (!state.vui) {
        EXPECT_EQ(expected.payload_bits, in.payload_bits + 39) << syntax.name;
      }
      // The result reads back as SDR: a second pass leaves it unchanged.
      EXPECT_EQ(signal_sdr_color_in_sps(*out), out) << syntax.name << " / " << state.name;
    }
  }
}

TEST(SignalSdrColor, AlreadySdrLimitedRangeIsByteIdentical) {
  for (const auto& syntax : syntax_variants()) {
    SpsSpec spec = syntax.spec;
    spec.vui = VuiSpec{};
    // Format 1 must stay 1: a signal that is already 1/13/1 at limited range is not normalised to
    // 5.
    spec.vui->signal = VuiSpec::Signal{1, false, kSdr};  // any video_format
    spec.vui->timing = {{1001, 60000}};
    const auto in = build_sps(spec);
    EXPECT_EQ(signal_sdr_color_in_sps(in.nal), in.nal) << syntax.name;
  }
}

TEST(SignalSdrColor, ReEscapesTheNewPayload) {
  // Timing info is mostly zero bits: the output needs emulation prevention.
  SpsSpec spec;
  spec.vui = VuiSpec{};
  spec.vui->timing = {{1, 1}};
  auto out = signal_sdr_color_in_sps(build_sps(spec).nal);
  ASSERT_TRUE(out.has_value());
  const Bytes rbsp = unescape_rbsp(std::span(*out).subspan(2));
  // Both sides leave out the NAL header, so a longer output means that at least one escape byte
  // was inserted.
  EXPECT_GT(out->size() - 2, rbsp.size());
  // After two zero bytes a third byte of 0, 1 or 2 is forbidden in a NAL unit; 3 is the escape
  // itself and passes.
  for (std::size_t i = 2; i + 2 < out->size(); ++i) {
    EXPECT_FALSE((*out)[i] == 0 && (*out)[i + 1] == 0 && (*out)[i + 2] <= 2) << hex_of(*out);
  }
}

TEST(SignalSdrColor, RefusesWhatItCannotFollow) {
  struct Case {
    const char* name;
    Bytes nal;
  };
  SpsSpec poc;
  poc.log2_poc_lsb_minus4 = 13;
  SpsSpec too_many_sets;
  too_many_sets.rps.assign(65, RpsSpec{false, false, 0, {}, {{0, true}}, {}});
  SpsSpec too_many_pictures;
  // 40 negative and 25 positive pictures make 65, although neither list exceeds 64 alone. This
  // checks that the limit applies to the sum.
  too_many_pictures.rps = {RpsSpec{false,
                                   false,
                                   0,
                                   {},
                                   std::vector<std::pair<std::uint32_t, bool>>(40, {0, true}),
                                   std::vector<std::pair<std::uint32_t, bool>>(25, {0, true})}};
  SpsSpec long_terms;
  long_terms.long_term_lsbs.assign(33, 1);
  Bytes truncated = build_sps(SpsSpec{}).nal;
  truncated.resize(truncated.size() - 3);
  // Cases go from input too short to parse to counts just past their limit, such as 65 sets or 33
  // long-term pictures. The all-zero payload lacks the stop bit that ends an RBSP.
  const Case cases[] = {
      {"shorter than 3 bytes", {0x42, 0x01}},
      {"only zero payload bytes", {0x42, 0x01, 0x00, 0x00}},
      {"log2_max_pic_order_cnt_lsb_minus4 above 12", build_sps(poc).nal},
      {"more than 64 reference picture sets", build_sps(too_many_sets).nal},
      {"a set of more than 64 pictures", build_sps(too_many_pictures).nal},
      {"more than 32 long-term pictures", build_sps(long_terms).nal},
      {"cut before the VUI flag", truncated},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(signal_sdr_color_in_sps(c.nal).has_value()) << c.name;
  }
}

TEST(HevcSpsFacts, ProfileFieldsAndCaps) {
  struct Case {
    const char* name;
    SpsSpec spec;
    HevcProfileFacts facts;
  };
  SpsSpec main;
  SpsSpec rext;
  rext.profile_idc = 4;
  rext.level_idc = 153;
  rext.chroma_format_idc = 3;
  // 9 is expected back as 7, the largest value that fits the three-bit hvcC field, while 4 passes
  // unchanged. Masking instead of capping would give 9 & 7 = 1.
  rext.bit_depth_luma_minus8 = 9;
  rext.bit_depth_chroma_minus8 = 4;
  rext.max_sub_layers_minus1 = 1;
  SpsSpec odd_chroma;
  odd_chroma.chroma_format_idc = 5;
  HevcProfileFacts main_facts;
  main_facts.general_profile_idc = 1;
  main_facts.general_profile_compatibility_flags = 0x60000000;
  main_facts.general_constraint_indicator_flags = 0x900000000000;
  main_facts.general_level_idc = 93;
  main_facts.temporal_id_nested = 1;
  HevcProfileFacts rext_facts = main_facts;
  rext_facts.general_profile_idc = 4;
  rext_facts.general_level_idc = 153;
  rext_facts.chroma_format_idc = 3;
  rext_facts.bit_depth_luma_minus8 = 7;
  rext_facts.bit_depth_chroma_minus8 = 4;
  rext_facts.num_temporal_layers = 2;
  HevcProfileFacts odd_facts = main_facts;
  odd_facts.chroma_format_idc = 3;
  const Case cases[] = {{"Main", main, main_facts},
                        {"RExt, capped luma depth, two layers", rext, rext_facts},
                        {"chroma_format_idc above 3 is taken as 3", odd_chroma, odd_facts}};
  for (const auto& c : cases) {
    const auto nal = build_sps(c.spec).nal;
    const Bytes rbsp = unescape_rbsp(std::span(nal).subspan(2));
    BitReader reader(rbsp);
    EXPECT_EQ(parse_hevc_sps_facts(reader), c.facts) << c.name;
  }
  // The data ends right after the profile byte, before the compatibility flags, so parsing must
  // fail instead of returning partly filled facts.
  const Bytes short_rbsp = {0x01, 0x01};
  BitReader reader(short_rbsp);
  EXPECT_FALSE(parse_hevc_sps_facts(reader).has_value());
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
