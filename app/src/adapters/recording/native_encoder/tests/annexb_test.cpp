/*
 * Feeds hand-built byte streams to the Annex B scanner and compares the results with tables of
 * expected values. The streams are start codes and tiny NAL units joined by cat, so a case reads
 * as the order of its units. The same units go through the segment start check, the splitter, the
 * presence tests and the parameter set collectors. The last test stands apart and checks the
 * labels chosen for a codec number.
 */
#include "app/src/adapters/recording/native_encoder/annexb.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/native_encoder/codec_info.h"

namespace torvex::adapters::recording::native_encoder {
namespace {

using B = std::vector<std::uint8_t>;

B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Annex B allows a four-byte and a three-byte start code; the cases mix both because a scanner has
// to find either.
const B k4{0, 0, 0, 1};
const B k3{0, 0, 1};
// The low five bits of an H.264 unit's first byte give its type: 0x67 is 7 (SPS), 0x68 is 8 (PPS),
// 0x65 is 5 (IDR slice) and 0x41 is 1 (non-IDR slice).
const B kSps{0x67, 0x42, 0x00, 0x1E};
const B kPps{0x68, 0xCE, 0x38, 0x80};
const B kIdr{0x65, 0x88, 0x84};
const B kP{0x41, 0x9A, 0x02};
// HEVC units have a two-byte header with the type in bits 1 to 6 of the first byte: 0x40 gives 32
// (VPS), 0x42 gives 33 (SPS), 0x44 gives 34 (PPS).
const B kVps{0x40, 0x01, 0x0C};
const B kHSps{0x42, 0x01, 0x01};
const B kHPps{0x44, 0x01, 0xC1};
const B kHIdr{0x26, 0x01, 0xAF};     // IDR_W_RADL
const B kHIdrNLp{0x28, 0x01, 0xAF};  // IDR_N_LP
const B kHTrail{0x02, 0x01, 0xD0};   // TRAIL_R

// Folds success and the failure reason into one string, so a table row needs a single expected
// value.
std::string outcome(std::uint8_t codec, const B& bytes) {
  auto r = check_segment_starts_with_idr(codec, bytes);
  return r ? "ok" : r.error();
}

// Missing parameter sets are reported ahead of a wrong first slice, so an empty stream gives the
// missing reason although it has no IDR either.
TEST(SegmentStartCheck, ReasonsForEachShapeOfStream) {
  const std::string ok = "ok";
  const std::string missing(kMissingParameterSets);
  const std::string not_idr(kFirstAccessUnitNotIdr);
  struct Case {
    const char* name;
    std::uint8_t codec;
    B bytes;
    std::string expected;
  };
  // Parameter sets count wherever they stand, but only the first slice decides about the IDR: a P
  // slice ahead of an IDR fails. H.264 bytes read as HEVC find no sets, since 0x67, 0x68 and 0x65
  // shift down to types 51, 52 and 50. A one-byte HEVC unit is too short for its header, so it
  // counts neither as a VPS nor as the first slice.
  const std::vector<Case> cases = {
      {"h264 sps pps idr", 1, cat({k4, kSps, k4, kPps, k4, kIdr}), ok},
      {"codec 0 checks as h264", 0, cat({k4, kSps, k4, kPps, k4, kIdr}), ok},
      {"no sps despite idr", 1, cat({k4, kPps, k4, kIdr}), missing},
      {"first slice is P", 1, cat({k4, kSps, k4, kPps, k3, kP, k3, kIdr}), not_idr},
      {"parameter sets after the idr count", 1, cat({k4, kIdr, k4, kSps, k3, kPps}), ok},
      {"parameter sets only, no slice", 1, cat({k4, kSps, k4, kPps}), not_idr},
      {"trailing zeros after the last unit", 1, cat({k4, kSps, k4, kPps, k4, kIdr, B(9, 0)}), ok},
      {"start code at the very end", 1, cat({k4, kSps, k4, kPps, k4, kIdr, k3}), ok},
      {"garbage before the first start code", 1, cat({B{0x65, 0x12}, k4, kSps, k4, kPps, k3, kIdr}),
       ok},
      {"empty", 1, {}, missing},
      {"under three bytes", 1, B{0, 1}, missing},
      {"only zeros", 1, B(64, 0), missing},
      {"start code alone", 1, k4, missing},
      {"hevc vps sps pps idr_w_radl", 2, cat({k4, kVps, k4, kHSps, k4, kHPps, k4, kHIdr}), ok},
      {"hevc idr_n_lp", 2, cat({k4, kVps, k4, kHSps, k4, kHPps, k3, kHIdrNLp}), ok},
      {"hevc first slice TRAIL_R", 2, cat({k4, kVps, k4, kHSps, k4, kHPps, k4, kHTrail, k4, kHIdr}),
       not_idr},
      {"hevc one-byte 0x40 is no VPS", 2, cat({k4, B{0x40}, k4, kHSps, k4, kHPps, k4, kHIdr}),
       missing},
      {"hevc one-byte slice is skipped", 2,
       cat({k4, kVps, k4, kHSps, k4, kHPps, k4, B{0x02}, k4, kHIdr}), ok},
      {"hevc without PPS", 2, cat({k4, kVps, k4, kHSps, k4, kHIdr}), missing},
      {"h264 bytes checked as hevc", 2, cat({k4, kSps, k4, kPps, k4, kIdr}), missing},
      {"av1 always lacks parameter sets", 3, cat({k4, kSps, k4, kPps, k4, kIdr}), missing},
      {"unknown codec value", 9, cat({k4, kVps, k4, kHSps, k4, kHPps, k4, kHIdr}), missing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.codec, c.bytes), c.expected) << c.name;
  }
}

TEST(AnnexBScanning, UnitsLoseStartCodesAndTrailingZerosAndNeverReadPastTheEnd) {
  struct Case {
    const char* name;
    B bytes;
    std::vector<B> units;
  };
  // Zeros are dropped only at a unit's end. In 0x65 0 0 2 5 the two zeros are followed by 2, not
  // 1, so they form no start code and stay.
  const std::vector<Case> cases = {
      {"four then three byte codes", cat({k4, kSps, k3, kPps}), {kSps, kPps}},
      // The zero before a three-byte start code belongs to neither unit.
      {"zero before three-byte code", cat({k3, kSps, B{0}, k3, kPps}), {kSps, kPps}},
      {"trailing padding", cat({k3, kIdr, B(5, 0)}), {kIdr}},
      {"empty units skipped", cat({k3, k3, k4, kP}), {kP}},
      {"bytes before the first code ignored", cat({B{7, 7, 7}, k3, kP}), {kP}},
      {"start code at the end", cat({k3, kP, k3}), {kP}},
      {"zeros inside a unit are kept", cat({k3, B{0x65, 0, 0, 2, 5}}), {B{0x65, 0, 0, 2, 5}}},
      {"two bytes", B{0, 0}, {}},
      {"only a three-byte code", k3, {}},
      {"no start code", B{1, 2, 3, 4, 5}, {}},
  };
  for (const auto& c : cases) {
    // A copy with no slack around it, so ASan sees any read past the end.
    auto heap = std::make_unique<std::uint8_t[]>(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), heap.get());
    auto units = split_nal_units({heap.get(), c.bytes.size()});
    // The units are copied into vectors so that they compare with the expected ones by content.
    std::vector<B> got;
    for (auto u : units) got.emplace_back(u.begin(), u.end());
    EXPECT_EQ(got, c.units) << c.name;
  }
}

TEST(ParameterSets, PresenceTestsLookAnywhereInTheStream) {
  EXPECT_TRUE(h264_has_parameter_sets(cat({k4, kIdr, k4, kPps, k3, kSps})));
  // Two SPS units do not make up for the absent PPS.
  EXPECT_FALSE(h264_has_parameter_sets(cat({k4, kSps, k4, kSps, k3, kIdr})));
  EXPECT_TRUE(hevc_has_parameter_sets(cat({k4, kHPps, k4, kVps, k3, kHSps})));
  EXPECT_FALSE(hevc_has_parameter_sets(cat({k4, B{0x40}, k4, kHSps, k3, kHPps})));
}

// A later SPS replaces the earlier one, while the PPS collected before it stays.
TEST(ParameterSets, CollectorsKeepTheLastSetOfEachKind) {
  H264ParameterSets h264;
  const B newer_sps{0x67, 0x64, 0x00, 0x28};
  const B stream = cat({k4, kSps, k4, kPps, k4, kIdr, k4, newer_sps});
  for (auto nal : split_nal_units(stream)) {
    h264.collect(nal);
  }
  EXPECT_TRUE(h264.found);
  EXPECT_EQ(h264.sps, newer_sps);
  EXPECT_EQ(h264.pps, kPps);

  // Slices alone leave found false.
  H264ParameterSets untouched;
  untouched.collect(kIdr);
  untouched.collect(kP);
  EXPECT_FALSE(untouched.found);

  HevcParameterSets hevc;
  const B hevc_stream = cat({k4, B{0x40}, k4, kHSps, k4, kHIdr});
  for (auto nal : split_nal_units(hevc_stream)) {
    hevc.collect(nal);
  }
  // found is set by a single collected set and does not mean the group is complete: here only the
  // SPS is present.
  EXPECT_TRUE(hevc.found);
  EXPECT_FALSE(hevc.vps.has_value()) << "a one-byte unit is no VPS";
  EXPECT_EQ(hevc.sps, kHSps);
  EXPECT_FALSE(hevc.pps.has_value());
}

TEST(NvencSegmentCodecInfo, ContainerExtensionAndLabelPerCodec) {
  struct Case {
    std::uint8_t codec;
    std::string container, extension, label;
  };
  // Codec 0 shares the H.264 container and extension with codec 1 but has its own label. The
  // unlisted value 7 gets the AV1 entry.
  const std::vector<Case> cases = {
      {0, "H.264 elementary stream", "h264", "NVIDIA NVENC Auto native D3D11"},
      {1, "H.264 elementary stream", "h264", "NVIDIA NVENC H.264 native D3D11"},
      {2, "HEVC elementary stream", "h265", "NVIDIA NVENC HEVC/H.265 native D3D11"},
      {3, "AV1 elementary stream", "av1", "NVIDIA NVENC AV1 native D3D11"},
      {7, "AV1 elementary stream", "av1", "NVIDIA NVENC AV1 native D3D11"},
  };
  for (const auto& c : cases) {
    auto info = nvenc_segment_codec_info(c.codec);
    EXPECT_EQ(info.container_label, c.container) << int(c.codec);
    EXPECT_EQ(info.file_extension, c.extension) << int(c.codec);
    EXPECT_EQ(info.encoder_label, c.label) << int(c.codec);
  }
}

}  // namespace
}  // namespace torvex::adapters::recording::native_encoder
